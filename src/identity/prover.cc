#include "identity/prover.h"

#include "core/parallel.h"
#include "identity/subcircuit.h"

namespace tandrel {

namespace {

/// The common part of the two rewriting steps. On the pool, one task per subset of `COMBINATIONS` entry
/// len(id): split the identity there, look the block's representative R up among the rules, and call
/// `per_rule(a, R⁻¹, c2 relabelled as R, rng, out)` for each alternative a no longer than R plus
/// `additional_size`. The tasks' outputs are joined in subset order.
template <class Out, class PerRule>
std::vector<Out> par_rewrites(const IdentityProver& prover, const IdentityCirc& id, size_t additional_size,
                              RngPool& rngs, PerRule&& per_rule) {
    const std::span<const std::vector<uint8_t>> subsets = combinations(id.len());
    const WireNeighbours wires = WireNeighbours::of(id);
    std::vector<std::vector<Out>> parts = parallel_map(subsets.size(), [&](size_t k) {
        std::vector<Out> out;
        std::optional<std::pair<Circ, Circ>> split = split_selection(id, wires, subsets[k]);
        if (!split) return out;
        const auto [rep, relabel] = split->first.representative_with_perm();
        const std::vector<Circ>* rules = prover.circ_map.find(rep, rep.hash_value());
        if (!rules) return out;
        const Circ rep_inv = rep.inverse();
        const Circ rest = split->second.permut(relabel);
        Rng& rng = rngs.local();
        for (const Circ& alt : *rules)
            if (alt.len() <= rep.len() + additional_size) per_rule(alt, rep_inv, rest, rng, out);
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

std::vector<HashedIdentity> IdentityProver::par_apply_rules(const IdentityCirc& id, size_t additional_size,
                                                            RngPool& rngs) const {
    return par_rewrites<HashedIdentity>(
        *this, id, additional_size, rngs,
        [&](const Circ& alt, const Circ& rep_inv, const Circ& rest, Rng& rng, std::vector<HashedIdentity>& out) {
            if (!is_proved(HashedIdentity::of(rotate_representative(alt.add(rep_inv), rng)))) return;
            out.push_back(HashedIdentity::of(rotate_representative(alt.add(rest), rng)));
        });
}

std::vector<std::pair<HashedIdentity, HashedIdentity>> IdentityProver::par_transition_pairs(
    const IdentityCirc& id, size_t additional_size, RngPool& rngs) const {
    using Pair = std::pair<HashedIdentity, HashedIdentity>;
    return par_rewrites<Pair>(
        *this, id, additional_size, rngs,
        [](const Circ& alt, const Circ& rep_inv, const Circ& rest, Rng& rng, std::vector<Pair>& out) {
            HashedIdentity next = HashedIdentity::of(rotate_representative(alt.add(rest), rng));
            out.emplace_back(std::move(next), HashedIdentity::of(rotate_representative(alt.add(rep_inv), rng)));
        });
}

}  // namespace tandrel
