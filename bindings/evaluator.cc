// Python class Evaluator: the two fixed random states of a search, mapping circuits to equivalence keys.
#include "search/evaluator.h"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "classes.h"
#include "conventions.h"
#include "instr_list.h"
#include "permut32_caster.h"

namespace tandrel::py {

namespace {
using PyEvaluator = Obj<Evaluator>;
// Set by declare_evaluator and used by define_evaluator, which therefore must run after it.
nb::class_<PyEvaluator>* cls = nullptr;
}  // namespace

void declare_evaluator(nb::module_& m) {
    cls = new nb::class_<PyEvaluator>(
        m, "Evaluator",
        "Evaluator(nqubits, seed=None)\n--\n\nRandomized evaluator used to hash circuits and recover permutation metadata.");
}

void define_evaluator() {
    auto& c = *cls;
    c.def(
        "__init__",
        [](PyEvaluator* self, U32 nqubits, OptInt<uint64_t> seed) {
            // Only the upper bound on nqubits is checked here.
            if (nqubits.v > Evaluator::MAX_QUBITS)
                throw std::invalid_argument("Evaluator supports at most 8 qubits, got " + std::to_string(nqubits.v));
            // With a seed the two states, and so every key, class and export of a search, repeat from run to run.
            Rng rng = seed.v ? Rng::from_seed(*seed.v) : Rng::from_os();
            // Placement new builds the wrapper in the storage that nanobind provides for `self` in
            // an __init__ binding.
            new (self) PyEvaluator(Evaluator::from_random(rng, nqubits));
        },
        nb::arg("nqubits"), nb::arg("seed") = nb::none(), "Creates a random evaluator for `nqubits`.");
    c.def("nqubits", [](const PyEvaluator& e) { return Read(e)->nqubits(); }, "Returns evaluator qubit count.");
    c.def(
        "evaluate",
        [](const PyEvaluator& e, const std::vector<Obj<Instr32>>& instrs) {
            const std::vector<Instr32> circuit = instrs_from_python(instrs);
            // The scratch buffer belongs to the calling thread and is reused by later evaluations,
            // so the results are wrapped into new objects right after evaluate_into.
            EvalScratch& s = Evaluator::thread_scratch();
            Read(e)->evaluate_into(circuit, s);
            // The tuple holds the best state, the two parts of the first entry of s.pairs, and the
            // forward state, in that order.
            return std::tuple(Obj<StateVec>(s.best), s.pairs.front().first, s.pairs.front().second,
                              Obj<StateVec>(s.forward));
        },
        nb::arg("instrs"), "Python wrapper for circuit evaluation.");
    c.def(
        "param_values",
        [](const PyEvaluator& e) {
            // The stored input angles are copied into a std::vector so that the STL caster can
            // return them as a Python list.
            const auto& v = Read(e)->angles.inputs;
            return std::vector<double>(v.begin(), v.end());
        },
        "The values of the input parameters p0 .. p7 at which symbolic rotations are evaluated.");
    c.def(
        "initial_key", [](const PyEvaluator& e) { return Read(e)->initial_key(); },
        "Hash key for the empty circuit under this evaluator.");
    def_equality<Evaluator>(c);
    finish_class(c, {.equality = true});
}

}  // namespace tandrel::py
