// The rewrite rules of a class set, prepared for matching: every member of a class is a pattern that may be
// replaced by any other member of its class. A pattern is matched as a connected subgraph of the circuit's
// dependency graph, so each one is stored with the walk that reaches all of its gates from its first one along
// wires, and patterns are indexed by the gate of that first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "circuit/instr.h"
#include "optimize/cost.h"

namespace tandrel {

/// Rule circuits act on qubits below this (the class sets go up to eight qubits).
constexpr size_t MAX_RULE_QUBITS = 8;
/// The longest rule circuit taken.
constexpr size_t MAX_RULE_GATES = 64;

/// How the k-th gate of a pattern's walk is reached: along the wire of argument `from_slot` of the gate reached
/// at step `from_step`, forwards (the next gate on that wire) or backwards (the one before).
struct PatternStep {
    uint8_t from_step = 0;
    uint8_t from_slot = 0;
    bool forward = true;
};

/// Two pattern gates that follow each other on a wire: step `b` is the next gate after step `a` on the wire of
/// `a`'s argument `a_slot`. Every such pair must hold in a match (the walk only uses a spanning tree of them).
struct WireEdge {
    uint8_t a = 0;
    uint8_t a_slot = 0;
    uint8_t b = 0;
};

/// One rule circuit as a pattern.
struct Pattern {
    /// Its class and its position among the class's members.
    uint32_t cls = 0;
    uint32_t member = 0;
    /// The gates in walk order; `gates[0]` is the anchor.
    std::vector<Instr32> gates;
    /// `steps[k]` reaches `gates[k]` (k >= 1).
    std::vector<PatternStep> steps;
    std::vector<WireEdge> edges;
};

/// The rules of a class set for one cost.
class RuleIndex {
  public:
    /// Prepares every member of every class. Members must be non-empty lists of at most MAX_RULE_GATES gates on
    /// qubits below MAX_RULE_QUBITS (InvalidValue otherwise, naming the class and member). A member whose gates
    /// do not form one connected graph is not used as a pattern (it can still replace one).
    RuleIndex(std::vector<std::vector<std::vector<Instr32>>> classes, CostKind kind);

    /// Adds one class (as the constructor does for each); returns its position.
    uint32_t add_class(std::vector<std::vector<Instr32>> members);

    /// The patterns whose anchor is gate `g`.
    const std::vector<uint32_t>& anchored_at(Gate16 g) const {
        return g.raw < by_anchor_.size() ? by_anchor_[g.raw] : none_;
    }
    const Pattern& pattern(uint32_t i) const { return patterns_[i]; }
    const std::vector<std::vector<Instr32>>& members(uint32_t cls) const { return classes_[cls]; }
    /// The cost of a member.
    Cost cost(uint32_t cls, uint32_t member) const { return costs_[cls][member]; }
    /// The replacements of a pattern: the other members of its class whose qubits are among the pattern's, as
    /// member positions.
    const std::vector<uint32_t>& replacements(uint32_t pattern) const { return replacements_[pattern]; }

    size_t classes() const { return classes_.size(); }
    size_t patterns() const { return patterns_.size(); }
    /// Members skipped as patterns because their gates are not connected.
    size_t disconnected() const { return disconnected_; }
    /// Ordered pairs (pattern, replacement) in all.
    size_t transformations() const { return transformations_; }
    /// The cost the member costs are counted in.
    CostKind kind() const { return kind_; }

  private:
    std::vector<std::vector<std::vector<Instr32>>> classes_;
    std::vector<std::vector<Cost>> costs_;
    std::vector<Pattern> patterns_;
    std::vector<std::vector<uint32_t>> replacements_;
    std::vector<std::vector<uint32_t>> by_anchor_;
    std::vector<uint32_t> none_;
    size_t disconnected_ = 0;
    size_t transformations_ = 0;
    CostKind kind_;
};

/// Turns one rule circuit into a pattern: a walk from its first gate over the wires; nothing when some gate
/// cannot be reached (the circuit is not connected).
bool build_pattern(const std::vector<Instr32>& circuit, Pattern& out);

}  // namespace tandrel
