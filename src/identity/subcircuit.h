// Subcircuits of identity circuits: the pieces the prover's rewriting steps replace. A selection of instructions
// that forms one connected, convex block is split off, so that the block c1 followed by the rest c2 is again an
// identity (read cyclically, with the trailing permutation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "circuit/circ.h"
#include "identity/identity_circ.h"

namespace tandrel {

/// The next and previous instruction on every qubit argument of every instruction of one identity circuit
/// (`qargs_forward` and `qargs_backward`), computed once and shared by all selections over that identity.
struct WireNeighbours {
    /// Per instruction, per qubit argument (the second entry unused for one-qubit instructions).
    std::vector<std::array<uint32_t, 2>> next;
    std::vector<std::array<uint32_t, 2>> prev;
    /// Per instruction, the set of its wire neighbours as a bit mask (identities of at most 64 instructions).
    std::vector<uint64_t> adjacent;

    static WireNeighbours of(const IdentityCirc& id);
};

/// A point where a qubit wire enters (`inputs`) or leaves (`outputs`) a selection.
struct Port {
    /// A selected instruction.
    size_t instr_id;
    /// The position of the argument within that instruction.
    size_t qargs_idx;
    /// The qubit at that argument.
    uint8_t qubit;

    friend bool operator==(const Port&, const Port&) = default;
};

/// A selection of instructions of one identity circuit, which it does not own (nor its wire table).
struct IdentitySubcircuit {
    /// The most instructions an identity may have for a selection over it.
    static constexpr size_t MAX_LEN = 64;

    /// Bit i set: instruction i is selected.
    uint64_t gates = 0;
    const IdentityCirc* circuit = nullptr;
    const WireNeighbours* wires = nullptr;

    /// The selection of the given instruction indices; an index at or beyond the length is an index failure.
    static IdentitySubcircuit select(const IdentityCirc& id, const WireNeighbours& wires,
                                     std::span<const uint8_t> indices);
    /// The selection of the set bits of `mask` (a subset of `COMBINATIONS`); the same failures.
    static IdentitySubcircuit select(const IdentityCirc& id, const WireNeighbours& wires, uint64_t mask);

    bool selected(size_t i) const { return (gates >> i) & 1; }

    /// For each selected instruction in index order and each of its qubit arguments in order: a port when the
    /// previous instruction on that wire is not selected or is the instruction itself.
    std::vector<Port> inputs() const;
    /// The same with the next instruction on each wire.
    std::vector<Port> outputs() const;
    /// Whether the qubits of the inputs are pairwise distinct and so are those of the outputs (no wire enters
    /// or leaves the selection twice).
    bool is_convex() const;
    /// Whether the selected instructions form one group under the wire-neighbour relation (true when nothing
    /// is selected).
    bool is_connected() const;
    /// (c1, c2): the selected instructions gathered into one block c1 (with the identity permutation on the
    /// circuit's qubit count), and the rest c2 with the circuit's permutation, such that c1 followed by c2 is an
    /// identity. Nothing when nothing is selected or the selection cannot be gathered into one block.
    std::optional<std::pair<Circ, Circ>> split() const;
};

/// `split` of the selection of the set bits of `mask` when it is connected and convex (the cheap tests first); nothing
/// otherwise. The step `par_subcircuit_splits` takes for each subset.
std::optional<std::pair<Circ, Circ>> split_selection(const IdentityCirc& id, const WireNeighbours& wires,
                                                     uint64_t mask);

/// The selections of `COMBINATIONS` entry `n` with at most `max_size` members that are connected under the wire
/// table (`is_connected`), in the order of that entry, written to `out` (replacing what it held). Grows each
/// selection outwards from its lowest instruction along the wire neighbours, so that the cost follows the
/// connected selections, a small share of all subsets. `n` of 20 or more is an index failure, as for the table.
void connected_selections(const WireNeighbours& wires, size_t n, size_t max_size, std::vector<uint32_t>& out);

/// The splits of `id` over every selection of `COMBINATIONS` entry len(id) that is connected and convex and can
/// be gathered, in the order of the entry. Runs on the parallel pool; an identity of 20 or more instructions has
/// no entry (index failure).
std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc& id);

}  // namespace tandrel
