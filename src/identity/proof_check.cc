#include "identity/proof_check.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "core/panic.h"
#include "identity/subcircuit.h"

namespace tandrel {

namespace {

/// The longest identity a step can rewrite: the prover has no rewriting step for longer ones.
constexpr size_t MAX_STEP_LEN = COMBINATIONS_LEN - 1;
/// The longest rule or new identity a step can have (a bound on the work hostile input can ask for; the
/// prover's steps stay far below it).
constexpr size_t MAX_PART_LEN = 2 * MAX_STEP_LEN;

/// A block's key and the relabellings that give it.
struct BlockKey {
    /// The block relabelled and in commutation normal form, least over the relabellings of its qubits onto
    /// 0 .. u-1 (u the number of qubits it touches), as a circuit without permutation.
    Circ key;
    /// Every relabelling (of `points` qubits) that gives the key; the block's qubits go to 0 .. u-1, the others
    /// keep their order above.
    std::vector<Permut32> relabel;
    /// u.
    uint8_t support = 0;
};

BlockKey block_key(const std::vector<Instr32>& instrs, uint8_t points) {
    uint8_t mask = 0;
    for (const Instr32& i : instrs) mask |= i.arg_mask();
    BlockKey out;
    out.support = uint8_t(std::popcount(mask));
    // The block's qubits onto 0 .. u-1 in order, the rest above in order.
    std::array<uint8_t, 8> compact{};
    uint8_t inside = 0, outside = out.support;
    for (uint8_t q = 0; q < points; ++q) compact[q] = (mask >> q) & 1 ? inside++ : outside++;
    std::optional<std::vector<Instr32>> best;
    std::vector<uint8_t> map(points);
    for (const Permut32 s : Permut32::all(out.support)) {
        for (uint8_t q = 0; q < points; ++q) map[q] = compact[q] < out.support ? s[compact[q]] : compact[q];
        const Permut32 t = Permut32::from_iter(map);
        std::vector<Instr32> relabelled;
        relabelled.reserve(instrs.size());
        for (const Instr32& i : instrs) relabelled.push_back(i.apply_permutation(t));
        relabelled = commutation_normal_form(std::move(relabelled));
        if (!best || relabelled < *best) {
            best = std::move(relabelled);
            out.relabel.assign(1, t);
        } else if (relabelled == *best) {
            out.relabel.push_back(t);
        }
    }
    out.key = Circ::from_parts(std::move(*best), Permut32{});
    return out;
}

/// Every connected selection of `size` instructions of an identity, as bit masks.
std::vector<uint64_t> connected_selections(const WireNeighbours& wires, size_t len, size_t size) {
    std::vector<uint64_t> level;
    for (size_t i = 0; i < len; ++i) level.push_back(uint64_t(1) << i);
    for (size_t k = 1; k < size; ++k) {
        std::unordered_set<uint64_t> next;
        for (uint64_t m : level) {
            uint64_t around = 0;
            for (uint64_t rest = m; rest != 0; rest &= rest - 1) around |= wires.adjacent[size_t(std::countr_zero(rest))];
            for (uint64_t add = around & ~m; add != 0; add &= add - 1) next.insert(m | (add & (~add + 1)));
        }
        level.assign(next.begin(), next.end());
    }
    return level;
}

/// The qubits at or above `from` that `c` touches or its permutation moves.
std::vector<uint8_t> qubits_above(const Circ& c, uint8_t from) {
    uint8_t mask = 0;
    for (const Instr32& i : c.instrs) mask |= i.arg_mask();
    for (uint8_t q = 0; q < c.perm.len(); ++q)
        if (c.perm[q] != q) mask |= uint8_t(1u << q);
    std::vector<uint8_t> out;
    for (uint8_t q = from; q < 8; ++q)
        if ((mask >> q) & 1) out.push_back(q);
    return out;
}

/// Calls `f(c')` for `c` relabelled by every permutation that fixes 0 .. from-1 and sends `moved` (qubits at or
/// above `from`) injectively into from .. limit-1; the other qubits fill the remaining labels in order.
template <class F>
bool for_each_placement(const Circ& c, uint8_t from, const std::vector<uint8_t>& moved, uint8_t limit, F&& f) {
    if (moved.empty()) return f(c);
    const uint8_t points = std::max<uint8_t>(c.nqubits(), limit);
    if (points > Permut32::MAX_LEN) return false;
    std::vector<uint8_t> target(moved.size());
    std::vector<bool> used(points);
    auto place = [&](auto&& self, size_t k) -> bool {
        if (k == moved.size()) {
            std::vector<uint8_t> map(points, 0xFF);
            std::vector<bool> taken(points);
            for (uint8_t q = 0; q < from; ++q) map[q] = q, taken[q] = true;
            for (size_t i = 0; i < moved.size(); ++i) map[moved[i]] = target[i], taken[target[i]] = true;
            uint8_t free = 0;
            for (uint8_t q = 0; q < points; ++q) {
                if (map[q] != 0xFF) continue;
                while (taken[free]) ++free;
                map[q] = free;
                taken[free] = true;
            }
            return f(c.permut(Permut32::from_iter(map)));
        }
        for (uint8_t t = from; t < limit; ++t) {
            if (used[t]) continue;
            used[t] = true;
            target[k] = t;
            const bool done = self(self, k + 1);
            used[t] = false;
            if (done) return true;
        }
        return false;
    };
    return place(place, 0);
}

/// A panic raised while deciding hostile input stays quiet: the step simply does not hold.
template <class F>
bool quietly(F&& f) {
    QuietPanics quiet;
    try {
        return f();
    } catch (const Panic&) {
        return false;
    }
}

}  // namespace

std::vector<Instr32> commutation_normal_form(std::vector<Instr32> instrs) {
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    while (!instrs.empty()) {
        // The least instruction that no earlier one shares a qubit with.
        uint8_t seen = 0;
        size_t pick = 0;
        bool found = false;
        for (size_t j = 0; j < instrs.size(); ++j) {
            const uint8_t m = instrs[j].arg_mask();
            if ((m & seen) == 0 && (!found || instrs[j] < instrs[pick])) {
                pick = j;
                found = true;
            }
            seen |= m;
        }
        out.push_back(instrs[pick]);
        instrs.erase(instrs.begin() + ptrdiff_t(pick));
    }
    return out;
}

namespace {

struct InstrsHash {
    size_t operator()(const std::vector<Instr32>& v) const { return size_t(Circ::from_parts(v, Permut32{}).hash_value()); }
};

/// Every order of the instructions of an identity (compacted, without SWAP gates) that rotations and exchanges of
/// neighbours on disjoint qubits reach, each in commutation normal form: the instructions that can come first,
/// each moved to the end in turn (relabelled as a rotation moves it). The permutation stays as it is.
std::vector<std::vector<Instr32>> rotations(const Circ& c) {
    const Permut32 inv = c.perm.inv();
    std::unordered_set<std::vector<Instr32>, InstrsHash> seen;
    std::vector<std::vector<Instr32>> out;
    auto reach = [&](std::vector<Instr32> w) {
        w = commutation_normal_form(std::move(w));
        if (seen.insert(w).second) out.push_back(std::move(w));
    };
    reach(c.instrs);
    for (size_t next = 0; next < out.size(); ++next) {
        const std::vector<Instr32> w = out[next];
        uint8_t blocked = 0;
        for (size_t j = 0; j < w.size(); ++j) {
            const uint8_t m = w[j].arg_mask();
            if ((m & blocked) == 0) {
                std::vector<Instr32> moved;
                moved.reserve(w.size());
                for (size_t i = 0; i < w.size(); ++i)
                    if (i != j) moved.push_back(w[i]);
                moved.push_back(w[j].apply_permutation(inv));
                reach(std::move(moved));
            }
            blocked |= m;
        }
    }
    return out;
}

/// The sets of `size` positions of `w` that can be its last instructions after exchanges of neighbours on
/// disjoint qubits (no position outside the set comes after one inside on a shared qubit), as bit masks.
std::vector<uint64_t> last_sets(const std::vector<Instr32>& w, size_t size) {
    std::vector<uint64_t> level{0};
    for (size_t k = 0; k < size; ++k) {
        std::unordered_set<uint64_t> next;
        for (uint64_t set : level) {
            // Add a position whose later neighbours on its qubits are all in the set already.
            uint8_t blocked = 0;
            for (size_t j = w.size(); j-- > 0;) {
                const uint8_t m = w[j].arg_mask();
                if (!((set >> j) & 1)) {
                    if ((m & blocked) == 0) next.insert(set | (uint64_t(1) << j));
                    blocked |= m;
                }
            }
        }
        level.assign(next.begin(), next.end());
    }
    return level;
}

}  // namespace

Circ identity_normal_form(const Circ& circuit) {
    const Circ c = circuit.compact_qubits().remove_swaps();
    if (c.is_empty()) return c;
    std::optional<Circ> best;
    for (const std::vector<Instr32>& w : rotations(c)) {
        const Circ rotation = Circ::make(w, c.perm);
        for (const Permut32 s : Permut32::all(c.perm.len())) {
            Circ d = rotation.permut(s);
            d.instrs = commutation_normal_form(std::move(d.instrs));
            d = d.compact_qubits();
            if (!best || d < *best) best = std::move(d);
        }
    }
    return std::move(*best);
}

const Circ& StepChecker::normal_form(const Circ& c) {
    auto it = normal_forms_.find(c);
    if (it == normal_forms_.end()) it = normal_forms_.emplace(c, identity_normal_form(c)).first;
    return it->second;
}

const StepChecker::Alternatives& StepChecker::alternatives(const IdentityCirc& rule, size_t block) {
    RuleKey key{rule.inner(), block};
    if (auto it = rules_.find(key); it != rules_.end()) return it->second;
    Alternatives found;
    quietly([&] {
        // The rule is a followed by R's inverse, read from some rotation: in some order of the instructions that
        // rotations and exchanges reach, R's inverse is the last `block` instructions (relabelled by the
        // permutation, as the end of a sum is) and a the rest with the permutation.
        const Circ c = rule.inner().remove_swaps();
        if (block > c.len() || block == 0 || c.len() > MAX_PART_LEN) return false;
        const Circ unit = Circ::make({}, Permut32::identity(c.nqubits()));
        for (const std::vector<Instr32>& w : rotations(c)) {
            for (uint64_t tail : last_sets(w, block)) {
                std::vector<Instr32> front, back;
                for (size_t i = 0; i < w.size(); ++i) {
                    if ((tail >> i) & 1) back.push_back(w[i].apply_permutation(c.perm));
                    else front.push_back(w[i]);
                }
                const BlockKey k = block_key(Circ::make(std::move(back), unit.perm).inverse().instrs, c.nqubits());
                std::vector<Circ>& alts = found[k.key];
                const Circ a = Circ::make(std::move(front), c.perm);
                for (const Permut32 t : k.relabel) {
                    Circ placed = a.permut(t);
                    if (std::find(alts.begin(), alts.end(), placed) == alts.end()) alts.push_back(std::move(placed));
                }
            }
        }
        return true;
    });
    return rules_.emplace(std::move(key), std::move(found)).first->second;
}

bool StepChecker::follows(const IdentityCirc& x, const IdentityCirc& next, const IdentityCirc& rule) {
    StepKey key{x.inner(), next.inner(), rule.inner()};
    if (auto it = steps_.find(key); it != steps_.end()) return it->second;
    const bool holds = quietly([&] { return decide(x, next, rule); });
    steps_.emplace(std::move(key), holds);
    return holds;
}

bool StepChecker::decide(const IdentityCirc& x, const IdentityCirc& next, const IdentityCirc& rule) {
    // With c1 of m instructions: |x| = m + |c2|, |rule| = |a| + m, |next| = |a| + |c2|.
    const size_t lx = x.len(), ln = next.len(), lk = rule.len();
    if (lx == 0 || lx > MAX_STEP_LEN || lk > MAX_PART_LEN || ln > MAX_PART_LEN) return false;
    if (lk + lx < ln || (lk + lx - ln) % 2 != 0) return false;
    const size_t m = (lk + lx - ln) / 2;
    // The prover's blocks have at most half the identity's instructions and one more.
    if (m == 0 || m > lx / 2 + 1 || m > lk) return false;
    const Alternatives& alts = alternatives(rule, m);
    if (alts.empty()) return false;

    const WireNeighbours wires = WireNeighbours::of(x);
    // The candidates (a, c2 relabelled as c1's key) whose sum is compared with `next`.
    std::vector<std::tuple<const Circ*, uint8_t, Circ>> tried;
    for (uint64_t mask : connected_selections(wires, lx, m)) {
        std::optional<std::pair<Circ, Circ>> split = split_selection(x, wires, mask);
        if (!split) continue;
        const BlockKey k = block_key(split->first.instrs, x.nqubits());
        const auto it = alts.find(k.key);
        if (it == alts.end()) continue;
        Circ rest = split->second.permut(k.relabel.front());
        for (const Circ& a : it->second) tried.emplace_back(&a, k.support, rest);
    }
    if (tried.empty()) return false;

    // Most steps match in the prover's own canonical form; exchanges of commuting neighbours it does not undo
    // are settled by the full normal form.
    for (bool full : {false, true}) {
        const Circ* target = full ? &normal_form(next.inner()) : &next.inner();
        for (const auto& [a, support, rest] : tried) {
            // Qubits of a outside the block (which a must leave as they were) may stand for any qubit of the
            // rest, or a new one.
            const std::vector<uint8_t> extra = qubits_above(*a, support);
            const uint8_t limit = uint8_t(std::max<size_t>(rest.nqubits(), support + extra.size()));
            const bool same = for_each_placement(*a, support, extra, limit, [&](const Circ& placed) {
                const Circ sum = rotation_canonical_of_sum(placed, rest);
                return full ? identity_normal_form(sum) == *target : sum == *target;
            });
            if (same) return true;
        }
    }
    return false;
}

std::vector<std::string> check_proof(const Proof& proof, const IdentitySet& rules, StepChecker& steps) {
    const auto& entries = proof.entries;
    const size_t n = entries.size();
    std::vector<std::string> problems;
    // Numbering: a depth-first walk from entry 0, first dependency first, meets the entries in index order.
    {
        std::vector<bool> reached(n);
        std::vector<size_t> stack{0};
        size_t next = 0;
        bool ok = n > 0;
        while (ok && !stack.empty()) {
            const size_t i = stack.back();
            stack.pop_back();
            if (i >= n) {
                ok = false;
                break;
            }
            if (reached[i]) continue;
            if (i != next) ok = false;
            reached[i] = true;
            ++next;
            if (const auto& from = entries[i].second) {
                stack.push_back(from->second);
                stack.push_back(from->first);
            }
        }
        if (!ok || next != n) return {"entries are not numbered as a walk from entry 0 reaches them"};
    }
    // No cycle: a depth-first walk that never meets an entry it is still inside.
    {
        enum : uint8_t { NEW, OPEN, DONE };
        std::vector<uint8_t> state(n, NEW);
        std::vector<std::pair<size_t, int>> stack{{0, 0}};
        state[0] = OPEN;
        while (!stack.empty()) {
            auto& [i, k] = stack.back();
            const auto& from = entries[i].second;
            if (!from || k == 2) {
                state[i] = DONE;
                stack.pop_back();
                continue;
            }
            const size_t d = k++ == 0 ? from->first : from->second;
            if (state[d] == OPEN) return {"the dependencies form a cycle"};
            if (state[d] == NEW) {
                state[d] = OPEN;
                stack.emplace_back(d, 0);
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const auto& [id, from] = entries[i];
        if (!from) {
            if (id.len() == 0) {
                if (id.inner().perm != Permut32::identity(id.nqubits()))
                    problems.push_back("entry " + std::to_string(i) + " is assumed but is not an identity");
                continue;
            }
            bool given = rules.contains(id, id.hash_value());
            if (!given) {
                QuietPanics quiet;
                try {
                    const IdentityCirc canonical = IdentityCirc::wrap(id.inner().rotation_canonical());
                    given = rules.contains(canonical, canonical.hash_value());
                } catch (const Panic&) {
                }
            }
            if (!given)
                problems.push_back("entry " + std::to_string(i) + " is assumed but is not a rule of the pruned file");
            continue;
        }
        const auto [j, k] = *from;
        const IdentityCirc& a = entries[j].first;
        const IdentityCirc& b = entries[k].first;
        if (!steps.follows(id, a, b) && !steps.follows(id, b, a))
            problems.push_back("entry " + std::to_string(i) + " does not follow from entries " + std::to_string(j) +
                               " and " + std::to_string(k));
    }
    return problems;
}

}  // namespace tandrel
