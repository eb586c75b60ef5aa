// tandrel._exact: one function, the exact equivalence check of a class of circuits, called by the Python checker
// (tandrel.exact_check). A private module placed in sys.modules at initialisation, so that the compiled module's
// attributes stay its classes.
#include "exact.h"

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "circuit/gate.h"
#include "conventions.h"
#include "exact/exact_unitary.h"

namespace nb = nanobind;

namespace tandrel::py {

namespace {

// The verdict strings in this text must match the VERDICTS table in check_class.
constexpr const char* CHECK_CLASS_DOC =
    "Decides exactly whether every circuit equals the first up to a global phase.\n\n"
    "`circuits` is a sequence of circuits on qubits below `width`, each a sequence of (gate, qubits) pairs: the "
    "gate as a `Gate` or its display name, the qubits in argument order. Returns a dict: `verdict` is \"equal\", "
    "\"differ\", \"inexact\" (a gate has no exact entries; nothing decided) or \"overflow\" (a number outgrew 64 "
    "bits; nothing decided); `order` the N of the ring Z[zeta_N][1/2] computed in (0 when none); `differing` "
    "the positions of the circuits that differ from the first; `gate` the display name of the first gate "
    "without exact entries, or None.";

// Marked noreturn so that callers such as gate_argument need no return value after it.
[[noreturn]] void value_error(const std::string& text) { throw nb::value_error(text.c_str()); }

Gate16 gate_argument(nb::handle obj) {
    // A str is looked up as a display name, and an unknown name raises a ValueError with the
    // name's repr.
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
        // A null result means Python has already set an error (for example, unencodable text), and
        // python_error rethrows that error.
        if (text == nullptr) throw nb::python_error();
        const std::optional<Gate16> g = Gate16::from_name(std::string_view(text, size_t(n)));
        if (!g) value_error("unknown gate " + std::string(nb::repr(obj).c_str()));
        return *g;
    }
    Obj<Gate16>* g = nullptr;
    // convert=false accepts only an actual Gate object, so no implicit conversion is attempted;
    // anything else raises a TypeError.
    if (!nb::try_cast(obj, g, /*convert=*/false) || g == nullptr)
        throw nb::type_error("a gate must be a Gate or a gate name");
    return *Read(*g);
}

std::vector<uint8_t> qubits_argument(nb::handle obj, uint32_t width) {
    // A str is rejected because iterating it would yield single characters instead of integers.
    if (PyUnicode_Check(obj.ptr())) throw nb::type_error("qubits must be a sequence of integers, not str");
    std::vector<uint8_t> out;
    for (nb::handle q : nb::iter(obj)) {
        uint32_t v = 0;
        if (!int_from_python<uint32_t>(q.ptr(), v)) throw nb::type_error("a qubit must be an integer");
        // Each qubit must be below width; for example, with width 2 the qubit 2 is rejected.
        if (v >= width) value_error("qubit " + std::to_string(v) + " is beyond the width " + std::to_string(width));
        out.push_back(uint8_t(v));
    }
    return out;
}

Instr32 instr_argument(nb::handle pair, uint32_t width) {
    // Unlike the other arguments, a pair must be a tuple or a list specifically; any other
    // sequence of length 2 is refused.
    const bool pair_like = PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr());
    if (!pair_like || nb::len(pair) != 2) throw nb::type_error("an instruction must be a (gate, qubits) pair");
    nb::sequence seq = nb::borrow<nb::sequence>(pair);
    const Gate16 gate = gate_argument(seq[0]);
    const std::vector<uint8_t> qubits = qubits_argument(seq[1], width);
    // The qubit count must equal the gate's arity, so a two-qubit gate given [0] fails with "takes
    // 2 qubits, not 1".
    if (qubits.size() != gate.nqargs())
        value_error("gate " + gate.str() + " takes " + std::to_string(gate.nqargs()) + " qubits, not " +
                    std::to_string(qubits.size()));
    // The repeated-qubit check applies to two-qubit gates only.
    if (qubits.size() == 2 && qubits[0] == qubits[1]) value_error("gate " + gate.str() + " has a repeated qubit");
    return Instr32::make(gate, qubits);
}

nb::dict check_class(nb::handle circuits, int64_t width) {
    // After this range check, width fits in the uint32_t casts below.
    if (width < 1 || width > MAX_EXACT_WIDTH)
        value_error("width must be between 1 and " + std::to_string(MAX_EXACT_WIDTH) + ", got " +
                    std::to_string(width));
    if (PyUnicode_Check(circuits.ptr())) throw nb::type_error("circuits must be a sequence of circuits, not str");
    std::vector<std::vector<Instr32>> values;
    for (nb::handle circuit : nb::iter(circuits)) {
        if (PyUnicode_Check(circuit.ptr())) throw nb::type_error("a circuit must be a sequence of instructions");
        std::vector<Instr32>& c = values.emplace_back();
        // Every instruction is parsed and validated before the exact check starts, so a bad
        // element raises before any computation.
        for (nb::handle pair : nb::iter(circuit)) c.push_back(instr_argument(pair, uint32_t(width)));
    }
    const ExactClassResult r = check_class_exact(values, uint32_t(width));
    // Indexed by the numeric verdict value, so this order must match the order of the verdict
    // enum.
    static const char* const VERDICTS[] = {"equal", "differ", "inexact", "overflow"};
    nb::dict out;
    out["verdict"] = VERDICTS[size_t(r.verdict)];
    out["order"] = r.order;
    nb::list differing;
    for (size_t j : r.differing) differing.append(j);
    out["differing"] = differing;
    // gate is None when every gate had exact entries.
    out["gate"] = r.gate ? nb::object(nb::str(r.gate->str().c_str())) : nb::none();
    return out;
}

}  // namespace

void register_exact_module() {
    // steal takes over the new reference returned by PyModule_New.
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("tandrel._exact"));
    m.doc() = "Exact equivalence checks of classes of circuits.";
    m.def("check_class", &check_class, nb::arg("circuits"), nb::arg("width"), CHECK_CLASS_DOC);
    // The entry in sys.modules lets `import tandrel._exact` find the module even though it is not
    // an attribute of the compiled module.
    nb::module_::import_("sys").attr("modules")["tandrel._exact"] = m;
}

}  // namespace tandrel::py
