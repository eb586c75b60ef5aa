// OpenQASM 2 circuits over the registered gates: reading a program of gate applications (qelib1.inc names, each
// mapped to the registered gate with the same matrix up to a global phase) and writing one back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/instr.h"

namespace tandrel {

/// A circuit read from OpenQASM: its gates on qubits numbered across the quantum registers in declaration order.
struct QasmCircuit {
    uint32_t nqubits = 0;
    std::vector<Instr32> gates;
};

/// Parses an OpenQASM 2 program. Accepted: the OPENQASM 2.x header, include "qelib1.inc", qreg and creg
/// declarations, barrier (dropped: it does not change the unitary) and applications of one- and two-qubit
/// qelib1 gates (or any registered gate's display name) to qubits or whole registers. Every gate must equal a
/// registered gate up to a global phase. Any other statement, an unknown gate or a malformed line fails with
/// FormatError "Failed to read QASM: line N: ...".
QasmCircuit parse_qasm(std::string_view text);

/// The OpenQASM 2 text of a circuit on one register q of `nqubits` qubits. A gate with no qelib1 form (other
/// than a phase) fails with FormatError "Failed to write QASM: ...".
std::string qasm_text(const std::vector<Instr32>& gates, uint32_t nqubits);

/// Writes `qasm_text` to `path`, replacing the file only once it is complete.
void write_qasm(const std::string& path, const std::vector<Instr32>& gates, uint32_t nqubits);

}  // namespace tandrel
