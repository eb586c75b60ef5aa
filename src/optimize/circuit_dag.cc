/*
 * Links each gate to its neighbours on each wire, then uses those links to reorder and hash gate
 * sequences. `build` fills the per-slot prev/next links that `links` returns. `canonical_order`
 * rebuilds them on its scratch graph and places gates through a heap keyed by the `Instr32` order.
 * Hashing the resulting sequence gives equal hashes to circuits that differ only in the order of
 * commuting gates.
 */
#include "optimize/circuit_dag.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tandrel {

void CircuitDag::build(std::span<const Instr32> gates, uint32_t nqubits) {
    links_.assign(gates.size(), WireLinks{});
    // last_ records the latest (gate, slot) on each qubit, packed as gate << 1 | slot, and holds
    // -1 until a gate uses that qubit.
    last_.assign(nqubits, -1);
    for (size_t i = 0; i < gates.size(); ++i) {
        const QArgs16 q = gates[i].qargs;
        const size_t len = q.len();
        for (size_t s = 0; s < len; ++s) {
            const uint8_t wire = q.raw[s];
            // The qubit is checked against nqubits before it indexes last_.
            check_index(wire, last_.size());
            const int32_t before = last_[wire];
            if (before >= 0) {
                // The earlier gate's successor goes into the slot that touched this wire, taken
                // from the low bit, so each argument keeps its own link. Example: gate 0 on qubits
                // (2, 5) leaves last_[5] = 1; gate 1 on qubit 5 then sets links_[0].next[1] = 1
                // and links_[1].prev[0] = 0.
                links_[size_t(before >> 1)].next[before & 1] = int32_t(i);
                links_[i].prev[s] = before >> 1;
            }
            last_[wire] = int32_t(i << 1 | s);
        }
    }
}

void canonical_order(std::vector<Instr32>& gates, uint32_t nqubits, CanonicalScratch& scratch) {
    const size_t n = gates.size();
    scratch.dag.build(gates, nqubits);
    scratch.waiting.assign(n, 0);
    scratch.heap.clear();
    // The heap holds ready gates; ready gates touch disjoint qubits, so their order keys never tie.
    auto later = [&](int32_t a, int32_t b) { return gates[size_t(b)] < gates[size_t(a)]; };
    for (size_t i = 0; i < n; ++i) {
        const WireLinks& l = scratch.dag.links(int32_t(i));
        // Counts predecessors per slot, not distinct gates: a two-qubit gate after another on the
        // same two qubits waits for 2, and each of that predecessor's two next slots removes one.
        scratch.waiting[i] = uint8_t((l.prev[0] >= 0) + (l.prev[1] >= 0));
        if (scratch.waiting[i] == 0) scratch.heap.push_back(int32_t(i));
    }
    std::make_heap(scratch.heap.begin(), scratch.heap.end(), later);
    scratch.out.clear();
    while (!scratch.heap.empty()) {
        std::pop_heap(scratch.heap.begin(), scratch.heap.end(), later);
        const int32_t g = scratch.heap.back();
        scratch.heap.pop_back();
        scratch.out.push_back(gates[size_t(g)]);
        const WireLinks& l = scratch.dag.links(g);
        for (int32_t succ : l.next) {
            if (succ >= 0 && --scratch.waiting[size_t(succ)] == 0) {
                scratch.heap.push_back(succ);
                std::push_heap(scratch.heap.begin(), scratch.heap.end(), later);
            }
        }
    }
    // build links only to earlier gates, so the graph has no cycle and every gate should become
    // ready once; this check asserts the count.
    check_eq(scratch.out.size(), n, "gates placed in canonical order");
    // After the swap, scratch.out holds the old buffer, which the next call reuses.
    gates.swap(scratch.out);
}

uint64_t sequence_hash(std::span<const Instr32> gates) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ gates.size();
    for (const Instr32& g : gates) {
        uint32_t word;
        // Only the first four bytes of each instruction feed the hash.
        std::memcpy(&word, &g, sizeof word);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
    }
    // Folds the high half into the low half after the last multiply.
    return h ^ (h >> 32);
}

}  // namespace tandrel
