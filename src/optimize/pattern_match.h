// Matching a rule pattern in a circuit's dependency graph, and replacing a matched subcircuit by another member
// of its class.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "optimize/circuit_dag.h"
#include "optimize/rule_index.h"

namespace tandrel {

/// A pattern found in a circuit: the circuit gate of each pattern gate (in walk order) and the circuit qubit of
/// each rule qubit (`QArgs16::NONE` where the pattern does not use it).
struct Match {
    uint32_t size = 0;
    int32_t gates[MAX_RULE_GATES];
    uint8_t qubit[MAX_RULE_QUBITS];
};

/// Finds `p` with its anchor at circuit gate `anchor`: walks the pattern's steps along the circuit's wires, maps
/// rule qubits to circuit qubits one to one as they appear, and checks every wire edge. No allocation.
bool match_at(const Pattern& p, std::span<const Instr32> circuit, const CircuitDag& dag, int32_t anchor, Match& m);

/// The span of a match and, for each gate in it, whether it is matched (1), depends on a matched gate without
/// being matched (2), or neither (0). A match can be replaced only when it is convex: no path leaves the
/// matched gates and comes back.
struct MatchRegion {
    int32_t lo = 0;
    int32_t hi = 0;
    std::vector<uint8_t> mark;
};

/// Fills `region` for `m`; false when the matched gates are not convex.
bool convex_region(std::span<const Instr32> circuit, const CircuitDag& dag, const Match& m, MatchRegion& region);

/// Writes into `out` the circuit with the matched gates replaced by `replacement` (rule qubits mapped by the
/// match): the gates before the region, the unmatched gates of the region that do not depend on the match, the
/// replacement, the gates of the region that do, and the rest.
void replace_match(std::span<const Instr32> circuit, const Match& m, const MatchRegion& region,
                   std::span<const Instr32> replacement, std::vector<Instr32>& out);

}  // namespace tandrel
