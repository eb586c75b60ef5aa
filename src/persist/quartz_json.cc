#include "persist/quartz_json.h"

#include <algorithm>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/json.h"
#include "persist/output_file.h"

namespace tandrel {

namespace {

void append_swap(std::vector<Instr32>& out, Transposition t, SwapMode mode) {
    if (mode == SwapMode::CX) {
        out.push_back(Instr32::make(CX, {t.a, t.b}));
        out.push_back(Instr32::make(CX, {t.b, t.a}));
        out.push_back(Instr32::make(CX, {t.a, t.b}));
    } else {
        out.push_back(Instr32::make(SWAP, {t.a, t.b}));
    }
}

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

/// Appends one circuit value: [header, [[name, [qubits], [qubits]], ...]].
void append_circuit(std::string& out, const std::vector<Instr32>& circuit, size_t width, std::string_view key,
                    const EccSetLayout& layout) {
    out += '[';
    layout.circuit_header(out, width, circuit.size(), key);
    out += ",[";
    for (size_t g = 0; g < circuit.size(); ++g) {
        const Instr32& instr = circuit[g];
        if (g) out += ',';
        out += '[';
        append_json_string(out, instr.gate.str());
        std::string qubits = "[";
        for (size_t k = 0; k < instr.qargs.len(); ++k) {
            if (k) qubits += ',';
            qubits += "\"Q";
            qubits += std::to_string(instr.qargs[k]);
            qubits += '"';
        }
        qubits += ']';
        out += ',';
        out += qubits;
        out += ',';
        out += qubits;
        out += ']';
    }
    out += "]]";
}

template <typename Sink>
void write_document(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, Sink&& sink) {
    std::vector<KeyedExport> exports;
    InterruptCounter interrupt;
    for (size_t n = 0; n < eccs.eccs.size(); ++n) {
        interrupt.tick();
        std::vector<ExportPlan> plans = export_plans(eccs.eccs[n], mode);
        for (size_t k = 0; k < plans.size(); ++k) exports.push_back({class_key(n, k), n, std::move(plans[k])});
    }
    std::sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

    std::string buf = "[";
    buf += layout.document_header;
    buf += ",{";
    size_t written = 0;
    for (size_t e = 0; e < exports.size(); ++e) {
        interrupt.tick();
        const KeyedExport& x = exports[e];
        ClassExport circuits = export_circuits(eccs.eccs[x.cls], x.plan, mode);
        if (layout.select != nullptr) {
            layout.select(circuits);
            if (circuits.size() < 2) continue;
        }
        // One width for the whole export, so that every circuit of a class has the same qubit count.
        size_t max_qubit = 0;
        for (const auto& c : circuits)
            for (const Instr32& i : c)
                if (i.qargs.len() > 0) max_qubit = std::max<size_t>(max_qubit, i.largest_qubit());
        if (written++) buf += ',';
        append_json_string(buf, x.key);
        buf += ":[";
        for (size_t c = 0; c < circuits.size(); ++c) {
            if (c) buf += ',';
            append_circuit(buf, circuits[c], max_qubit + 1, x.key, layout);
        }
        buf += ']';
        sink(buf);
        buf.clear();
    }
    buf += "}]";
    sink(buf);
}

void quartz_circuit_header(std::string& out, size_t width, size_t gates, std::string_view) {
    out += '[';
    out += std::to_string(width);
    out += ',';
    out += std::to_string(gates);
    out += ']';
}

}  // namespace

const EccSetLayout QUARTZ_LAYOUT{"[[0],[0]]", quartz_circuit_header};

std::optional<SwapMode> swap_mode_from_name(std::string_view name) {
    if (name == "gate") return SwapMode::GATE;
    if (name == "cx") return SwapMode::CX;
    if (name == "omit") return SwapMode::OMIT;
    return std::nullopt;
}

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

ExportCounts export_counts(const ECCs& eccs, SwapMode mode) {
    ExportCounts counts;
    for (const ECC& e : eccs.eccs)
        for (const ExportPlan& plan : export_plans(e, mode)) {
            counts.classes += 1;
            counts.circuits += plan.members.size();
        }
    return counts;
}

void write_ecc_set(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, OutputFile& out) {
    write_document(eccs, mode, layout, [&](const std::string& piece) { out.write(piece); });
}

std::string ecc_set_text(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout) {
    std::string text;
    write_document(eccs, mode, layout, [&](const std::string& piece) { text += piece; });
    return text;
}

void dump_quartz(const ECCs& eccs, const std::string& filepath, SwapMode mode) {
    OutputFile out(filepath);
    write_ecc_set(eccs, mode, QUARTZ_LAYOUT, out);
    out.commit("Failed to write JSON: ");
}

}  // namespace tandrel
