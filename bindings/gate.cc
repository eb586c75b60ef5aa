// Python class Gate: a handle into the gate registry, with NumPy complex128 matrices in and out.
#include "circuit/gate.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <complex>
#include <memory>

#include "circuit/param_expr.h"
#include "classes.h"
#include "conventions.h"

namespace tandrel::py {

namespace {
using PyGate = Obj<Gate16>;
// Set by declare_gate and used by define_gate.
nb::class_<PyGate>* cls = nullptr;

using ComplexArray = nb::ndarray<const std::complex<double>, nb::ndim<2>, nb::device::cpu>;
using MatrixArray = nb::ndarray<nb::numpy, std::complex<double>, nb::ndim<2>, nb::f_contig>;

// Shared by both failure paths of matrix_argument, so the error text is the same either way.
constexpr const char* MATRIX_TYPE_ERROR = "Gate(): argument 'matrix' must be a two-dimensional complex128 array";

/// The matrix of a 2-D complex128 array (element [r][c] becomes row r, column c), or nothing for any other object.
std::optional<DenseMatrix> read_matrix(nb::handle obj) {
    ComplexArray array;
    // convert=false accepts only a 2-D complex128 CPU array as it is; any other dtype or shape
    // gives an empty result here rather than being converted.
    if (!nb::try_cast<ComplexArray>(obj, array, /*convert=*/false)) return std::nullopt;
    const auto view = array.view();
    // The matrix takes the array's own shape, so shape checks are left to Gate16::make; a 0 by 0
    // array gives an empty matrix.
    DenseMatrix m = DenseMatrix::zeros(array.shape(0), array.shape(1));
    for (size_t r = 0; r < m.nrows; ++r)
        for (size_t c = 0; c < m.ncols; ++c) m(r, c) = Qcomplex{view(r, c).real(), view(r, c).imag()};
    return m;
}

/// A complex128 array used as it is; any other object goes through numpy.asarray without a dtype, whose result
/// must again be one (so lists holding a complex number pass, real-valued ones do not).
DenseMatrix matrix_argument(nb::handle obj) {
    if (auto m = read_matrix(obj)) return std::move(*m);
    nb::object array;
    try {
        // Any exception from numpy.asarray is re-raised as a TypeError with the shared message and
        // chained to numpy's error.
        array = nb::module_::import_("numpy").attr("asarray")(obj);
    } catch (nb::python_error& e) {
        nb::raise_from(e, PyExc_TypeError, "%s", MATRIX_TYPE_ERROR);
    }
    // The converted array must itself pass read_matrix, so a list of floats, which becomes
    // float64, is still rejected.
    if (auto m = read_matrix(array)) return std::move(*m);
    throw nb::type_error(MATRIX_TYPE_ERROR);
}

/// A new F-contiguous complex128 array of the matrix: element [r][c] is row r, column c.
MatrixArray matrix_array(const DenseMatrix& m) {
    // A fresh buffer is filled from the entries; with the strides set below, [r][c] reads
    // entries[r + c*nrows], so in a 2 by 2 matrix [0][1] is entries[2].
    auto data = std::make_unique<std::complex<double>[]>(m.entries.size());
    for (size_t i = 0; i < m.entries.size(); ++i) data[i] = {m.entries[i].re.v, m.entries[i].im.v};
    std::complex<double>* raw = data.get();
    // The capsule owns the buffer and frees it when the array is released; release() hands
    // ownership over so the unique_ptr does not free it as well.
    nb::capsule owner(data.release(), [](void* p) noexcept { delete[] static_cast<std::complex<double>*>(p); });
    const size_t shape[2] = {m.nrows, m.ncols};
    const int64_t strides[2] = {1, static_cast<int64_t>(m.nrows)};
    return MatrixArray(raw, 2, shape, owner, strides);
}

std::vector<double> params_f(Gate16 g) {
    std::vector<double> out;
    for (const std::string& p : g.data().params) {
        // Each symbolic parameter string is evaluated with pi available; the first one that fails
        // raises its error text as a ValueError.
        NumericResult r = evaluate_with_pi(p);
        if (auto* err = std::get_if<NumericError>(&r)) throw nb::value_error(err->str().c_str());
        out.push_back(std::get<double>(r));
    }
    return out;
}

Py_hash_t gate_python_hash(Gate16 g) {
    SipHasher13 h;
    g.hash_into(h);
    // The 64-bit SipHash result is reduced to a Py_hash_t for __hash__.
    return reduce_hash(h.finish());
}
}  // namespace

void declare_gate(nb::module_& m) {
    cls = new nb::class_<PyGate>(
        m, "Gate",
        "Gate(name, params, matrix)\n--\n\nParameterized quantum gate definition used by both search and Python APIs.");
}

void define_gate() {
    auto& c = *cls;
    c.def(
        "__init__",
        [](PyGate* self, const std::string& name, const std::vector<std::string>& params, const ArrayLike& matrix) {
            // The matrix is converted and validated before the gate is made, so a bad matrix
            // raises a TypeError first.
            DenseMatrix m = matrix_argument(matrix);
            new (self) PyGate(Gate16::make(name, params, std::move(m)));
        },
        nb::arg("name"), nb::arg("params"), nb::arg("matrix"));
    c.def_prop_ro("name", [](const PyGate& g) { return Read(g)->name(); }, "Gate name.");
    c.def_prop_ro("params", [](const PyGate& g) { return Read(g)->params(); }, "Symbolic parameter list.");
    c.def_prop_ro(
        "params_f", [](const PyGate& g) { return params_f(*Read(g)); },
        "Numeric parameters evaluated with support for `pi` expressions.");
    c.def_prop_ro(
        "matrix", [](const PyGate& g) { return Read(g)->matrix([](const DenseMatrix& m) { return matrix_array(m); }); },
        nb::rv_policy::automatic, "Dense unitary matrix.");
    c.def_prop_ro(
        "nqargs", [](const PyGate& g) { return Read(g)->nqargs(); },
        "Number of qubit arguments required by this gate.");
    c.def_prop_ro(
        "angle",
        [](const PyGate& g) -> std::optional<std::vector<int>> {
            const auto& r = Read(g)->rotation();
            if (!r) return std::nullopt;
            // Index a is always present, and b is added only for a sum, which gives [a] or [a, b].
            std::vector<int> inputs{r->expr.a};
            if (r->expr.is_sum()) inputs.push_back(r->expr.b);
            return inputs;
        },
        "The input parameters whose sum is the angle of a symbolic rotation ([0] for p0, [0, 1] for p0+p1); None "
        "for any other gate.");
    c.def(
        "matrix_at",
        [](const PyGate& g, const std::vector<double>& values) {
            const Gate16 gate = *Read(g);
            const auto& r = gate.rotation();
            if (!r) return gate.matrix([](const DenseMatrix& m) { return matrix_array(m); });
            // need is the largest input index read plus one; for example, a gate on p0+p2 needs 3
            // values.
            const size_t need = size_t(std::max(r->expr.a, r->expr.is_sum() ? r->expr.b : uint8_t(0))) + 1;
            if (values.size() < need)
                throw nb::value_error(("gate " + gate.str() + " needs " + std::to_string(need) +
                                       " parameter values, got " + std::to_string(values.size()))
                                          .c_str());
            // Unused slots stay zero, and values beyond MAX_PARAMS are ignored.
            std::array<double, MAX_PARAMS> inputs{};
            for (size_t k = 0; k < std::min(values.size(), MAX_PARAMS); ++k) inputs[k] = values[k];
            const std::array<Qcomplex, 4> e = AngleValues::from_inputs(inputs).entries(*r);
            DenseMatrix m = DenseMatrix::zeros(2, 2);
            // The four entries are read in row-major order: i / 2 is the row and i % 2 the column,
            // so e[1] is row 0, column 1.
            for (size_t i = 0; i < 4; ++i) m(i / 2, i % 2) = e[i];
            return matrix_array(m);
        },
        nb::arg("values"),
        "The matrix with the input parameters p0, p1, ... at `values` (the stored matrix for a gate without a "
        "symbolic angle).");
    c.def_static(
        "from_name",
        [](const std::string& name) -> std::optional<PyGate> {
            // Returns None for an unknown name instead of raising.
            if (auto g = Gate16::from_name(name)) return PyGate(*g);
            return std::nullopt;
        },
        nb::arg("name"), "Looks up a built-in gate by display name.");
    c.def("adjoint", [](const PyGate& g) { return PyGate(Read(g)->adjoint()); }, "Returns the adjoint (inverse) gate.");
    c.def(
        "__call__", [](const PyGate& g, nb::args args) { return call_gate(*Read(g), std::move(args)); },
        nb::sig("def __call__(self, *args: int | Argument) -> Instr | Instruction"),
        "Binds arguments and returns either compact `Instr` (integer qargs)\nor high-level `Instruction` "
        "(register-style args).");
    def_equality<Gate16>(c);
    // The hash goes through gate_python_hash, the same SipHash reduction used for the other
    // hashable classes.
    c.def("__hash__", [](const PyGate& g) { return gate_python_hash(*Read(g)); });
    def_str<Gate16>(c);
    finish_class(c, {.equality = true, .hashable = true});
}

}  // namespace tandrel::py
