// tandrel._optimize: the optimiser's entry points for the Python package. A private module placed in sys.modules
// at initialisation, so that the compiled module's attributes stay its classes.
#include "optimize.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "conventions.h"
#include "core/errors.h"
#include "optimize/cost_search.h"
#include "optimize/search_prune.h"
#include "persist/qasm.h"

namespace nb = nanobind;

namespace tandrel::py {

namespace {

// Each of these docstrings becomes the `__doc__` of the matching function that
// register_optimize_module defines.
constexpr const char* PARSE_QASM_DOC =
    "Parses an OpenQASM 2 program into (number of qubits, list of `Instr`). Every gate is mapped to the "
    "registered gate with its matrix up to a global phase; ValueError \"Failed to read QASM: line N: ...\" "
    "otherwise.";
constexpr const char* QASM_TEXT_DOC = "The OpenQASM 2 text of a list of `Instr` on one register q of `nqubits`.";
constexpr const char* WRITE_QASM_DOC =
    "Writes `qasm_text(gates, nqubits)` to `path`, replacing the file only once it is complete.";
constexpr const char* OPTIMIZE_DOC =
    "Optimises a circuit (a list of `Instr` on qubits below `nqubits`) with rules given as classes, each a list "
    "of equivalent circuits (lists of `Instr`). `cost` is \"gates\", \"cx\" or \"t\"; `budget` CPU seconds; a "
    "rewritten circuit is kept while its cost is at most `bound` times the best's; at most `queue_capacity` "
    "circuits wait. `progress`, if given, is called with a dict about every 0.2 CPU seconds and may return False "
    "to stop. Ctrl-C also stops, with the best circuit so far. Returns a dict (see tandrel.optimize).";

// Converts a Python sequence of `Instr` objects into a vector, copying each value out through
// `Read`. A `str` is refused up front because it is iterable: without this check "" would be taken
// as an empty circuit. With `convert=false`, only real `Instr` objects pass; the error message
// starts with `what` (for example "gates must be a sequence of Instr"). An empty sequence gives an
// empty vector.
std::vector<Instr32> instrs_argument(nb::handle seq, const char* what) {
    if (PyUnicode_Check(seq.ptr())) throw nb::type_error((std::string(what) + " must be a sequence of Instr").c_str());
    std::vector<Instr32> out;
    for (nb::handle item : nb::iter(seq)) {
        Obj<Instr32>* i = nullptr;
        if (!nb::try_cast(item, i, /*convert=*/false) || i == nullptr)
            throw nb::type_error((std::string(what) + " must be a sequence of Instr").c_str());
        out.push_back(*Read(*i));
    }
    return out;
}

// Builds a new Python list that holds a fresh `Instr` object for each gate, in circuit order.
nb::list instrs_out(const std::vector<Instr32>& gates) {
    nb::list out;
    for (const Instr32& g : gates) out.append(nb::cast(Obj<Instr32>(g)));
    return out;
}

// Reads three levels: classes, then the circuits of each class, then the instructions of each
// circuit. Strings are refused at the two outer levels here, and instrs_argument refuses them at
// the inner level. An empty class becomes an empty member list rather than an error.
std::vector<std::vector<std::vector<Instr32>>> classes_argument(nb::handle classes) {
    if (PyUnicode_Check(classes.ptr())) throw nb::type_error("classes must be a sequence of classes");
    std::vector<std::vector<std::vector<Instr32>>> rules;
    for (nb::handle cls : nb::iter(classes)) {
        if (PyUnicode_Check(cls.ptr())) throw nb::type_error("a class must be a sequence of circuits");
        auto& members = rules.emplace_back();
        for (nb::handle member : nb::iter(cls)) members.push_back(instrs_argument(member, "a rule circuit"));
    }
    return rules;
}

// Returns (nqubits, list of `Instr`); any error from parse_qasm propagates to Python.
nb::tuple parse_qasm_py(const std::string& text) {
    const QasmCircuit c = parse_qasm(text);
    return nb::make_tuple(c.nqubits, instrs_out(c.gates));
}

std::string qasm_text_py(nb::handle gates, uint32_t nqubits) { return qasm_text(instrs_argument(gates, "gates"), nqubits); }

void write_qasm_py(const std::string& path, nb::handle gates, uint32_t nqubits) {
    write_qasm(path, instrs_argument(gates, "gates"), nqubits);
}

// A `Cost` crosses to Python as the tuple (primary, total). It is used for "before", "after" and
// the progress "best".
nb::tuple cost_out(Cost c) { return nb::make_tuple(c.primary, c.total); }

// Checks the arguments in order: cost name, budget, bound, queue capacity. Only after that does it
// convert the circuit and the classes. The checks are written as `!(x >= c)` so that NaN also
// fails. For example, budget=nan and bound=0.5 are both refused, while bound=1.05 passes.
nb::dict optimize_py(nb::handle circuit, uint32_t nqubits, nb::handle classes, const std::string& cost,
                     double budget, double bound, size_t queue_capacity, bool greedy_only, nb::object progress) {
    const std::optional<CostKind> kind = cost_kind_from_name(cost);
    if (!kind) throw nb::value_error(("cost must be \"gates\", \"cx\" or \"t\", not \"" + cost + "\"").c_str());
    if (!(budget >= 0)) throw nb::value_error("budget must be a number of seconds, 0 or more");
    if (!(bound >= 1)) throw nb::value_error("bound must be at least 1");
    if (queue_capacity == 0) throw nb::value_error("queue_capacity must be at least 1");
    const std::vector<Instr32> gates = instrs_argument(circuit, "circuit");
    // The rule index is built for the chosen cost kind. Its pattern, disconnected and
    // transformation counts are reported in the result dict.
    const RuleIndex index(classes_argument(classes), *kind);
    OptimizeOptions options;
    options.budget_seconds = budget;
    options.bound = bound;
    options.queue_capacity = queue_capacity;
    options.greedy_only = greedy_only;
    // Set only by `keyboard`; when set, it overrides the stop reason that the optimiser reports.
    bool interrupted = false;
    // Turns a KeyboardInterrupt into a stop request: it records the interruption and returns
    // false, so the search ends with its best circuit so far. When called from a catch block, any
    // other Python error is rethrown by `throw;`.
    auto keyboard = [&](nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupted = true;
        return false;
    };
    // The optimiser calls this callback periodically; returning false asks it to stop. Signals are
    // checked first, so Ctrl-C works even when `progress` is None. Python's default SIGINT handler
    // makes PyErr_CheckSignals set a KeyboardInterrupt, which `python_error` then captures.
    const ProgressFn tick = [&](const OptimizeProgress& p) {
        if (PyErr_CheckSignals() != 0) {
            nb::python_error e;
            return keyboard(e);
        }
        if (progress.is_none()) return true;
        try {
            nb::dict d;
            d["phase"] = p.phase;
            d["explored"] = p.explored;
            d["best"] = cost_out(p.best);
            d["queued"] = p.queued;
            d["seconds"] = p.seconds;
            nb::object r = progress(d);
            // Only the False singleton stops the search. A callback that returns None, 0 or
            // nothing at all lets it continue.
            return !(r.is(nb::bool_(false)));
        } catch (nb::python_error& e) {
            return keyboard(e);
        }
    };
    const OptimizeResult r = optimize_circuit(gates, nqubits, index, options, tick);
    nb::dict out;
    out["circuit"] = instrs_out(r.circuit);
    out["before"] = cost_out(r.before);
    out["after"] = cost_out(r.after);
    out["greedy_rewrites"] = r.greedy_rewrites;
    out["rewrites"] = r.rewrites;
    out["explored"] = r.explored;
    out["generated"] = r.generated;
    out["seconds_to_best"] = r.seconds_to_best;
    out["seconds"] = r.seconds;
    // These arrays are indexed by the enumerator's value, so their order must match the order of
    // the enumerators.
    static const char* const STOPS[] = {"budget", "exhausted", "stopped"};
    // A Ctrl-C seen by `tick` is reported as "interrupted", whatever stop reason the optimiser
    // itself returned.
    out["stop"] = interrupted ? "interrupted" : STOPS[size_t(r.stop)];
    static const char* const CHECKS[] = {"exact", "random", "unchanged"};
    out["check"] = CHECKS[size_t(r.check)];
    out["patterns"] = index.patterns();
    out["disconnected"] = index.disconnected();
    out["transformations"] = index.transformations();
    return out;
}

constexpr const char* PRUNE_FOR_SEARCH_DOC =
    "Prunes classes (lists of equivalent circuits, lists of `Instr`, with agreeing permutations) for a "
    "cost-bounded search: a member is dropped when the rules kept so far rewrite it into its class's cheapest "
    "member without ever raising the cost (within `max_nodes` circuits and `max_depth` rewrites). Returns "
    "(kept classes, dropped members, dropped classes); `progress(done)` is called between classes.";

// The cost name is validated the same way as in optimize_py; `max_nodes` and `max_depth` are
// passed on unchecked. A pending signal is raised from inside the callback as a Python error.
nb::tuple prune_for_search_py(nb::handle classes, const std::string& cost, size_t max_nodes, size_t max_depth,
                              nb::object progress) {
    const std::optional<CostKind> kind = cost_kind_from_name(cost);
    if (!kind) throw nb::value_error(("cost must be \"gates\", \"cx\" or \"t\", not \"" + cost + "\"").c_str());
    SearchPruneOptions options;
    options.cost = *kind;
    options.max_nodes = max_nodes;
    options.max_depth = max_depth;
    const SearchPruneResult r = prune_for_search(classes_argument(classes), options, [&](size_t done) {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        // The callback is invoked only when `done` is a multiple of 64. For example, with
        // callbacks at done = 0, 1, ..., 200, Python is called at 0, 64, 128 and 192.
        if (!progress.is_none() && (done & 63) == 0) progress(done);
    });
    // The kept classes go back to nested lists of `Instr` lists; the two dropped counts are
    // returned as plain numbers.
    nb::list kept;
    for (const auto& cls : r.classes) {
        nb::list members;
        for (const auto& m : cls) members.append(instrs_out(m));
        kept.append(members);
    }
    return nb::make_tuple(kept, r.dropped_members, r.dropped_classes);
}

}  // namespace

// PyModule_New creates a bare module, and `steal` takes over its new reference. Arguments after
// `classes` are keyword-only, and their defaults are the values shown.
void register_optimize_module() {
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("tandrel._optimize"));
    m.doc() = "OpenQASM circuits and the rule-based optimiser.";
    m.def("parse_qasm", &parse_qasm_py, nb::arg("text"), PARSE_QASM_DOC);
    m.def("qasm_text", &qasm_text_py, nb::arg("gates"), nb::arg("nqubits"), QASM_TEXT_DOC);
    m.def("write_qasm", &write_qasm_py, nb::arg("path"), nb::arg("gates"), nb::arg("nqubits"), WRITE_QASM_DOC);
    m.def("optimize", &optimize_py, nb::arg("circuit"), nb::arg("nqubits"), nb::arg("classes"), nb::kw_only(),
          nb::arg("cost") = "gates", nb::arg("budget") = 10.0, nb::arg("bound") = 1.05,
          nb::arg("queue_capacity") = 4096, nb::arg("greedy_only") = false, nb::arg("progress") = nb::none(),
          OPTIMIZE_DOC);
    m.def("prune_for_search", &prune_for_search_py, nb::arg("classes"), nb::kw_only(), nb::arg("cost") = "gates",
          nb::arg("max_nodes") = 1000, nb::arg("max_depth") = 6, nb::arg("progress") = nb::none(),
          PRUNE_FOR_SEARCH_DOC);
    // Entering the module in sys.modules lets `import tandrel._optimize` find it by name.
    nb::module_::import_("sys").attr("modules")["tandrel._optimize"] = m;
}

}  // namespace tandrel::py
