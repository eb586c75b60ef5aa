// Python class StateVec: complex state vectors of randomized circuit evaluation.
#include "state/state_vec.h"

#include "circuit/instr.h"
#include "search/evaluator.h"

#include <nanobind/stl/complex.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <complex>

#include "classes.h"
#include "conventions.h"

namespace tandrel::py {

namespace {
using PyStateVec = Obj<StateVec>;
// Set by declare_state_vec and dereferenced by define_state_vec, so the declaring call must run
// first.
nb::class_<PyStateVec>* cls = nullptr;

constexpr const char* NORMALIZE_DOC =
    "Normalizes the state vector in place.\n\nNormalization ensures two conditions:\n1. Amplitude Normalization: "
    "The sum of the squares of the absolute values of\n   the complex amplitudes is 1 (i.e., `sum(|psi_i|^2) = "
    "1`).\n2. Phase Normalization: The first non-zero element of the state vector\n   is made real and "
    "positive.\n\nIf the vector is effectively all zeros initially (all amplitudes are very close to zero),\nit is "
    "normalized to the |0...0> state (i.e., the first element becomes 1.0 + 0.0i,\nand all other elements become "
    "0.0 + 0.0i).\nIf the vector has zero length, this function does nothing.";
}  // namespace

void declare_state_vec(nb::module_& m) {
    cls = new nb::class_<PyStateVec>(
        m, "StateVec", "StateVec(re, im)\n--\n\nComplex state vector used for randomized circuit evaluation.");
}

void define_state_vec() {
    auto& c = *cls;
    c.def(
        "__init__",
        [](PyStateVec* self, const std::vector<double>& re, const std::vector<double>& im) {
            // Constructs the native vector in place from the two coefficient arrays.
            new (self) PyStateVec(StateVec::make(re, im));
        },
        nb::arg("re"), nb::arg("im"), "Creates a state vector from real/imaginary coefficient arrays.");
    c.def(
        "hash_value", [](const PyStateVec& s) { return Read(s)->hash_value(); },
        "Hashes the current normalized state.");
    c.def_static(
        "random",
        [](U32 n) {
            // Each call seeds a new generator from the operating system, so Python cannot choose a
            // seed and repeated calls give independent states.
            Rng rng = Rng::from_os();
            return PyStateVec(StateVec::from_random(rng, n));
        },
        nb::arg("num_qubits"), "Creates a random normalized state.");
    c.def_static(
        "random_symmetric",
        [](U32 n) {
            // Seeded the same way as random; only the native generator function differs.
            Rng rng = Rng::from_os();
            return PyStateVec(StateVec::from_random_symmetric(rng, n));
        },
        nb::arg("num_qubits"), "Creates a random state tailored for symmetry-aware evaluator use.");
    c.def("nqubits", [](const PyStateVec& s) { return Read(s)->nqubits(); }, "Returns qubit count.");
    c.def("len", [](const PyStateVec& s) { return Read(s)->len(); }, "Returns vector length (`2^nqubits`).");
    c.def("normalize", [](PyStateVec& s) { Write(s)->normalize(); }, NORMALIZE_DOC);
    c.def(
        "normalize_arg", [](PyStateVec& s) { Write(s)->normalize_arg(); },
        "Canonicalizes global phase for stable equality/hash comparison.");
    c.def(
        "__getitem__",
        [](const PyStateVec& s, Usize index) {
            // The native amplitude stores each part inside a wrapper, read through .v, and is
            // copied into a standard complex for Python.
            Qcomplex a = Read(s)->at(index);
            return std::complex<double>(a.re.v, a.im.v);
        },
        nb::arg("index"), "Returns one amplitude as Python `complex`.");
    c.def(
        "__setitem__",
        [](PyStateVec& s, Usize index, std::complex<double> value) {
            // The Python complex is split into real and imaginary parts to build the native
            // amplitude.
            Write(s)->set(index, Qcomplex{value.real(), value.imag()});
        },
        nb::arg("index"), nb::arg("value"), "Sets one amplitude from Python `complex`.");
    // Deleting an amplitude is refused, since the vector length is fixed at 2^nqubits.
    def_no_delitem<StateVec>(c);
    // Copies the native value into a new Python object, so later changes to either object leave
    // the other unchanged.
    c.def("clone", [](const PyStateVec& s) { return PyStateVec(*Read(s)); }, "Returns a deep copy.");
    c.def("check", [](const PyStateVec& s) { return Read(s)->check(); }, "Checks unit-norm invariant.");
    c.def(
        "__imul__",
        [](PyStateVec& self, const Obj<Instr32>& other) {
            // The instruction is copied into a local so that a one-element span can point at it
            // for apply_instrs, which changes the state in place.
            Instr32 instr = *Read(other);
            apply_instrs(*Write(self), {&instr, 1});
            // The operator's result is the receiver itself, found again from its value.
            return nb::typed<nb::object, PyStateVec>(nb::find(&self));
        },
        nb::arg("other"), nb::is_operator(), "In-place application of one instruction.");
    def_equality<StateVec>(c);
    def_str<StateVec>(c);
    // Equality only: hash_value is exposed as an ordinary method, not as Python __hash__.
    finish_class(c, {.equality = true});
}

}  // namespace tandrel::py
