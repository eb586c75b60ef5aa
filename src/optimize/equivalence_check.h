// The check every optimised circuit passes before it is handed out: equal to the input up to a global phase.
#pragma once

#include <cstdint>
#include <span>

#include "circuit/instr.h"

namespace tandrel {

/// The widest circuit checked on random states (two state vectors of 2^width amplitudes each).
constexpr uint32_t MAX_RANDOM_CHECK_WIDTH = 24;

/// How two circuits were compared.
enum class CheckMethod : uint8_t {
    EXACT,   ///< unitaries in exact arithmetic (every gate has exact entries, at most 12 qubits in use)
    RANDOM,  ///< on random states in floating point
    UNCHANGED,  ///< not compared: the circuit is the input itself
};

struct EquivalenceCheck {
    bool equal = false;
    CheckMethod method = CheckMethod::EXACT;
};

/// Compares two circuits on the qubits below `nqubits` up to a global phase: exactly when every gate has exact
/// entries and at most `MAX_EXACT_WIDTH` qubits are in use, otherwise on two random states (an overlap within
/// 1e-8 of 1 on both). Only the qubits either circuit uses count towards the width. More than
/// `MAX_RANDOM_CHECK_WIDTH` qubits in use fails with InvalidValue.
EquivalenceCheck check_equivalent(std::span<const Instr32> a, std::span<const Instr32> b, uint32_t nqubits);

}  // namespace tandrel
