// The gate dependency graph of a circuit being optimised: for every gate and each of its qubits, the gate before
// and the gate after it on that wire. Circuits here are plain gate sequences on any number of qubits (up to
// `MAX_CIRCUIT_QUBITS`), not the eight-qubit circuits of the class search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circuit/instr.h"

namespace tandrel {

/// The widest circuit the optimiser takes: qubit bytes stay below `QArgs16::NONE`.
constexpr uint32_t MAX_CIRCUIT_QUBITS = 254;

/// A gate's neighbours on its wires, by argument slot; -1 where the wire starts or ends.
struct WireLinks {
    int32_t prev[2] = {-1, -1};
    int32_t next[2] = {-1, -1};
};

/// The dependency graph of one gate sequence. `build` reuses the buffers, so one graph serves many circuits.
class CircuitDag {
  public:
    /// Links the gates of `gates`, whose qubits are below `nqubits`.
    void build(std::span<const Instr32> gates, uint32_t nqubits);
    /// The next gate after `g` on the wire of its argument `slot`, or -1.
    int32_t next(int32_t g, unsigned slot) const { return links_[size_t(g)].next[slot]; }
    /// The gate before `g` on the wire of its argument `slot`, or -1.
    int32_t prev(int32_t g, unsigned slot) const { return links_[size_t(g)].prev[slot]; }
    const WireLinks& links(int32_t g) const { return links_[size_t(g)]; }

  private:
    std::vector<WireLinks> links_;
    std::vector<int32_t> last_;  // per qubit: the last gate seen on it, as (gate << 1 | slot)
};

/// Reorders `gates` into the canonical order of their dependency graph: repeatedly the ready gate (all its
/// predecessors placed) that is least in the `Instr32` order. Circuits that differ only in the order of commuting
/// neighbours (gates on disjoint qubits) get the same sequence. `scratch` is reused between calls.
struct CanonicalScratch {
    CircuitDag dag;
    std::vector<uint8_t> waiting;
    std::vector<int32_t> heap;
    std::vector<Instr32> out;
};
void canonical_order(std::vector<Instr32>& gates, uint32_t nqubits, CanonicalScratch& scratch);

/// A 64-bit hash of a gate sequence (for recognising circuits already seen; not a cryptographic hash).
uint64_t sequence_hash(std::span<const Instr32> gates);

}  // namespace tandrel
