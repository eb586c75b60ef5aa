/*
 * Writes equivalence classes as a Quartz-style JSON document. `export_plans` groups each class's
 * members against a pivot permutation, and `export_circuits` copies their instructions and appends
 * the swaps that realise each member's permutation relative to that pivot. `write_document` plans
 * every class, sorts the exports by key and writes a header: either the global parameter table or
 * the layout's own header. It then writes each export's circuits with `append_circuit` and hands
 * the text to a sink one export at a time, and the sink either writes to an `OutputFile` or
 * appends to a string. Parameter values are written as exact fractions by `exact_rational`.
 */
#include "persist/quartz_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/json.h"
#include "persist/output_file.h"

namespace tandrel {

namespace {

void append_swap(std::vector<Instr32>& out, Transposition t, SwapMode mode) {
    // In CX mode a swap becomes three alternating CNOTs. Any other mode emits one SWAP gate.
    if (mode == SwapMode::CX) {
        out.push_back(Instr32::make(CX, {t.a, t.b}));
        out.push_back(Instr32::make(CX, {t.b, t.a}));
        out.push_back(Instr32::make(CX, {t.a, t.b}));
    } else {
        out.push_back(Instr32::make(SWAP, {t.a, t.b}));
    }
}

// The key is the class index in lowercase hex without leading zeros, then '_' and the export
// number in decimal. For example, class 26 and export 3 give "1a_3".
std::string class_key(size_t index, size_t export_number) {
    static const char HEX[] = "0123456789abcdef";
    char digits[2 * sizeof(size_t)];
    size_t n = 0;
    do {
        digits[n++] = HEX[index & 15];
        index >>= 4;
    } while (index != 0);
    std::string key(digits, n);
    std::reverse(key.begin(), key.end());
    key += '_';
    key += std::to_string(export_number);
    return key;
}

/// One key of the document and the export it names.
struct KeyedExport {
    std::string key;
    size_t cls;
    ExportPlan plan;
};

/// Appends the parameter name "P<k>".
void append_param_name(std::string& out, size_t k) {
    out += "\"P";
    out += std::to_string(k);
    out += '"';
}

/// Appends ["add", ["P<k>"], ["P<a>", "P<b>"]].
void append_add(std::string& out, size_t k, size_t a, size_t b) {
    out += "[\"add\",[";
    append_param_name(out, k);
    out += "],[";
    append_param_name(out, a);
    out += ',';
    append_param_name(out, b);
    out += "]]";
}

/// The parameter names of one exported class in a local layout: inputs numbered from 0 in the order of first
/// use over the class's circuits, then per circuit its sums after them.
struct LocalParams {
    // `number` maps a global input index to its local number, and holds `NO_INPUT` for inputs the
    // class never reads.
    std::array<uint8_t, MAX_PARAMS> number;
    size_t inputs = 0;

    // Numbering follows first use. For example, circuits that read input 2 and then input 0 map 2
    // to 0 and 0 to 1, with `inputs` = 2.
    explicit LocalParams(const ClassExport& circuits) {
        number.fill(AngleExpr::NO_INPUT);
        for (const auto& c : circuits)
            for (const Instr32& i : c)
                if (const auto& r = i.gate.rotation()) {
                    see(r->expr.a);
                    if (r->expr.is_sum()) see(r->expr.b);
                }
    }
    void see(uint8_t input) {
        if (number[input] == AngleExpr::NO_INPUT) number[input] = uint8_t(inputs++);
    }
};

/// Appends one circuit value: [header, [[name, [qubits], [qubits]], ...]]. A symbolic rotation is written by its
/// family name, with its parameter after the qubits in the third field.
void append_circuit(std::string& out, const std::vector<Instr32>& circuit, size_t width, std::string_view key,
                    const EccSetLayout& layout, const ParamTable& table, const LocalParams* local) {
    // The parameter of every rotation, and in a local layout the sums defined by the circuit.
    std::vector<std::pair<AngleExpr, size_t>> sums;
    // In the global layout the parameter is the table's global index. In a local layout a plain
    // input takes its local number, and each distinct sum takes the next number after the inputs,
    // shared whenever the same sum recurs in this circuit.
    auto param_of = [&](AngleExpr e) -> size_t {
        if (!local) return e.global_index(table.inputs);
        if (!e.is_sum()) return local->number[e.a];
        for (const auto& [s, k] : sums)
            if (s == e) return k;
        sums.emplace_back(e, local->inputs + sums.size());
        return sums.back().second;
    };
    std::vector<size_t> params(circuit.size(), 0);
    for (size_t g = 0; g < circuit.size(); ++g)
        if (const auto& r = circuit[g].gate.rotation()) {
            // The adjoint of a symbolic rotation has no name in the file, so the export throws.
            if (r->dagger)
                throw FormatError("Failed to export: gate " + circuit[g].gate.str() +
                                  " is the adjoint of a symbolic rotation and has no name in the file");
            params[g] = param_of(r->expr);
        }
    size_t used = 0;  // inputs this circuit reads (local layout)
    if (local) {
        // `used` is the number of distinct inputs the circuit reads, counted as the bits of the
        // union of their masks.
        uint8_t mask = 0;
        for (const Instr32& i : circuit)
            if (const auto& r = i.gate.rotation()) mask |= r->expr.inputs();
        used = size_t(std::popcount(mask));
    }
    out += '[';
    layout.circuit_header(out, width, circuit.size(), key,
                          CircuitParams{local ? used : 0, local ? local->inputs + sums.size() : 0});
    out += ",[";
    std::vector<bool> defined(sums.size(), false);
    bool first = true;
    for (size_t g = 0; g < circuit.size(); ++g) {
        const Instr32& instr = circuit[g];
        const auto& r = instr.gate.rotation();
        // A sum's "add" entry is written just before the first gate that uses it, so each sum is
        // defined once and before any use.
        if (r && local && r->expr.is_sum()) {
            const size_t k = params[g] - local->inputs;
            if (!defined[k]) {
                defined[k] = true;
                if (!first) out += ',';
                first = false;
                append_add(out, params[g], local->number[r->expr.a], local->number[r->expr.b]);
            }
        }
        if (!first) out += ',';
        first = false;
        out += '[';
        // A symbolic rotation is named by its family, and any other gate by its display name.
        if (r)
            append_json_string(out, std::string(family_name(r->family)));
        else
            append_json_string(out, instr.gate.str());
        // The same qubit list fills both qubit fields of the entry.
        std::string qubits = "[";
        for (size_t k = 0; k < instr.qargs.len(); ++k) {
            if (k) qubits += ',';
            qubits += "\"Q";
            qubits += std::to_string(instr.qargs[k]);
            qubits += '"';
        }
        out += ',';
        out += qubits;
        out += "],";
        out += qubits;
        if (r) {
            out += ',';
            append_param_name(out, params[g]);
        }
        out += "]]";
    }
    out += "]]";
}

/// The Quartz parameter table: [[n, "", ... (one per input), ["add", ["P<k>"], ["P<a>", "P<b>"]], ...], [m,
/// "<value>", ...]].
std::string param_header(const ParamTable& table) {
    // `n` counts m inputs plus one sum for each pair a <= b. For m = 2 that is 2 + 3 = 5 names:
    // P0, P1 and the sums (0,0), (0,1), (1,1).
    const size_t m = table.inputs;
    const size_t n = m + m * (m + 1) / 2;
    std::string out = "[[" + std::to_string(n);
    for (size_t k = 0; k < m; ++k) out += ",\"\"";
    for (uint8_t a = 0; a < m; ++a)
        for (uint8_t b = a; b < m; ++b) {
            out += ',';
            append_add(out, AngleExpr{a, b}.global_index(m), a, b);
        }
    out += "],[" + std::to_string(m);
    for (size_t k = 0; k < m; ++k) {
        out += ',';
        // Each input's value is written as an exact fraction, and an input with no value in the
        // table is written as 0.
        append_json_string(out, exact_rational(k < table.values.size() ? table.values[k] : 0.0));
    }
    out += "]]";
    return out;
}

template <typename Sink>
void write_document(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, const ParamTable* params,
                    Sink&& sink) {
    const bool symbolic = ParamTable::any_symbolic(eccs);
    const ParamTable table = params ? *params : ParamTable::of(eccs);
    // A supplied table must cover every input the classes read and stay within `MAX_PARAMS`.
    if (symbolic && !layout.local_params) {
        const ParamTable needed = ParamTable::of(eccs);
        if (table.inputs < needed.inputs || table.inputs > MAX_PARAMS)
            throw FormatError("Failed to export: the classes read " + std::to_string(needed.inputs) +
                              " input parameters, the parameter table has " + std::to_string(table.inputs));
    }
    std::vector<KeyedExport> exports;
    InterruptCounter interrupt;
    // Every class is planned before anything is written, so that the exports can be sorted by key.
    for (size_t n = 0; n < eccs.eccs.size(); ++n) {
        interrupt.tick();
        std::vector<ExportPlan> plans = export_plans(eccs.eccs[n], mode);
        for (size_t k = 0; k < plans.size(); ++k) exports.push_back({class_key(n, k), n, std::move(plans[k])});
    }
    // Keys sort as strings, so "10_0" comes before "2_0".
    std::sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

    std::string buf = "[";
    if (symbolic && !layout.local_params)
        buf += param_header(table);
    else
        buf += layout.document_header;
    buf += ",{";
    size_t written = 0;
    for (size_t e = 0; e < exports.size(); ++e) {
        interrupt.tick();
        const KeyedExport& x = exports[e];
        ClassExport circuits = export_circuits(eccs.eccs[x.cls], x.plan, mode);
        // `select` may drop circuits. An export left with fewer than two circuits is skipped and
        // gets no key in the document.
        if (layout.select != nullptr) {
            layout.select(circuits);
            if (circuits.size() < 2) continue;
        }
        // One width for the whole export, so that every circuit of a class has the same qubit count.
        size_t max_qubit = 0;
        for (const auto& c : circuits)
            for (const Instr32& i : c)
                if (i.qargs.len() > 0) max_qubit = std::max<size_t>(max_qubit, i.largest_qubit());
        // A comma goes only before exports after the first written one, which keeps skipped
        // exports from leaving stray commas.
        if (written++) buf += ',';
        append_json_string(buf, x.key);
        buf += ":[";
        std::optional<LocalParams> local;
        if (symbolic && layout.local_params) local.emplace(circuits);
        for (size_t c = 0; c < circuits.size(); ++c) {
            if (c) buf += ',';
            append_circuit(buf, circuits[c], max_qubit + 1, x.key, layout, table, local ? &*local : nullptr);
        }
        buf += ']';
        // The buffer is flushed to the sink after each export, so it never holds more than one
        // class.
        sink(buf);
        buf.clear();
    }
    buf += "}]";
    sink(buf);
}

// The Quartz circuit header is [width, gate count]. The key and the parameter counts are ignored.
void quartz_circuit_header(std::string& out, size_t width, size_t gates, std::string_view, CircuitParams) {
    out += '[';
    out += std::to_string(width);
    out += ',';
    out += std::to_string(gates);
    out += ']';
}

}  // namespace

// The Quartz document header "[[0],[0]]" is an empty parameter table.
const EccSetLayout QUARTZ_LAYOUT{"[[0],[0]]", quartz_circuit_header};

// `inputs` is one more than the highest input index any rotation reads, and the values are that
// many leading entries of the reference inputs. For example, a highest index of 2 gives 3 inputs.
ParamTable ParamTable::of(const ECCs& eccs) {
    size_t inputs = 0;
    for (const ECC& e : eccs.eccs)
        for (const EccMember& m : e.members)
            for (const Instr32& i : m.instrs)
                if (const auto& r = i.gate.rotation())
                    inputs = std::max<size_t>(inputs, size_t(r->expr.is_sum() ? std::max(r->expr.a, r->expr.b)
                                                                              : r->expr.a) + 1);
    const auto& ref = AngleValues::reference().inputs;
    return ParamTable{inputs, std::vector<double>(ref.begin(), ref.begin() + inputs)};
}

bool ParamTable::any_symbolic(const ECCs& eccs) {
    for (const ECC& e : eccs.eccs)
        for (const EccMember& m : e.members)
            for (const Instr32& i : m.instrs)
                if (i.gate.rotation()) return true;
    return false;
}

std::string exact_rational(double value) {
    if (!std::isfinite(value)) throw FormatError("Failed to write JSON: a parameter value is not finite");
    int exponent = 0;
    // This splits the value as mantissa times a power of two, with 0.5 <= |mantissa| < 1.
    const double mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent, 0.5 <= |mantissa| < 1
    // 53 bits of mantissa as an integer: value = num * 2^(exponent - 53).
    __int128 num = __int128(std::ldexp(mantissa, 53));
    int shift = exponent - 53;
    // A zero value has a zero mantissa and is written as "0".
    if (num == 0) return "0";
    // Trailing zero bits are moved into the exponent to reduce the fraction. For example, 0.75
    // gives num = 3 * 2^51 with shift = -53, which reduces to 3 and -2 and is written "3/4". The
    // value 8 reduces to num 8 with shift 0 and is written "8".
    while (shift < 0 && (num & 1) == 0) {
        num >>= 1;
        ++shift;
    }
    auto digits = [](__int128 v) {
        const bool negative = v < 0;
        if (negative) v = -v;
        std::string d;
        do {
            d += char('0' + int(v % 10));
            v /= 10;
        } while (v != 0);
        // The sign is appended after the digits because the string is reversed at the end.
        if (negative) d += '-';
        return std::string(d.rbegin(), d.rend());
    };
    if (shift >= 0) {
        // With num below 2^53, a shift of at most 60 keeps the product within the 128-bit integer.
        if (shift > 60) throw FormatError("Failed to write JSON: a parameter value is too large");
        return digits(num << shift);
    }
    // A shift of at least -120 keeps the denominator 2^120 or less, which fits in the signed
    // 128-bit integer.
    if (shift < -120) throw FormatError("Failed to write JSON: a parameter value is too small to write exactly");
    return digits(num) + "/" + digits(__int128(1) << -shift);
}

std::optional<SwapMode> swap_mode_from_name(std::string_view name) {
    if (name == "gate") return SwapMode::GATE;
    if (name == "cx") return SwapMode::CX;
    if (name == "omit") return SwapMode::OMIT;
    return std::nullopt;
}

// A class of fewer than two members gives no plans. Each member not yet covered becomes a pivot,
// and the members with the same permutation are covered. In OMIT mode a plan holds only those
// members; in other modes it holds every member, so there is one plan per distinct permutation.
// For example, permutations P, P, Q give one plan in OMIT ([0,1]) and two in other modes.
std::vector<ExportPlan> export_plans(const ECC& ecc, SwapMode mode) {
    std::vector<ExportPlan> plans;
    const size_t m = ecc.members.size();
    if (m < 2) return plans;
    std::vector<bool> covered(m, false);
    for (size_t i = 0; i < m; ++i) {
        if (covered[i]) continue;
        const Permut32 unit = ecc.members[i].perm.inv();
        ExportPlan plan{i, {}};
        for (size_t j = 0; j < m; ++j) {
            const bool same = (unit * ecc.members[j].perm).is_identity();
            if (same) covered[j] = true;
            if (same || mode != SwapMode::OMIT) plan.members.push_back(j);
        }
        if (plan.members.size() >= 2) plans.push_back(std::move(plan));
    }
    return plans;
}

ClassExport export_circuits(const ECC& ecc, const ExportPlan& plan, SwapMode mode) {
    // `plan` must come from `export_plans` for this same class. Swaps are appended for each
    // member's permutation relative to the pivot's.
    const Permut32 unit = ecc.members[plan.pivot].perm.inv();
    ClassExport out;
    out.reserve(plan.members.size());
    for (size_t j : plan.members) {
        const EccMember& member = ecc.members[j];
        std::vector<Instr32>& c = out.emplace_back(member.instrs);
        for (Transposition t : (unit * member.perm).generate_swaps()) append_swap(c, t, mode);
    }
    return out;
}

std::vector<ClassExport> generate_ecc_with_swap(const ECC& ecc, SwapMode mode) {
    std::vector<ClassExport> out;
    for (const ExportPlan& plan : export_plans(ecc, mode)) out.push_back(export_circuits(ecc, plan, mode));
    return out;
}

// The counts come from the plans alone, before any layout's `select` drops circuits.
ExportCounts export_counts(const ECCs& eccs, SwapMode mode) {
    ExportCounts counts;
    for (const ECC& e : eccs.eccs)
        for (const ExportPlan& plan : export_plans(e, mode)) {
            counts.classes += 1;
            counts.circuits += plan.members.size();
        }
    return counts;
}

void write_ecc_set(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, OutputFile& out,
                   const ParamTable* params) {
    // This writes into an open output and leaves the commit to the caller.
    write_document(eccs, mode, layout, params, [&](const std::string& piece) { out.write(piece); });
}

std::string ecc_set_text(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, const ParamTable* params) {
    std::string text;
    write_document(eccs, mode, layout, params, [&](const std::string& piece) { text += piece; });
    return text;
}

void dump_quartz(const ECCs& eccs, const std::string& filepath, SwapMode mode, const ParamTable* params) {
    // The classes are written with the Quartz layout and committed only after the whole document
    // is written.
    OutputFile out(filepath);
    write_ecc_set(eccs, mode, QUARTZ_LAYOUT, out, params);
    out.commit("Failed to write JSON: ");
}

}  // namespace tandrel
