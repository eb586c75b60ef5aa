// Probe functions of the exact arithmetic: a gate's exact entries, cyclotomic polynomials, and the exact unitary
// of one circuit, for the tests to compare with NumPy.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "conventions.h"
#include "exact/cyclotomic.h"
#include "exact/exact_unitary.h"
#include "instr_list.h"
#include "probe/probe.h"

namespace nb = nanobind;

namespace tandrel::probe {

using Term = std::tuple<int, int, int>;
using Entry = std::pair<int, std::vector<Term>>;

void probe_exact(nb::module_& m) {
    // Row by row, every entry as (halvings, [(coef, num, den)]): sum of coef * e^(2 pi i num / den) / 2^halvings.
    m.def("exact_gate_entries", [](const py::Obj<Gate16>& g) -> std::optional<std::vector<Entry>> {
        const BuiltinGate* form = exact_gate_form(*py::Read(g));
        if (form == nullptr) return std::nullopt;
        std::vector<Entry> out;
        for (size_t i = 0; i < form->nrows * form->nrows; ++i) {
            const RootSum& e = form->exact[i];
            Entry& entry = out.emplace_back(e.halvings, std::vector<Term>{});
            for (size_t t = 0; t < e.nterms; ++t)
                entry.second.emplace_back(e.terms[t].coef, e.terms[t].num, e.terms[t].den);
        }
        return out;
    });
    m.def("exact_gate_order", [](const py::Obj<Gate16>& g) {
        const BuiltinGate* form = exact_gate_form(*py::Read(g));
        return form == nullptr ? 0u : gate_root_order(*form);
    });
    m.def("cyclotomic_polynomial", [](uint32_t n) { return cyclotomic_polynomial(n); });
    // (order, dim, overflow, entries column by column as (k, coefficients)); k = -1 is zero.
    m.def("exact_unitary", [](const std::vector<py::Obj<Instr32>>& instrs, uint32_t width) {
        const ExactUnitary u = exact_unitary(py::instrs_from_python(instrs), width);
        std::vector<std::pair<int64_t, std::vector<int64_t>>> entries;
        for (size_t i = 0; i < u.words.size(); i += u.dim + 1) {
            const auto first = u.words.begin() + ptrdiff_t(i) + 1;
            entries.emplace_back(u.words[i], std::vector<int64_t>(first, first + u.dim));
        }
        return std::make_tuple(u.order, u.dim, u.overflow, entries);
    });
}

}  // namespace tandrel::probe
