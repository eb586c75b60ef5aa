// Exact unitaries of circuits of built-in gates, and the exact decision of whether the circuits of a class agree
// up to a global phase: no tolerance, every entry in Z[zeta_N][1/2] for the smallest N that covers the class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "circuit/gate_table.h"
#include "circuit/instr.h"
#include "exact/cyclotomic.h"

namespace tandrel {

/// The widest circuits checked exactly: a unitary of 12 qubits already takes 2^24 numbers of work per gate.
constexpr uint32_t MAX_EXACT_WIDTH = 12;

/// The table row with a gate's exact entries: a built-in gate's own (a user gate whose matrix is a built-in's
/// is that built-in gate), or nothing for a gate that has no exact form.
const BuiltinGate* exact_gate_form(Gate16 gate);

/// The smallest N for which every entry of a table row lies in Z[zeta_N][1/2].
uint32_t gate_root_order(const BuiltinGate& form);

/// How a class was decided.
enum class ExactVerdict : uint8_t {
    /// Every circuit equals the first up to a global phase.
    EQUAL,
    /// Some circuits do not (listed in `differing`).
    DIFFER,
    /// A gate has no exact form (`gate`); nothing was decided.
    INEXACT,
    /// A number outgrew 64 bits; nothing was decided.
    OVERFLOW,
};

/// The outcome of `check_class_exact`.
struct ExactClassResult {
    ExactVerdict verdict = ExactVerdict::EQUAL;
    /// The root order N of the ring the class was computed in (0 when no ring was chosen).
    uint32_t order = 0;
    /// Positions of the circuits whose unitary is not a global phase times the first circuit's, in order.
    std::vector<size_t> differing;
    /// The first gate without an exact form, for INEXACT.
    std::optional<Gate16> gate;
};

/// Decides exactly whether every circuit has the unitary of the first one times a global phase. The circuits
/// act on qubits below `width` (1 <= width <= MAX_EXACT_WIDTH). Each unitary column is compared against the
/// first circuit's by cross-multiplication with a reference entry (the first nonzero entry of the first
/// column): U = lambda V holds exactly when U[e] V[r] = V[e] U[r] for every entry e, and since both are
/// unitary, |lambda| = 1 needs no test. Polls for an interruption as it goes.
ExactClassResult check_class_exact(std::span<const std::vector<Instr32>> circuits, uint32_t width);

/// The exact unitary of one circuit of gates with exact forms.
struct ExactUnitary {
    /// The ring's root order N and dimension phi(N).
    uint32_t order = 1;
    uint32_t dim = 1;
    /// The entries column by column, each a normalised number of dim + 1 words (see cyclotomic.h).
    std::vector<int64_t> words;
    /// Whether a number outgrew 64 bits (the words are then meaningless).
    bool overflow = false;
};

/// The unitary of `circuit` on `width` qubits in the smallest ring that covers its gates; a gate without an
/// exact form is an internal failure.
ExactUnitary exact_unitary(std::span<const Instr32> circuit, uint32_t width);

}  // namespace tandrel
