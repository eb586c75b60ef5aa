// Building a prover from classes, and the bounded searches that decide whether an identity follows from the
// proved identities by rewriting.
#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_map>

#include "core/errors.h"
#include "core/panic.h"
#include "core/parallel.h"
#include "identity/prover.h"

namespace tandrel {

namespace {

/// First-in-first-out queues by size: tier k holds identities of length L + k (as positions in the search's
/// visited set). The lowest non-empty tier is served first, so short identities are tried before long ones.
/// Tiers are made as identities reach them: the size bound can be far above any length a search meets.
class Tiers {
public:
    void push(size_t tier, size_t pos) {
        if (tier >= queues_.size()) queues_.resize(tier + 1);
        queues_[tier].push_back(uint32_t(pos));
    }
    /// Calls `f(pos)` for the next `k` positions `pop` would yield if nothing were pushed meanwhile.
    template <class F>
    void peek(size_t k, F&& f) const {
        for (const auto& q : queues_)
            for (uint32_t pos : q) {
                if (k == 0) return;
                f(size_t(pos));
                --k;
            }
    }
    std::optional<size_t> pop() {
        for (auto& q : queues_) {
            if (q.empty()) continue;
            const size_t pos = q.front();
            q.pop_front();
            return pos;
        }
        return std::nullopt;
    }

private:
    std::vector<std::deque<uint32_t>> queues_;
};

/// The candidates of the identities a search takes from its tiers (`par_apply_rules`, bounded by the search's
/// longest length). They are computed ahead in batches, the identity asked for together with those the tiers
/// would yield next, so that one parallel section serves several steps; the results are the same as one step at a
/// time, since the proved set does not change while a search runs. The batch doubles with every section, so that
/// a search that ends early computes at most about as many unused steps as used ones. A failure of a step
/// computed ahead is raised only when that step is taken. Results already in the visited set are left out (the
/// search would pass over them; the set only grows while the search runs).
class Expander {
public:
    Expander(const IdentityProver& prover, size_t max_len, RngPool& rngs)
        : prover_(prover), max_len_(max_len), rngs_(rngs), largest_(pool_threads() > 1 ? MAX_BATCH : 1) {}

    std::vector<HashedIdentity> take(size_t pos, const IdentitySet& visited, const Tiers& tiers) {
        if (auto it = ready_.find(pos); it != ready_.end()) {
            Rewrites<HashedIdentity> r = std::move(it->second);
            ready_.erase(it);
            return r.take();
        }
        std::vector<size_t> batch{pos};
        tiers.peek(batch_ - 1, [&](size_t p) {
            if (!ready_.contains(p)) batch.push_back(p);
        });
        std::vector<RewriteRequest> requests;
        for (size_t p : batch) {
            const IdentityCirc& id = visited.entry(p).key;
            requests.push_back({&id, max_len_ - id.len(), &visited});
        }
        std::vector<Rewrites<HashedIdentity>> results = prover_.par_apply_rules_batch(requests, rngs_);
        for (size_t k = 1; k < batch.size(); ++k) ready_.emplace(batch[k], std::move(results[k]));
        batch_ = std::min(2 * batch_, largest_);
        return results[0].take();
    }

private:
    static constexpr size_t MAX_BATCH = 64;
    const IdentityProver& prover_;
    size_t max_len_;
    RngPool& rngs_;
    size_t largest_;
    size_t batch_ = 1;
    std::unordered_map<size_t, Rewrites<HashedIdentity>> ready_;
};

/// The longest identity a search queues: its length plus the size bound, but no identity longer than a rewriting
/// step takes (`COMBINATIONS` has entries below 20 instructions), since such an identity could only be met, never
/// rewritten.
size_t longest_queued(size_t len, size_t additional_size) {
    const size_t longest_rewritten = COMBINATIONS_LEN - 1;
    if (len >= longest_rewritten) return len;
    return additional_size > longest_rewritten - len ? longest_rewritten : len + additional_size;
}

void step_done(ProverCall& call) {
    if (call.on_step) call.on_step();
}

/// Moves the identities of `from` into `into`.
void merge(IdentitySet& into, IdentitySet&& from) {
    for (auto& e : from.take_entries()) into.try_emplace(std::move(e.key), e.hash);
}

}  // namespace

std::vector<IdentityCirc> IdentityProver::add_class_rules(const ECC& cls, Rng& rng) {
    const ECC e = cls.simplify_permute();
    check_index(0, e.members.size());
    for (const EccMember& m : e.members) {
        auto [rep, relabel] = Circ::new_no_perm(m.instrs).representative_with_perm();
        // Members relative to this one: (c', p') is reached from (c, p) through p⁻¹·p'.
        const Permut32 back = m.perm.inv();
        std::vector<Circ> rules;
        for (const EccMember& other : e.members)
            if (other.instrs != m.instrs) rules.push_back(Circ::make(other.instrs, back * other.perm).permut(relabel));
        const uint64_t h = rep.hash_value();
        circ_map.insert_or_assign(std::move(rep), h, std::move(rules));
    }
    std::vector<IdentityCirc> candidates;
    const Circ first_inv = Circ::make(e.members[0].instrs, e.members[0].perm).inverse();
    for (size_t i = 1; i < e.members.size(); ++i)
        candidates.push_back(
            rotate_representative_of_sum(first_inv, Circ::make(e.members[i].instrs, e.members[i].perm), rng));
    return candidates;
}

IdentityProver IdentityProver::build(ECCs eccs, const BuildLimits& limits, ProverCall& call) {
    // The rules rewrite circuits of fixed gates; a symbolic angle would need its parameters matched as well.
    for (const ECC& cls : eccs.eccs)
        for (const EccMember& m : cls.members)
            for (const Instr32& i : m.instrs)
                if (i.gate.rotation())
                    throw InvalidValue("The prover works on fixed-angle gate sets only; " + i.gate.str() +
                                       " has a symbolic angle");
    IdentityProver prover;
    const size_t nclasses = eccs.eccs.size();
    if (call.on_phase) call.on_phase("Building identity prover from " + std::to_string(nclasses) + " ECCs", nclasses);
    std::vector<IdentityCirc> candidates;
    for (const ECC& cls : eccs.eccs) {
        std::vector<IdentityCirc> ids = prover.add_class_rules(cls, call.rngs.local());
        std::move(ids.begin(), ids.end(), std::back_inserter(candidates));
        if (call.on_advance) call.on_advance();
    }
    prover.index_rules(call.rngs);
    if (call.on_phase_end) call.on_phase_end();

    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (call.on_phase) call.on_phase("Proving Identities", candidates.size());
    for (const IdentityCirc& id : candidates) {
        prover.add_identity(id, limits.additional_size, limits.count_limit, call);
        if (call.on_advance) call.on_advance();
    }
    if (call.on_phase_end) call.on_phase_end();
    return prover;
}

bool IdentityProver::add_identity(const IdentityCirc& id, size_t additional_size, size_t count_limit,
                                  ProverCall& call) {
    if (id.len() == 0 || proved.contains(id, id.hash_value())) return false;
    auto [visited, assumed] = add_identity_search(id, additional_size, count_limit, call);
    merge(proved, std::move(visited));
    return assumed;
}

std::pair<IdentitySet, bool> IdentityProver::add_identity_search(const IdentityCirc& id, size_t additional_size,
                                                                 size_t count_limit, ProverCall& call) {
    IdentitySet visited;
    Tiers tiers;
    const size_t len = id.len();
    const size_t max_len = longest_queued(len, additional_size);
    size_t queued = 0;
    Expander expander(*this, max_len, call.rngs);
    tiers.push(0, visited.try_emplace(id, id.hash_value()).first);
    while (const std::optional<size_t> pos = tiers.pop()) {
        std::vector<HashedIdentity> next = expander.take(*pos, visited, tiers);
        step_done(call);
        for (HashedIdentity& n : next) {
            const size_t n_len = n.id.len();
            check(n_len <= max_len, "new_id.len() <= max_size");
            const auto [p, inserted] = visited.try_emplace(std::move(n.id), n.hash);
            if (!inserted) continue;
            const IdentityCirc& found = visited.entry(p).key;
            // A shorter identity is the smaller problem: add it first; this one follows from it.
            if (n_len < len) {
                const bool assumed = add_identity(found, additional_size, count_limit, call);
                return {std::move(visited), assumed};
            }
            if (proved.contains(found, n.hash)) return {std::move(visited), false};
            tiers.push(n_len - len, p);
            if (++queued > count_limit) {
                assume.push_back(id);
                return {std::move(visited), true};
            }
        }
    }
    assume.push_back(id);
    return {std::move(visited), true};
}

std::pair<std::optional<IdentityCirc>, IdentitySet> IdentityProver::prove_identity_with_visited(
    const IdentityCirc& id, size_t additional_size, size_t count_limit, ProverCall& call) const {
    IdentitySet visited;
    Tiers tiers;
    const size_t len = id.len();
    const size_t max_len = longest_queued(len, additional_size);
    tiers.push(0, visited.try_emplace(id, id.hash_value()).first);
    // An identity without instructions holds trivially, as for `add_identity`; a search would find no rewrite of
    // it and report it as not derivable (also when a longer identity was rewritten into it).
    if (len == 0) return {std::nullopt, std::move(visited)};
    Expander expander(*this, max_len, call.rngs);
    while (const std::optional<size_t> pos = tiers.pop()) {
        std::vector<HashedIdentity> next = expander.take(*pos, visited, tiers);
        step_done(call);
        for (HashedIdentity& n : next) {
            const size_t n_len = n.id.len();
            check(n_len <= max_len, "new_id.len() <= max_size");
            const auto [p, inserted] = visited.try_emplace(std::move(n.id), n.hash);
            if (!inserted) continue;
            const IdentityCirc& found = visited.entry(p).key;
            if (n_len < len) {
                auto [result, inner] = prove_identity_with_visited(found, additional_size, count_limit, call);
                merge(visited, std::move(inner));
                return {std::move(result), std::move(visited)};
            }
            if (proved.contains(found, n.hash)) return {std::nullopt, std::move(visited)};
            tiers.push(n_len - len, p);
            if (visited.size() > count_limit) return {id, std::move(visited)};
        }
    }
    return {id, std::move(visited)};
}

std::optional<IdentityCirc> IdentityProver::prove_identity(const IdentityCirc& id, size_t additional_size,
                                                           size_t count_limit, ProverCall& call) const {
    return prove_identity_with_visited(id, additional_size, count_limit, call).first;
}

}  // namespace tandrel
