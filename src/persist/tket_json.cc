/*
 * Writes equivalence classes in the ECC-set layout that TKET reads by giving the shared document
 * writer a TKET circuit header, local parameter names and a circuit selector. `dump_tket` runs
 * `check_tket_export` before it opens the output file, so a refused collection leaves no file
 * behind. `tket_export_counts` goes through the same plans, circuits and selection without
 * writing. Selection removes circuits whose qubits split into unconnected groups and moves the
 * cheapest remaining circuit to the front.
 */
#include "persist/tket_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <string_view>
#include <utility>

#include "circuit/gate_table.h"

#include "core/errors.h"
#include "core/json.h"
#include "persist/output_file.h"

namespace tandrel {

namespace {

// The fixed names TKET knows. Matching one of them is not enough: v and vdg must also have TKET's
// matrix, and the others must be builtin gates.
constexpr std::array<std::string_view, 11> TKET_NAMES{"h", "x", "y", "z", "s", "sdg", "t", "tdg", "v", "vdg", "cx"};

/// Whether `m` is V = sqrt(X) (or its adjoint, with `adjoint`) up to a global phase.
bool is_v(const DenseMatrix& m, bool adjoint) {
    if (m.nrows != 2 || m.ncols != 2) return false;
    // V = [[a, b], [b, a]] with a = (1+i)/2 and b = (1-i)/2; the adjoint flips the sign of each
    // imaginary part.
    const std::complex<double> a(0.5, adjoint ? -0.5 : 0.5), b(0.5, adjoint ? 0.5 : -0.5);
    const std::complex<double> want[2][2] = {{a, b}, {b, a}};
    // The phase that maps want(0, 0) onto m(0, 0); every other entry must follow it.
    const std::complex<double> m00(m(0, 0).re.v, m(0, 0).im.v);
    // For example, m = i·V gives m00 = -0.5+0.5i and lambda = i. A lambda whose magnitude is not 1
    // (within 1e-9) cannot be a global phase.
    const std::complex<double> lambda = m00 / want[0][0];
    if (std::abs(std::abs(lambda) - 1.0) > 1e-9) return false;
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < 2; ++c)
            if (std::abs(std::complex<double>(m(r, c).re.v, m(r, c).im.v) - lambda * want[r][c]) > 1e-9) return false;
    return true;
}

/// Whether TKET's rewriter reads `gate` by its name as the same operation.
bool tket_knows(Gate16 gate) {
    const GateData& d = gate.data();
    // TKET's rotations take symbolic angles only; it knows rz, rx and ry (not the phase gate p).
    if (d.rotation) return !d.rotation->dagger && d.rotation->family != RotationFamily::P;
    // Any other gate that takes parameters has no TKET name.
    if (!d.params.empty()) return false;
    bool named = false;
    for (std::string_view name : TKET_NAMES) named = named || d.name == name;
    if (!named) return false;
    // A user gate may take any name; v and vdg are not built in, so their matrices must be TKET's.
    if (d.name == "v" || d.name == "vdg") return is_v(d.matrix, d.name == "vdg");
    // A user gate named "h" or "cx" is refused, because only indices inside the builtin table
    // count.
    return gate.raw < builtin_gates().size();
}

// Writes [width, inputs, total, gates, [key], []]. For example, width 3, one input, two parameters
// in all, 5 gates and key "1a_0" give [3,1,2,5,["1a_0"],[]].
void tket_circuit_header(std::string& out, size_t width, size_t gates, std::string_view key, CircuitParams params) {
    out += '[';
    out += std::to_string(width);
    out += ',';
    out += std::to_string(params.inputs);
    out += ',';
    out += std::to_string(params.total);
    out += ',';
    out += std::to_string(gates);
    out += ",[";
    append_json_string(out, std::string(key));
    out += "],[]]";
}

}  // namespace

const char* const TKET_GATES = "h, x, y, z, s, sdg, t, tdg, v, vdg, cx, and rz, rx, ry with symbolic angles";

// Element 0 is "[]". Parameters are numbered per circuit, and `select_tket_circuits` chooses the
// circuits of each export.
const EccSetLayout TKET_LAYOUT{"[]", tket_circuit_header, /*local_params=*/true, select_tket_circuits};

bool is_connected(const std::vector<Instr32>& circuit) {
    // Union-find over the qubits (at most 8), joined along every two-qubit instruction.
    std::array<uint8_t, Permut32::MAX_LEN> parent{};
    for (uint8_t q = 0; q < parent.size(); ++q) parent[q] = q;
    auto root = [&](uint8_t q) {
        while (parent[q] != q) q = parent[q] = parent[parent[q]];
        return q;
    };
    std::array<bool, Permut32::MAX_LEN> used{};
    for (const Instr32& i : circuit) {
        // An instruction on no qubit neither uses nor joins anything.
        if (i.qargs.len() == 0) continue;
        used[i.qargs[0]] = true;
        if (i.qargs.len() == 2) {
            used[i.qargs[1]] = true;
            parent[root(i.qargs[0])] = root(i.qargs[1]);
        }
    }
    int groups = 0;
    // Counts roots among the used qubits only. With no used qubit the count is 0, which still
    // counts as connected. For example, cx(0,1) h(2) leaves roots 1 and 2, so the circuit is
    // disconnected.
    for (uint8_t q = 0; q < parent.size(); ++q) groups += used[q] && root(q) == q;
    return groups <= 1;
}

void select_tket_circuits(ClassExport& circuits) {
    std::erase_if(circuits, [](const std::vector<Instr32>& c) { return !is_connected(c); });
    // Cost is (two-qubit instructions, all instructions), compared as a pair.
    auto cost = [](const std::vector<Instr32>& c) {
        size_t cx = 0;
        for (const Instr32& i : c) cx += i.qargs.len() == 2;
        return std::pair(cx, c.size());
    };
    const auto cheapest = std::min_element(circuits.begin(), circuits.end(),
                                           [&](const auto& a, const auto& b) { return cost(a) < cost(b); });
    // min_element returns the first of equal costs. rotate moves only that circuit, so costs
    // (2,5), (1,6), (1,4) become (1,4), (2,5), (1,6).
    if (cheapest != circuits.end()) std::rotate(circuits.begin(), cheapest, cheapest + 1);
}

TketExportCounts tket_export_counts(const ECCs& eccs, SwapMode mode) {
    TketExportCounts counts;
    for (const ECC& e : eccs.eccs)
        for (const ExportPlan& plan : export_plans(e, mode)) {
            ClassExport circuits = export_circuits(e, plan, mode);
            const size_t all = circuits.size();
            select_tket_circuits(circuits);
            // Every circuit the selector removes is disconnected, so the size difference counts
            // them.
            counts.disconnected += all - circuits.size();
            // An export left with zero or one circuit counts as dropped.
            if (circuits.size() < 2) {
                counts.dropped += 1;
                continue;
            }
            counts.classes += 1;
            counts.circuits += circuits.size();
        }
    return counts;
}

void check_tket_export(const ECCs& eccs, SwapMode mode) {
    // GATE mode would write SWAP instructions, which TKET has no name for.
    if (mode == SwapMode::GATE)
        throw FormatError("Failed to export for TKET: TKET has no swap gate; write permutations as \"cx\" or "
                          "leave them out with \"omit\"");
    // Only members some export writes are checked. With OMIT, a member left out of every plan may
    // hold any gate.
    for (const ECC& e : eccs.eccs)
        for (const ExportPlan& plan : export_plans(e, mode))
            for (size_t j : plan.members)
                for (const Instr32& instr : e.members[j].instrs)
                    if (!tket_knows(instr.gate))
                        throw FormatError("Failed to export for TKET: gate " + instr.gate.str() +
                                          " has no TKET name (TKET knows " + TKET_GATES + ")");
}

void dump_tket(const ECCs& eccs, const std::string& filepath, SwapMode mode) {
    // Checking first means a refused collection throws before `OutputFile` is created.
    check_tket_export(eccs, mode);
    OutputFile out(filepath);
    write_ecc_set(eccs, mode, TKET_LAYOUT, out);
    out.commit("Failed to write JSON: ");
}

}  // namespace tandrel
