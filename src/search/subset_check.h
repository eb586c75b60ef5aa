// Verification of one raw table against another: every equivalence of the first table must follow from the
// classes of the second. A circuit is rewritten prefix by prefix into class representatives of the second
// table (`RawECCs::checked_equivalent`); each rewriting step uses an equivalence between two members of one
// bucket, which is itself verified by cancelling the gates the two members share at their fronts and backs
// (`reduce_equivalence`) and rewriting the two smaller circuits that remain, recursively: both must end at the
// same result.
//
// The reduction functions mark the instructions that survive in 64-bit position masks (bit k for position k),
// so they take circuits of at most 64 instructions and refuse longer ones before forming any mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "circuit/instr.h"
#include "core/permutation.h"

namespace tandrel {

/// The most instructions a circuit handed to the reduction functions may have: one bit per position of a mask.
inline constexpr size_t MAX_MASKED_INSTRS = 64;

/// The buckets of the checked table are handed to the pool in chunks of this many, one task per bucket.
inline constexpr size_t SUBSET_CHECK_CHUNK = 4096;

/// Where the permutation of an input pair (instructions, permutation) stands. A pair stands for its instructions
/// followed by its permutation, which is how every member of a table and every result of the check reads;
/// `before` reads the permutation as applied before the instructions, and exists only so that tests can show
/// that this reading makes the check fail on tables that are sound.
enum class PermReading { after, before };

/// Two sides of an equivalence, each a circuit followed by a qubit permutation.
struct Equivalence {
    std::vector<Instr32> instrs1;
    Permut32 perm1;
    std::vector<Instr32> instrs2;
    Permut32 perm2;
};

/// The front surface gates of a circuit restricted to the positions set in a mask, each with its position.
/// Surface gates touch pairwise disjoint qubits, so there are at most 8.
struct SurfaceGateMap {
    std::array<std::pair<Instr32, uint8_t>, 8> entries{};
    size_t len = 0;

    /// Sets the position of `gate`, adding it at the end when it is new.
    void insert(Instr32 gate, uint8_t position);
    /// The position of `gate`, if it is a key.
    std::optional<uint8_t> find(Instr32 gate) const;

    const std::pair<Instr32, uint8_t>* begin() const { return entries.data(); }
    const std::pair<Instr32, uint8_t>* end() const { return entries.data() + len; }
};

/// The front surface gates of the circuit made of the positions of `circ` whose bit is set in `filtering_mask`
/// (cleared positions are skipped entirely: their qubits do not block later gates), mapped to their positions
/// in scan order; a repeated instruction keeps the later position. At most 64 instructions.
SurfaceGateMap circuit_get_surface_gates_hashmap(std::span<const Instr32> circ, uint64_t filtering_mask);

/// Cancels front surface gates common to both circuits, pass after pass, until a pass finds none: the
/// position masks (bit k for position k) of what remains of each. At most 64 instructions each.
std::pair<uint64_t, uint64_t> reduce_equivalence_front(std::span<const Instr32> circ1, std::span<const Instr32> circ2);

/// Keeps, in place and in order, the instruction at position k of the n instructions exactly when bit k of
/// `mask1f` and bit n-1-k of `mask1b` are set; returns how many were removed. At most 64 instructions.
size_t retain_by_masks(std::vector<Instr32>& circ1, uint64_t mask1f, uint64_t mask1b);

/// Removes from both sides of the equivalence (circ1, perm1) = (circ2, perm2) the gates they share at their
/// fronts and at their backs (backs read after the trailing permutations); the permutations are unchanged.
/// Returns whether anything was removed. Both sides must lose as many instructions, else the failure names the
/// four masks. At most 64 instructions each.
bool reduce_equivalence(std::vector<Instr32>& circ1, Permut32 perm1, std::vector<Instr32>& circ2, Permut32 perm2);

}  // namespace tandrel
