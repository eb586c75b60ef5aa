#include "identity/prover.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "core/panic.h"
#include "core/parallel.h"
#include "identity/subcircuit.h"

namespace tandrel {

namespace {

/// Subsets of one identity per task of a rewriting step: enough to outweigh the claiming of a task, few enough
/// to spread the uneven work.
constexpr size_t SUBSETS_PER_TASK = 16;
/// Below this many connected subsets in all, a rewriting step runs on the calling thread: waking the pool would
/// cost more (its threads spin while the calling thread files the results; a bound of 4096 cost a third more CPU
/// time in a build).
constexpr size_t POOL_MIN_SUBSETS = 32768;

/// Where a block of a split (c1, exactly as the split gathers it) stands among the rules: the position of its
/// representative R in `circ_map` (negative when R has no rules), the relabelling that makes the block R, and R's
/// length.
struct BlockRules {
    ptrdiff_t entry;
    Permut32 relabel;
    size_t rep_len;
};

/// A thread's memo of `BlockRules` for the rules of one prover (its `rules_token`): the same blocks recur across
/// the splits of a search, and finding a representative costs far more than a lookup. A fixed table of slots, one
/// per hash of a block (a block whose slot holds another is worked out and takes the slot), so that it neither
/// allocates nor grows.
class BlockMemo {
public:
    /// The memo for the rules of `token`, emptied when it held another's.
    static BlockMemo& of(const std::shared_ptr<const int>& token) {
        thread_local BlockMemo memo;
        if (memo.owner_.lock() != token || memo.slots_.empty()) {
            memo.slots_.assign(SLOTS, Slot{});
            memo.owner_ = token;
        }
        return memo;
    }

    BlockRules find(const IdentityProver& prover, const Circ& block) {
        const size_t len = block.len();
        if (len > MAX_BLOCK) return work_out(prover, block);
        uint64_t h = uint64_t(block.perm.raw) * 0x9e3779b97f4a7c15ULL + len;
        for (const Instr32& i : block.instrs) h = (h ^ std::bit_cast<uint32_t>(i)) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
        Slot& slot = slots_[size_t(h) & (SLOTS - 1)];
        if (slot.len == len && slot.hash == h && slot.perm == block.perm &&
            std::equal(block.instrs.begin(), block.instrs.end(), slot.instrs.begin()))
            return slot.found;
        slot.found = work_out(prover, block);
        slot.hash = h;
        slot.len = uint8_t(len);
        slot.perm = block.perm;
        std::copy(block.instrs.begin(), block.instrs.end(), slot.instrs.begin());
        return slot.found;
    }

private:
    static_assert(sizeof(Instr32) == sizeof(uint32_t));
    /// The number of slots (a power of two), and the longest block kept.
    static constexpr size_t SLOTS = size_t(1) << 15;
    static constexpr size_t MAX_BLOCK = 12;
    static constexpr uint8_t EMPTY = 0xFF;

    struct Slot {
        uint64_t hash = 0;
        uint8_t len = EMPTY;
        Permut32 perm;
        std::array<Instr32, MAX_BLOCK> instrs{};
        BlockRules found{};
    };

    static BlockRules work_out(const IdentityProver& prover, const Circ& block) {
        const auto [rep, relabel] = block.representative_with_perm();
        return BlockRules{prover.circ_map.position(rep, rep.hash_value()), relabel, rep.len()};
    }

    std::weak_ptr<const int> owner_;
    std::vector<Slot> slots_;
};

/// The output of one task, or the failure it met.
template <class Out>
struct Part {
    std::vector<Out> out;
    std::exception_ptr error;
};

/// The common part of the two rewriting steps, for several identities at once. For each identity and each subset
/// of its `COMBINATIONS` entry that is connected (`connected_selections`, no longer than the longest rule key
/// unless the identity has SWAP gates) and convex: split the identity there, look the block's representative R up
/// among the rules, and call `per_rule(a, rule identity of a, c2 relabelled as R, rng, known, out)` (`known` from
/// the request) for each alternative a no longer than R plus the identity's size bound. Each identity's outputs are
/// joined in subset order; a failure is kept with the identity whose step met it (the first in subset order), so
/// that it is raised only if that identity's candidates are used.
template <class Out, class PerRule>
std::vector<Rewrites<Out>> par_rewrites(const IdentityProver& prover, std::span<const RewriteRequest> requests,
                                        RngPool& rngs, PerRule&& per_rule) {
    struct Job {
        const IdentityCirc* id;
        size_t additional_size;
        std::vector<uint32_t> subsets;
        WireNeighbours wires;
        size_t first_task;
        const IdentitySet* known;
    };
    const bool indexed = prover.rule_index.size() == prover.circ_map.size();
    std::vector<Rewrites<Out>> results(requests.size());
    std::vector<Job> jobs;
    std::vector<uint32_t> task_job;
    size_t subsets_total = 0;
    for (size_t j = 0; j < requests.size(); ++j) {
        const IdentityCirc& id = *requests[j].id;
        try {
            const bool has_swaps = std::any_of(id.inner().instrs.begin(), id.inner().instrs.end(),
                                               [](Instr32 i) { return i.gate == SWAP.get(); });
            Job job{&id, requests[j].additional_size, {}, WireNeighbours::of(id), task_job.size(), requests[j].known};
            connected_selections(job.wires, id.len(), indexed && !has_swaps ? prover.longest_key : SIZE_MAX,
                                 job.subsets);
            const size_t subsets = job.subsets.size();
            jobs.push_back(std::move(job));
            task_job.resize(task_job.size() + (subsets + SUBSETS_PER_TASK - 1) / SUBSETS_PER_TASK, uint32_t(j));
            subsets_total += subsets;
        } catch (...) {
            results[j].error = std::current_exception();
            jobs.push_back(Job{&id, 0, {}, {}, task_job.size(), nullptr});
        }
    }

    auto task = [&](size_t t) {
        Part<Out> part;
        const Job& job = jobs[task_job[t]];
        const IdentityCirc& id = *job.id;
        const size_t first = (t - job.first_task) * SUBSETS_PER_TASK;
        const size_t last = std::min(first + SUBSETS_PER_TASK, job.subsets.size());
        try {
            Rng& rng = rngs.local();
            // Representatives are memoised only for indexed rules, whose keys stay as they were indexed.
            BlockMemo* memo = indexed && prover.rules_token ? &BlockMemo::of(prover.rules_token) : nullptr;
            for (size_t k = first; k < last; ++k) {
                // (connected by construction)
                const IdentitySubcircuit selection = IdentitySubcircuit::select(id, job.wires, job.subsets[k]);
                if (!selection.is_convex()) continue;
                std::optional<std::pair<Circ, Circ>> split = selection.split();
                if (!split) continue;
                std::optional<Circ> rep;
                BlockRules block;
                if (memo) {
                    block = memo->find(prover, split->first);
                } else {
                    auto [r, relabel] = split->first.representative_with_perm();
                    block = BlockRules{prover.circ_map.position(r, r.hash_value()), relabel, r.len()};
                    rep = std::move(r);
                }
                const ptrdiff_t entry = block.entry;
                if (entry < 0) continue;
                const std::vector<Circ>& rules = prover.circ_map.entry(size_t(entry)).value;
                const Circ rest = split->second.permut(block.relabel);
                std::optional<Circ> rep_inv;
                for (size_t r = 0; r < rules.size(); ++r) {
                    const Circ& alt = rules[r];
                    // (written so that a bound near the largest word cannot wrap around)
                    if (alt.len() > block.rep_len && alt.len() - block.rep_len > job.additional_size) continue;
                    if (indexed) {
                        per_rule(alt, prover.rule_index[size_t(entry)][r], rest, rng, job.known, part.out);
                    } else {
                        if (!rep_inv) rep_inv = rep->inverse();
                        per_rule(alt, HashedIdentity::of(rotate_representative_of_sum(alt, *rep_inv, rng)), rest, rng,
                                 job.known, part.out);
                    }
                }
            }
        } catch (...) {
            part.error = std::current_exception();
        }
        return part;
    };
    std::vector<Part<Out>> parts;
    if (subsets_total < POOL_MIN_SUBSETS) {
        parts.reserve(task_job.size());
        for (size_t t = 0; t < task_job.size(); ++t) parts.push_back(task(t));
    } else {
        parts = parallel_map(task_job.size(), task);
    }

    for (size_t t = 0; t < parts.size(); ++t) {
        Rewrites<Out>& r = results[task_job[t]];
        if (r.error) continue;
        if (parts[t].error) {
            r.error = parts[t].error;
            r.ids.clear();
            continue;
        }
        for (Out& x : parts[t].out) r.ids.push_back(std::move(x));
    }
    return results;
}

}  // namespace

void IdentityProver::index_rules(RngPool& rngs) {
    rule_index.clear();
    longest_key = SIZE_MAX;
    rules_token.reset();
    std::vector<std::vector<HashedIdentity>> index;
    try {
        index = parallel_map(circ_map.size(), [&](size_t k) {
            const auto& [hash, rep, rules] = circ_map.entry(k);
            const Circ rep_inv = rep.inverse();
            Rng& rng = rngs.local();
            std::vector<HashedIdentity> ids;
            ids.reserve(rules.size());
            for (const Circ& alt : rules)
                ids.push_back(HashedIdentity::of(rotate_representative_of_sum(alt, rep_inv, rng)));
            return ids;
        });
    } catch (const Panic&) {
        // A rule that does not make an identity (only a damaged file can hold one) fails where a rewriting step
        // uses it, as it would without the index.
        return;
    }
    size_t longest = 0;
    for (const auto& e : circ_map) longest = std::max(longest, e.key.len());
    rule_index = std::move(index);
    longest_key = longest;
    rules_token = std::make_shared<const int>(0);
}

std::vector<Rewrites<HashedIdentity>> IdentityProver::par_apply_rules_batch(std::span<const RewriteRequest> requests,
                                                                            RngPool& rngs) const {
    return par_rewrites<HashedIdentity>(*this, requests, rngs,
                                        [&](const Circ& alt, const HashedIdentity& rule, const Circ& rest, Rng& rng,
                                            const IdentitySet* known, std::vector<HashedIdentity>& out) {
                                            if (!is_proved(rule)) return;
                                            IdentityCirc id = IdentityCirc::wrap(rotation_canonical_of_sum(alt, rest));
                                            const uint64_t h = id.hash_value();
                                            if (known && known->contains(id, h)) return;
                                            if (!proved.contains(id, h)) id.check(rng);
                                            out.push_back(HashedIdentity{h, std::move(id)});
                                        });
}

std::vector<HashedIdentity> IdentityProver::par_apply_rules(const IdentityCirc& id, size_t additional_size,
                                                            RngPool& rngs) const {
    const RewriteRequest request{&id, additional_size};
    return par_apply_rules_batch({&request, 1}, rngs).front().take();
}

std::vector<std::pair<HashedIdentity, HashedIdentity>> IdentityProver::par_transition_pairs(
    const IdentityCirc& id, size_t additional_size, RngPool& rngs) const {
    using Pair = std::pair<HashedIdentity, HashedIdentity>;
    const RewriteRequest request{&id, additional_size};
    return par_rewrites<Pair>(*this, {&request, 1}, rngs,
                              [](const Circ& alt, const HashedIdentity& rule, const Circ& rest, Rng& rng,
                                 const IdentitySet*, std::vector<Pair>& out) {
                                  out.emplace_back(HashedIdentity::of(rotate_representative_of_sum(alt, rest, rng)), rule);
                              })
        .front()
        .take();
}

}  // namespace tandrel
