// Pruning a rule set for a cost-bounded search: a member of a class is dropped when the rules kept so far already
// rewrite it into its class's cheapest member by rewrites none of which raises the cost, so that a search that
// holds the kept rules reaches whatever the dropped one would have given it in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "optimize/cost.h"
#include "optimize/rule_index.h"

namespace tandrel {

struct SearchPruneOptions {
    CostKind cost = CostKind::GATES;
    /// The most circuits a derivation may visit (breadth first, rewrites that do not raise the cost).
    size_t max_nodes = 1000;
    /// The most rewrites in one derivation.
    size_t max_depth = 6;
};

/// What the pruning kept and dropped.
struct SearchPruneResult {
    /// The kept classes: the cheapest member first, then the members that could not be derived; classes left with
    /// one member are not listed.
    std::vector<std::vector<std::vector<Instr32>>> classes;
    size_t dropped_members = 0;
    size_t dropped_classes = 0;
};

/// Prunes `classes` (each a list of equivalent circuits whose trailing permutations agree) for a search under
/// `options.cost`. Classes are taken in order of their cheapest member's cost, then their longest member; each
/// member other than the cheapest is tested against the rules kept so far. `poll` is called between classes
/// (it may throw to stop).
SearchPruneResult prune_for_search(const std::vector<std::vector<std::vector<Instr32>>>& classes,
                                   const SearchPruneOptions& options, const std::function<void(size_t)>& poll);

/// Whether rewrites with `rules` that never raise the cost turn `from` into `to` (or into a circuit cheaper than
/// `to`), within the option's limits. Both act on qubits below `nqubits`.
bool derivable(const std::vector<Instr32>& from, const std::vector<Instr32>& to, uint32_t nqubits,
               const RuleIndex& rules, const SearchPruneOptions& options);

}  // namespace tandrel
