/*
 * Gives `Argument` and `Instruction` their display, debug and hash forms, and builds either kind
 * from a gate plus its arguments. The debug forms quote register names through `append_quoted`.
 * The hash forms feed a caller's `SipHasher13` piece by piece, so an instruction's hash is built
 * from its gate's and its arguments' hashes in a fixed order. `bind_qubits` yields a compact
 * `Instr32`, while `bind_arguments` splits one flat argument list into quantum and classical parts
 * at the gate's arity.
 */
#include "circuit/register_instr.h"

#include <cstdio>

#include "core/fmt.h"
#include "core/panic.h"

namespace tandrel {

namespace {

/// Appends `s` in double quotes: a quote, a backslash and every control character (U+0000-U+001F,
/// U+007F-U+009F) escaped; other text, multi-byte UTF-8 included, as it is.
void append_quoted(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned code = c;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // U+0080-U+009F are encoded as C2 80 .. C2 9F.
        const bool c1 = c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
        if (c1) code = static_cast<unsigned char>(s[++i]);
        if (code < 0x20 || code == 0x7F || c1) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", code);
            out += buf;
        } else {
            // Every other byte, including the bytes of other multi-byte UTF-8 sequences, is copied
            // as it is.
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

/// "[a, b]" of the arguments' debug forms.
void append_debug_list(std::string& out, const std::vector<Argument>& args) {
    out += '[';
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += args[i].debug();
    }
    out += ']';
}

/// Feeds a count or an index as a native word, little-endian on every host we build for.
void write_word(SipHasher13& h, size_t word) { h.write(&word, sizeof word); }

void hash_arguments(SipHasher13& h, const std::vector<Argument>& args) {
    // The count goes first so that the same arguments split differently between the two lists hash
    // differently: ([a], [b]) is not ([a, b], []).
    write_word(h, args.size());
    for (const Argument& a : args) a.hash_into(h);
}

}  // namespace

std::string Argument::str() const { return regid + '[' + std::to_string(index) + ']'; }

std::string Argument::debug() const {
    std::string out = "Argument { regid: ";
    append_quoted(out, regid);
    out += ", index: ";
    out += std::to_string(index);
    out += " }";
    return out;
}

void Argument::hash_into(SipHasher13& h) const {
    h.write(regid.data(), regid.size());
    h.write_u8(0xFF);
    write_word(h, index);
}

std::string Instruction::str() const {
    std::string out = gate.str();
    out += ' ';
    fjoin(out, qargs.begin(), qargs.end(), ", ");
    // The separator is added only when both lists have items. With no arguments at all the result
    // is the gate, a blank and ";".
    if (!qargs.empty() && !cargs.empty()) out += ", ";
    fjoin(out, cargs.begin(), cargs.end(), ", ");
    out += ';';
    return out;
}

std::string Instruction::debug() const {
    std::string out = "Instruction { gate: ";
    out += gate.debug();
    out += ", qargs: ";
    append_debug_list(out, qargs);
    out += ", cargs: ";
    append_debug_list(out, cargs);
    out += " }";
    return out;
}

void Instruction::hash_into(SipHasher13& h) const {
    gate.hash_into(h);
    hash_arguments(h, qargs);
    hash_arguments(h, cargs);
}

Instr32 bind_qubits(Gate16 gate, std::span<const uint8_t> qubits) {
    if (qubits.size() != gate.nqargs()) panic("Number of arguments not match for gate " + gate.str());
    return Instr32::make(gate, qubits);
}

Instruction bind_arguments(Gate16 gate, std::span<const Argument> args) {
    const size_t arity = gate.nqargs();
    if (arity > args.size())
        panic("range end index " + std::to_string(arity) + " out of range for slice of length " +
              std::to_string(args.size()));
    // When the count equals the arity, the classical list is empty.
    return Instruction{gate, {args.begin(), args.begin() + arity}, {args.begin() + arity, args.end()}};
}

}  // namespace tandrel
