// Python class RawECCs: the raw table of a search, seen from Python only through its methods.
#include "search/raw_eccs.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <vector>

#include "classes.h"
#include "conventions.h"
#include "instr_list.h"

namespace tandrel::py {

namespace {
using PyRawECCs = Obj<RawECCs>;
using PyEvaluator = Obj<Evaluator>;
// Set by declare_raw_eccs and dereferenced by define_raw_eccs, so the declaring call must run
// before the defining one.
nb::class_<PyRawECCs>* cls = nullptr;

// Copies the value of each wrapped gate, in list order, into a plain vector for the native
// generators; an empty list gives an empty vector.
std::vector<Gate16> gates_from_python(const std::vector<Obj<Gate16>>& gates) {
    std::vector<Gate16> out;
    out.reserve(gates.size());
    for (const auto& g : gates) out.push_back(*Read(g));
    return out;
}

/// The Python result of a search: (the table, [explored, evaluated, inserted]).
using SearchResult = nb::typed<nb::tuple, PyRawECCs, nb::typed<nb::list, int>>;

/// A new Python table that the table moves into rather than being copied.
nb::typed<nb::object, PyRawECCs> table_object(RawECCs table) {
    // The table is moved into a heap object held by a unique_ptr, so it is freed if the cast below
    // throws.
    auto owned = std::make_unique<PyRawECCs>(std::move(table));
    nb::object obj = nb::cast(owned.get(), nb::rv_policy::take_ownership);
    // Release only after the cast has succeeded: with take_ownership the Python object now deletes
    // this heap object, so keeping the unique_ptr would free it twice.
    owned.release();
    return nb::typed<nb::object, PyRawECCs>(obj);
}

/// The search's progress callback: called with a dict of counts; its result is ignored.
using ProgressCallback = nb::typed<nb::callable, nb::object(nb::typed<nb::dict, nb::str, int>)>;

/// Search options that let Ctrl-C (or any pending signal handler that raises) stop a search at its next
/// progress line, and that pass the progress to `progress` (None, or a callable taking a dict).
SearchOptions interruptible(const std::optional<ProgressCallback>& progress) {
    SearchOptions o;
    // The lambda keeps its own copy of the optional callback, so the options stay usable after
    // this function returns.
    o.on_progress = [callback = progress](const SearchProgress& p) {
        // The signal check runs on every progress line, even without a callback, so Ctrl-C works
        // when no progress function is given; the pending Python error leaves through the search
        // as nb::python_error.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        if (!callback) return;
        // The three counters appear in the same order as in the result list of search_result, here
        // under the keys explored, evaluated and filed.
        nb::dict d;
        d["explored"] = p.counters[0];
        d["evaluated"] = p.counters[1];
        d["filed"] = p.counters[2];
        d["queued"] = p.queued;
        d["buckets"] = p.buckets;
        d["level"] = p.level;
        d["level_explored"] = p.level_explored;
        d["level_total"] = p.level_total;
        (*callback)(d);
    };
    // Only on_progress is set, so a caller that needs other options, as the generators do, changes
    // this object afterwards.
    return o;
}

// Turns the native pair into (table, counters); the counters keep their order, so counters {10, 7,
// 3} become [10, 7, 3].
SearchResult search_result(std::pair<RawECCs, SearchCounters> result) {
    nb::object table = table_object(std::move(result.first));
    nb::list counters;
    for (size_t c : result.second) counters.append(c);
    return SearchResult(nb::make_tuple(table, counters));
}
}  // namespace

// The docstring's first line and the "--" line give Python the constructor signature; the methods
// are attached later by define_raw_eccs.
void declare_raw_eccs(nb::module_& m) {
    cls = new nb::class_<PyRawECCs>(m, "RawECCs",
                                    "RawECCs(evaluator)\n--\n\nMutable ECC map keyed by evaluator hash.\n\nThis is "
                                    "the direct output of the search algorithm before final simplification.");
}

void define_raw_eccs() {
    auto& c = *cls;
    // Constructs the native table in place in the storage nanobind allocated for self, starting
    // from the empty circuit class of the given evaluator.
    c.def(
        "__init__",
        [](PyRawECCs* self, const PyEvaluator& evaluator) { new (self) PyRawECCs(RawECCs::make(*Read(evaluator))); },
        nb::arg("evaluator"), "Initializes the raw map with the empty circuit class.");
    c.def_static(
        "search",
        [](const PyEvaluator& evaluator, const std::vector<Obj<Instr32>>& instrs, Usize max_size,
           const std::optional<ProgressCallback>& progress) {
            // The instructions are converted before the search starts; the table and counters come
            // back as one tuple.
            return search_result(
                RawECCs::search(*Read(evaluator), instrs_from_python(instrs), max_size, interruptible(progress)));
        },
        nb::arg("evaluator"), nb::arg("instrs"), nb::arg("max_size"), nb::kw_only(), nb::arg("progress") = nb::none(),
        "Optimized search using permutation-equivalent placements per circuit.");
    c.def_static(
        "search_naive",
        [](const PyEvaluator& evaluator, const std::vector<Obj<Instr32>>& instrs, Usize max_size,
           const std::optional<ProgressCallback>& progress) {
            // Same conversion and result shape as search, but it calls the naive search, so the
            // two can be compared on equal input.
            return search_result(
                RawECCs::search_naive(*Read(evaluator), instrs_from_python(instrs), max_size, interruptible(progress)));
        },
        nb::arg("evaluator"), nb::arg("instrs"), nb::arg("max_size"), nb::kw_only(), nb::arg("progress") = nb::none(),
        "Exhaustive baseline search without permutation-based multiplicity reduction.");
    c.def_static(
        "generate",
        [](const PyEvaluator& evaluator, const std::vector<Obj<Gate16>>& gates, Usize max_size,
           const std::optional<ProgressCallback>& progress, bool reuse_params) {
            // interruptible builds fresh options, so reuse must be set after it; setting it before
            // would be lost.
            SearchOptions options = interruptible(progress);
            options.params.reuse = reuse_params;
            return search_result(
                RawECCs::generate(*Read(evaluator), gates_from_python(gates), max_size, options));
        },
        nb::arg("evaluator"), nb::arg("gates"), nb::arg("max_size"), nb::kw_only(), nb::arg("progress") = nb::none(),
        nb::arg("reuse_params") = false,
        "Generates ECCs from a gate set using the optimized search.\n\nAdjoint gates are added automatically if "
        "missing.");
    c.def_static(
        "generate_naive",
        [](const PyEvaluator& evaluator, const std::vector<Obj<Gate16>>& gates, Usize max_size,
           const std::optional<ProgressCallback>& progress, bool reuse_params) {
            // Same option order as in generate: interruptible first, then the reuse flag.
            SearchOptions options = interruptible(progress);
            options.params.reuse = reuse_params;
            return search_result(
                RawECCs::generate_naive(*Read(evaluator), gates_from_python(gates), max_size, options));
        },
        nb::arg("evaluator"), nb::arg("gates"), nb::arg("max_size"), nb::kw_only(), nb::arg("progress") = nb::none(),
        nb::arg("reuse_params") = false,
        "Generates ECCs from a gate set using the naive search.");
    c.def(
        "simplify",
        [](const PyRawECCs& r, bool multi_only) {
            // One flag chooses between the two native simplifications; both results are wrapped as
            // a new ECCs object.
            return Obj<ECCs>(multi_only ? Read(r)->simplify_multi() : Read(r)->simplify());
        },
        nb::kw_only(), nb::arg("multi_only") = false,
        "Converts raw buckets into sorted, normalized ECCs.\n\nWith `multi_only`, only buckets of two or more "
        "circuits become classes: the result equals `simplify().filter_single()`, without the cost of the "
        "one-member classes.");
    c.def(
        "find_equivalents",
        [](const PyRawECCs& r, const PyEvaluator& evaluator, const std::vector<Obj<Instr32>>& instrs) {
            std::optional<ECC> e = Read(r)->find_equivalents(*Read(evaluator), instrs_from_python(instrs));
            // An empty native result becomes None in Python; a found class is moved into a new ECC
            // object.
            return e ? std::optional<Obj<ECC>>(Obj<ECC>(std::move(*e))) : std::nullopt;
        },
        nb::arg("evaluator"), nb::arg("instrs"), "Python wrapper returning equivalent circuits for a candidate program.");
    c.def(
        "compute_next_key",
        [](const PyRawECCs& r, const PyEvaluator& evaluator, U64 current_key, const Obj<Instr32>& instr) {
            // The key and the instruction are passed by value; the table itself is only read.
            return Read(r)->compute_next_key(*Read(evaluator), current_key, *Read(instr));
        },
        nb::arg("evaluator"), nb::arg("current_key"), nb::arg("instr"),
        "Computes the next reachable ECC hash after appending one instruction.\n\nReturns `None` when the "
        "resulting state was not discovered in this map.");
    c.def(
        "switch_evaluator",
        [](const PyRawECCs& r, const PyEvaluator& evaluator) {
            // Builds a new table under the new evaluator and moves it into a fresh Python object;
            // self is only read.
            return table_object(Read(r)->switch_evaluator(*Read(evaluator)));
        },
        nb::arg("new_evaluator"),
        "Re-evaluates all stored circuits under a new evaluator.\n\nUseful for cross-checking "
        "evaluator-independence of discovered classes.");
    c.def(
        "check_identity_subset",
        [](const PyRawECCs& r, const PyRawECCs& ecc1, const PyEvaluator& evaluator) {
            // The lambda returns nothing, so Python receives None whenever the native check
            // returns normally.
            Read(r)->check_identity_subset(*Read(ecc1), *Read(evaluator));
        },
        nb::arg("ecc1"), nb::arg("evaluator"), "Checks that every identity in `self` is representable in `ecc1`.");
    // Empty options: unlike the value classes, the table declares no equality or hash.
    finish_class(c, {});
}

}  // namespace tandrel::py
