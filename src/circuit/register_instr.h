// Register-level instructions: a gate applied to named register positions, written like the assembly line
// "cx q[0], q[1];". Plain value holders for Python users; nothing in the search, the prover, the simulation or
// the file formats reads them, and they do not convert to or from `Instr32`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "circuit/gate.h"
#include "circuit/instr.h"
#include "core/siphash.h"

namespace tandrel {

/// One position in a named register: "q[0]", "c[2]". Any register name is allowed, the empty one included.
struct Argument {
    /// The register's name.
    std::string regid;
    /// The position within the register.
    size_t index = 0;

    /// "q[0]".
    std::string str() const;
    /// `Argument { regid: "q", index: 0 }`, the name quoted with backslash escapes.
    std::string debug() const;

    /// Feeds the name's UTF-8 bytes, one 0xFF byte (no UTF-8 text contains it, so the name's end is
    /// unambiguous), then the index as a native little-endian word.
    void hash_into(SipHasher13& h) const;
    /// SipHash-1-3 of `hash_into`.
    uint64_t hash_value() const {
        SipHasher13 h;
        hash_into(h);
        return h.finish();
    }

    friend bool operator==(const Argument&, const Argument&) = default;
};

/// A gate with its quantum and classical register arguments. Nothing ties the lists to the gate: the quantum
/// count may differ from the gate's arity, arguments may repeat, and either list may be empty.
struct Instruction {
    /// The gate applied.
    Gate16 gate;
    /// The quantum arguments in order.
    std::vector<Argument> qargs;
    /// The classical arguments in order.
    std::vector<Argument> cargs;

    /// "cx q[0], q[1];": the gate's display string, a blank, the quantum then the classical arguments joined
    /// with ", ", and ";".
    std::string str() const;
    /// `Instruction { gate: Gate(9 -> cx), qargs: [...], cargs: [...] }` with the arguments' debug forms.
    std::string debug() const;

    /// Feeds the gate handle, the quantum count (native word), every quantum argument, the classical count and
    /// every classical argument.
    void hash_into(SipHasher13& h) const;
    /// SipHash-1-3 of `hash_into`.
    uint64_t hash_value() const {
        SipHasher13 h;
        hash_into(h);
        return h.finish();
    }

    friend bool operator==(const Instruction&, const Instruction&) = default;
};

/// Calling a gate with qubit indices: the compact instruction on them. A count other than the gate's arity fails
/// "Number of arguments not match for gate <display string>"; repeated qubits and the reserved index 255 then
/// fail as in `Instr32::make`, since such an instruction would corrupt any state it is applied to.
Instr32 bind_qubits(Gate16 gate, std::span<const uint8_t> qubits);

/// Calling a gate with register arguments: the first `gate.nqargs()` become the quantum arguments, the rest the
/// classical ones. Fewer arguments than the arity fail "range end index <arity> out of range for slice of length
/// <count>".
Instruction bind_arguments(Gate16 gate, std::span<const Argument> args);

}  // namespace tandrel
