#include "identity/prover.h"

#include <algorithm>

#include "core/parallel.h"
#include "identity/subcircuit.h"

namespace tandrel {

namespace {

/// The common part of the two rewriting steps. On the pool, one task per subset of `COMBINATIONS` entry
/// len(id): split the identity there, look the block's representative R up among the rules, and call
/// `per_rule(a, rule identity of a, c2 relabelled as R, rng, out)` for each alternative a no longer than R plus
/// `additional_size`. The tasks' outputs are joined in subset order.
template <class Out, class PerRule>
std::vector<Out> par_rewrites(const IdentityProver& prover, const IdentityCirc& id, size_t additional_size,
                              RngPool& rngs, PerRule&& per_rule) {
    const std::span<const std::vector<uint8_t>> subsets = combinations(id.len());
    const WireNeighbours wires = WireNeighbours::of(id);
    const bool indexed = prover.rule_index.size() == prover.circ_map.size();
    const bool has_swaps = std::any_of(id.inner().instrs.begin(), id.inner().instrs.end(),
                                       [](Instr32 i) { return i.gate == SWAP.get(); });
    const size_t longest = indexed && !has_swaps ? prover.longest_key : SIZE_MAX;
    std::vector<std::vector<Out>> parts = parallel_map(subsets.size(), [&](size_t k) {
        std::vector<Out> out;
        if (subsets[k].size() > longest) return out;
        std::optional<std::pair<Circ, Circ>> split = split_selection(id, wires, subsets[k]);
        if (!split) return out;
        const auto [rep, relabel] = split->first.representative_with_perm();
        const ptrdiff_t entry = prover.circ_map.position(rep, rep.hash_value());
        if (entry < 0) return out;
        const std::vector<Circ>& rules = prover.circ_map.entry(size_t(entry)).value;
        const Circ rest = split->second.permut(relabel);
        Rng& rng = rngs.local();
        std::optional<Circ> rep_inv;
        for (size_t r = 0; r < rules.size(); ++r) {
            const Circ& alt = rules[r];
            if (alt.len() > rep.len() + additional_size) continue;
            if (indexed) {
                per_rule(alt, prover.rule_index[size_t(entry)][r], rest, rng, out);
            } else {
                if (!rep_inv) rep_inv = rep.inverse();
                per_rule(alt, HashedIdentity::of(rotate_representative_of_sum(alt, *rep_inv, rng)), rest, rng, out);
            }
        }
        return out;
    });
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<Out> joined;
    joined.reserve(total);
    for (auto& p : parts)
        for (auto& x : p) joined.push_back(std::move(x));
    return joined;
}

}  // namespace

void IdentityProver::index_rules(RngPool& rngs) {
    longest_key = 0;
    for (const auto& e : circ_map) longest_key = std::max(longest_key, e.key.len());
    rule_index = parallel_map(circ_map.size(), [&](size_t k) {
        const auto& [hash, rep, rules] = circ_map.entry(k);
        const Circ rep_inv = rep.inverse();
        Rng& rng = rngs.local();
        std::vector<HashedIdentity> ids;
        ids.reserve(rules.size());
        for (const Circ& alt : rules) ids.push_back(HashedIdentity::of(rotate_representative_of_sum(alt, rep_inv, rng)));
        return ids;
    });
}

std::vector<HashedIdentity> IdentityProver::par_apply_rules(const IdentityCirc& id, size_t additional_size,
                                                            RngPool& rngs) const {
    return par_rewrites<HashedIdentity>(*this, id, additional_size, rngs,
                                        [&](const Circ& alt, const HashedIdentity& rule, const Circ& rest, Rng& rng,
                                            std::vector<HashedIdentity>& out) {
                                            if (!is_proved(rule)) return;
                                            out.push_back(HashedIdentity::of(rotate_representative_of_sum(alt, rest, rng)));
                                        });
}

std::vector<std::pair<HashedIdentity, HashedIdentity>> IdentityProver::par_transition_pairs(
    const IdentityCirc& id, size_t additional_size, RngPool& rngs) const {
    using Pair = std::pair<HashedIdentity, HashedIdentity>;
    return par_rewrites<Pair>(*this, id, additional_size, rngs,
                              [](const Circ& alt, const HashedIdentity& rule, const Circ& rest, Rng& rng,
                                 std::vector<Pair>& out) {
                                  out.emplace_back(HashedIdentity::of(rotate_representative_of_sum(alt, rest, rng)), rule);
                              });
}

}  // namespace tandrel
