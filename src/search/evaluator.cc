#include "search/evaluator.h"

#include <algorithm>
#include <bit>

#include "core/panic.h"
#include "state/kernels.h"
#include "state/order_info.h"

namespace tandrel {

namespace {
/// Copies `src` into `dst` without reallocating when the sizes already agree.
void assign(StateVec& dst, const StateVec& src) {
    dst.re.assign(src.re.begin(), src.re.end());
    dst.im.assign(src.im.begin(), src.im.end());
}

inline void apply_instr(StateVec& s, Gate16 g, QArgs16 q, const AngleValues* angles) {
    apply_gate(s, g, q.data(), q.len(), angles);
}
}  // namespace

void apply_instrs(StateVec& s, std::span<const Instr32> instrs, const AngleValues* angles) {
    for (const Instr32& i : instrs) apply_instr(s, i.gate, i.qargs, angles);
}

void apply_adjoint_instrs(StateVec& s, std::span<const Instr32> instrs, const AngleValues* angles) {
    for (auto it = instrs.rbegin(); it != instrs.rend(); ++it)
        apply_instr(s, it->gate.adjoint(), it->qargs, angles);
}

Evaluator Evaluator::from_random(Rng& rng, uint32_t n) {
    check(n <= MAX_QUBITS, "n <= 8");
    Evaluator e;
    e.initial_state = StateVec::from_random_symmetric(rng, n);
    e.backtrack_state = StateVec::from_random(rng, n);
    e.backtrack_state.normalize_arg();
    const Permut32 p = get_permutation(e.backtrack_state);
    reserve_state_vec_cache(n);
    apply_permutation(e.backtrack_state, p.inv());
    return from_states(std::move(e.initial_state), std::move(e.backtrack_state));
}

Evaluator Evaluator::from_states(StateVec initial, StateVec backtrack) {
    Evaluator e;
    e.initial_state = std::move(initial);
    e.backtrack_state = std::move(backtrack);
    // Drawn from a generator seeded by the two states rather than from the caller's, which it may go on using.
    Rng angle_rng =
        Rng::from_seed(e.initial_state.hash_value() ^ (e.backtrack_state.hash_value() * 0x9E3779B97F4A7C15ull));
    e.angles = AngleValues::from_random(angle_rng);
    return e;
}

EvalScratch& Evaluator::thread_scratch() {
    thread_local EvalScratch scratch;
    return scratch;
}

void Evaluator::evaluate_extensions(std::vector<Instr32>& circuit, std::span<const Instr32> instrs, uint64_t* keys,
                                    uint32_t* pair_end, std::vector<PermPair>& pairs, size_t& at,
                                    std::span<const uint8_t> allowed) const {
    thread_local StateVec prefix;
    EvalScratch& scratch = thread_scratch();
    prefix = initial_state;
    apply_instrs(prefix, circuit, &angles);
    for (size_t j = 0; j < instrs.size(); ++j) {
        at = j;
        if (!allowed.empty() && !allowed[j]) {
            keys[j] = 0;
            pair_end[j] = uint32_t(pairs.size());
            continue;
        }
        circuit.push_back(instrs[j]);
        evaluate_extension_into(prefix, circuit, scratch);
        circuit.pop_back();
        keys[j] = scratch.best.hash_value();
        pairs.insert(pairs.end(), scratch.pairs.begin(), scratch.pairs.end());
        pair_end[j] = uint32_t(pairs.size());
    }
}

void Evaluator::evaluate_into(std::span<const Instr32> instrs, EvalScratch& out) const {
    const uint32_t n = nqubits();
    reserve_state_vec_cache(n);
    assign(out.forward, initial_state);
    apply_instrs(out.forward, instrs, &angles);
    out.forward.normalize_arg();
    backtrack_into(instrs, out);
}

void Evaluator::evaluate_extension_into(const StateVec& prefix_forward, std::span<const Instr32> instrs,
                                        EvalScratch& out) const {
    check(!instrs.empty(), "!instrs.empty()");
    reserve_state_vec_cache(nqubits());
    assign(out.forward, prefix_forward);
    apply_instrs(out.forward, instrs.last(1), &angles);
    out.forward.normalize_arg();
    backtrack_into(instrs, out);
}

namespace {
/// Moves the candidate state into `out.best` when it is the first or smaller than the best, and returns how it
/// compared with the best before.
std::strong_ordering keep_best(EvalScratch& out, bool& have_best) {
    StateVec& q = out.candidate;
    const auto order = have_best ? (q <=> out.best) : std::strong_ordering::less;
    if (order < 0) {
        std::swap(out.best.re, q.re);
        std::swap(out.best.im, q.im);
        have_best = true;
    }
    return order;
}

constexpr uint32_t NO_GROUP = UINT32_MAX;
}  // namespace

Permut32 Evaluator::backtrack_candidate(Permut32 t, EvalScratch& out, bool& phase_from_corner) const {
    StateVec& q = out.candidate;
    permute_into(q, backtrack_state, t);
    apply_instrs(q, out.adjoints, &angles);
    const size_t last = q.len() - 1;
    phase_from_corner = !(q.re[0].near_zero() && q.im[0].near_zero()) ||
                        !(q.re[last].near_zero() && q.im[last].near_zero());
    q.normalize_arg();
    const auto [b, mask] = get_orderinfo(q).as_bits();
    if (mask != 0) panic("Non-deterministic front permutation detected during evaluation");
    apply_permutation(q, b.inv());
    return b;
}

void Evaluator::backtrack_into(std::span<const Instr32> instrs, EvalScratch& out) const {
    out.pairs.clear();
    // Every candidate runs the same backward circuit; its adjoint handles are looked up once.
    out.adjoints.clear();
    uint32_t touched = 0;
    for (auto it = instrs.rbegin(); it != instrs.rend(); ++it) {
        out.adjoints.push_back({it->gate.adjoint(), it->qargs});
        touched |= it->arg_mask();
    }
    const uint32_t idle = ((uint32_t(1) << nqubits()) - 1) & ~touched;
    const OrderInfo order = get_orderinfo(out.forward);
    if (std::popcount(idle) >= 2) return backtrack_grouped(order, idle, out);
    bool have_best = false, corner = false;
    order.for_each_perm([&](Permut32 t) {
        const Permut32 b = backtrack_candidate(t, out, corner);
        const auto cmp = keep_best(out, have_best);
        if (cmp < 0) out.pairs.clear();
        if (cmp <= 0) out.pairs.emplace_back(b, t.inv());
    });
}

// Candidates t and p*t, where p only exchanges idle qubits, give the same canonical state: p commutes with the
// adjoint circuit (which does not touch those qubits), every kernel does the same arithmetic on every amplitude
// group, so the backtracked state of p*t is that of t with its amplitudes moved by p, bit for bit; its phase is
// read from the same amplitude when that is the first or the last one (which no qubit permutation moves); its
// sort keys are those of t's state moved by p, so its front permutation is p*b; and the canonical state is the
// same. The idle qubits tie in the forward state (nothing touched them in a symmetric state), so the candidates
// fall into groups of k! (k idle qubits), and one backward pass per group gives every candidate's state and
// front permutation. The states are compared group by group in the order of their first candidates, which
// leaves the best state and the set of candidates equal to it as the candidate-by-candidate loop does; the
// pairs are then listed in candidate order. A group whose phase came from the sum of all amplitudes (an
// order-dependent rounding) is not shared: each of its candidates has its own pass.
void Evaluator::backtrack_grouped(const OrderInfo& order, uint32_t idle, EvalScratch& out) const {
    out.groups.clear();
    out.candidates.clear();
    out.candidate_group.clear();
    const uint32_t n = nqubits();
    const uint32_t stand_in = uint32_t(std::countr_zero(idle));
    uint32_t index_bits = 0;  // 0 while the groups are not indexed
    uint32_t generation = 0;
    bool have_best = false;

    // The group key of a candidate: its entries with every idle qubit replaced by the smallest one; also the
    // entry bits of the positions that hold an active qubit.
    auto key_of = [&](Permut32 t, uint32_t& active_entries) {
        uint32_t key = t.raw;
        active_entries = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t shift = Permut32::ENTRY_BITS * i;
            const uint32_t v = (t.raw >> shift) & Permut32::ENTRY_MASK;
            if ((idle >> v) & 1)
                key = (key & ~(Permut32::ENTRY_MASK << shift)) | (stand_in << shift);
            else
                active_entries |= Permut32::ENTRY_MASK << shift;
        }
        return key;
    };
    auto slot_of = [&](uint32_t key) { return (key * 0x9E3779B1u) >> (32 - index_bits); };
    auto member = [&](Permut32 t, uint32_t g) {
        const EvalScratch::CandidateGroup& x = out.groups[g];
        return ((t.raw ^ x.first.raw) & x.active_entries) == 0;
    };

    order.for_each_perm([&](Permut32 t) {
        uint32_t g = NO_GROUP;
        uint32_t active_entries = 0, key = 0;
        if (!out.groups.empty() && member(t, 0)) {
            g = 0;
        } else if (!out.groups.empty()) {
            key = key_of(t, active_entries);
            if (index_bits == 0) {
                // A second group: index the groups from here on (the first is always tried first).
                const size_t count = eqmask_to_perms(order.as_bits().second).size();
                index_bits = uint32_t(std::bit_width(2 * count - 1));
                out.group_index.assign(size_t(1) << index_bits, 0);
            }
            const uint32_t mask = (uint32_t(1) << index_bits) - 1;
            for (uint32_t s = slot_of(key);; s = (s + 1) & mask) {
                const uint32_t entry = out.group_index[s];
                if (entry == 0) {
                    out.group_index[s] = uint32_t(out.groups.size()) + 1;  // the group made below
                    break;
                }
                if (member(t, entry - 1)) {
                    g = entry - 1;
                    break;
                }
            }
        } else {
            key_of(t, active_entries);
        }
        if (g == NO_GROUP || !out.groups[g].shared) {
            // A candidate of an unshared group becomes a group of its own, which no look-up finds.
            bool corner = false;
            const Permut32 b = backtrack_candidate(t, out, corner);
            const auto cmp = keep_best(out, have_best);
            if (cmp < 0) ++generation;
            g = uint32_t(out.groups.size());
            out.groups.push_back({t, t.inv() * b, active_entries, corner, cmp <= 0 ? generation : 0});
        }
        out.candidates.push_back(t);
        out.candidate_group.push_back(g);
    });

    for (size_t k = 0; k < out.candidates.size(); ++k) {
        const EvalScratch::CandidateGroup& x = out.groups[out.candidate_group[k]];
        if (x.best_generation != generation) continue;
        const Permut32 t = out.candidates[k];
        out.pairs.emplace_back(t * x.to_front, t.inv());
    }
}

uint64_t Evaluator::initial_key() const {
    EvalScratch& s = thread_scratch();
    evaluate_into({}, s);
    return s.best.hash_value();
}

}  // namespace tandrel
