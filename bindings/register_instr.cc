// Python classes Argument and Instruction, register-level instructions, and the argument binding behind
// calling a Gate.
#include "circuit/register_instr.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <vector>

#include "classes.h"
#include "conventions.h"

namespace tandrel::py {

using PyArgument = Obj<Argument>;

/// Register arguments as Python gives them to the constructor of `Instruction`: any sequence except `str` whose
/// elements are `Argument` objects or (str, int) tuples.
struct ArgumentSpecs {
    std::vector<Argument> values;
};

/// Register arguments as the setters of `Instruction` take them: any sequence except `str` of `Argument` objects.
struct ArgumentObjects {
    std::vector<Argument> values;
};

/// The value of an `Argument` object; false for any other object.
inline bool argument_object(nb::handle item, Argument& out) {
    const PyArgument* arg = nullptr;
    if (!nb::isinstance<PyArgument>(item) || !nb::try_cast<const PyArgument*>(item, arg, false) || !arg)
        return false;
    out = *Read(*arg);
    return true;
}

/// The argument a 2-tuple (str, int) stands for; false for any other object. An index that is negative or
/// beyond the native word raises OverflowError.
inline bool argument_tuple(nb::handle item, Argument& out) {
    PyObject* t = item.ptr();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(t, 0))) return false;
    Py_ssize_t size = 0;
    const char* regid = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(t, 0), &size);
    if (!regid) {
        PyErr_Clear();  // text that has no UTF-8 form (a lone surrogate) is not a register name
        return false;
    }
    size_t index;
    if (!int_from_python<size_t>(PyTuple_GET_ITEM(t, 1), index)) return false;
    out = Argument{std::string(regid, static_cast<size_t>(size)), index};
    return true;
}

/// Reads every element of a sequence (not a str) as an `Argument` object, or also as a (str, int) tuple when
/// `tuples` is set; false at the first element that is neither.
inline bool read_arguments(nb::handle src, bool tuples, std::vector<Argument>& out) {
    PyObject* seq = src.ptr();
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) return false;
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw nb::python_error();
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(seq, i));
        if (!item.is_valid()) throw nb::python_error();
        Argument a;
        if (!argument_object(item, a) && !(tuples && argument_tuple(item, a))) return false;
        out.push_back(std::move(a));
    }
    return true;
}

}  // namespace tandrel::py

namespace nanobind::detail {

template <>
struct type_caster<tandrel::py::ArgumentSpecs> {
    NB_TYPE_CASTER(tandrel::py::ArgumentSpecs,
                   const_name("collections.abc.Sequence[") + make_caster<tandrel::py::PyArgument>::Name +
                       const_name(" | tuple[str, int]]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept(false) {
        return tandrel::py::read_arguments(src, true, value.values);
    }
};

template <>
struct type_caster<tandrel::py::ArgumentObjects> {
    NB_TYPE_CASTER(tandrel::py::ArgumentObjects,
                   const_name("collections.abc.Sequence[") + make_caster<tandrel::py::PyArgument>::Name +
                       const_name("]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept(false) {
        return tandrel::py::read_arguments(src, false, value.values);
    }
};

}  // namespace nanobind::detail

namespace tandrel::py {

namespace {
using PyInstruction = Obj<Instruction>;
using PyGate = Obj<Gate16>;
using PyInstr = Obj<Instr32>;
nb::class_<PyArgument>* argument_cls = nullptr;
nb::class_<PyInstruction>* instruction_cls = nullptr;

/// New `Argument` objects holding copies of the arguments.
std::vector<PyArgument> arguments_to_python(const std::vector<Argument>& args) {
    return {args.begin(), args.end()};
}

/// The positional arguments as qubit indices, if every one is an integer in 0 .. 255.
bool read_qubits(nb::args args, std::vector<uint8_t>& out) {
    for (nb::handle item : args) {
        uint8_t q;
        try {
            if (!int_from_python<uint8_t>(item.ptr(), q)) return false;
        } catch (const std::overflow_error&) {
            return false;
        } catch (const nb::python_error&) {
            return false;
        }
        out.push_back(q);
    }
    return true;
}
/// What both classes share: equality and hash of the value, `repr` its debug form, `str` its display form.
template <class T, class C>
void def_value_protocol(C& cls) {
    def_equality<T>(cls);
    cls.def("__hash__", [](const Obj<T>& v) { return reduce_hash(Read(v)->hash_value()); });
    cls.def("__repr__", [](const Obj<T>& v) { return Read(v)->debug(); });
    def_str<T>(cls);
    finish_class(cls, {.equality = true, .hashable = true});
}
}  // namespace

nb::object call_gate(Gate16 gate, nb::args args) {
    if (std::vector<uint8_t> qubits; read_qubits(args, qubits)) return nb::cast(PyInstr(bind_qubits(gate, qubits)));
    if (std::vector<Argument> arguments; read_arguments(args, false, arguments))
        return nb::cast(PyInstruction(bind_arguments(gate, arguments)));
    throw nb::type_error("Gate.__call__(): the arguments must be all integers in 0 .. 255 or all Argument objects");
}

void declare_argument(nb::module_& m) {
    argument_cls = new nb::class_<PyArgument>(
        m, "Argument",
        "Argument(regid, index)\n--\n\nA named register argument (e.g., `q[0]`, `c[2]`) used by high-level "
        "instructions.");
}

void define_argument() {
    auto& c = *argument_cls;
    c.def(
        "__init__",
        [](PyArgument* self, std::string regid, Usize index) {
            new (self) PyArgument(Argument{std::move(regid), index});
        },
        nb::arg("regid"), nb::arg("index"), "Creates a register argument like `(\"q\", 0)`.");
    def_field(
        c, "regid", [](const PyArgument& a) { return Read(a)->regid; },
        [](PyArgument& a, std::string regid) { Write(a)->regid = std::move(regid); });
    def_field(
        c, "index", [](const PyArgument& a) { return Usize{Read(a)->index}; },
        [](PyArgument& a, Usize index) { Write(a)->index = index; });
    def_value_protocol<Argument>(c);
}

void declare_instruction(nb::module_& m) {
    instruction_cls = new nb::class_<PyInstruction>(
        m, "Instruction",
        "Instruction(gate, qargs, cargs=...)\n--\n\nA high-level instruction with gate + explicit quantum/classical "
        "register arguments.");
}

void define_instruction() {
    auto& c = *instruction_cls;
    c.def(
        "__init__",
        [](PyInstruction* self, const PyGate& gate, ArgumentSpecs qargs, ArgumentSpecs cargs) {
            new (self) PyInstruction(Instruction{*Read(gate), std::move(qargs.values), std::move(cargs.values)});
        },
        nb::arg("gate"), nb::arg("qargs"), nb::arg("cargs").sig("...") = nb::tuple(),
        "Creates a high-level instruction with explicit quantum/classical arguments.");
    def_field(
        c, "gate", [](const PyInstruction& i) { return PyGate(Read(i)->gate); },
        [](PyInstruction& i, const PyGate& gate) {
            const Gate16 g = *Read(gate);
            Write(i)->gate = g;
        });
    def_field(
        c, "qargs", [](const PyInstruction& i) { return arguments_to_python(Read(i)->qargs); },
        [](PyInstruction& i, ArgumentObjects qargs) { Write(i)->qargs = std::move(qargs.values); });
    def_field(
        c, "cargs", [](const PyInstruction& i) { return arguments_to_python(Read(i)->cargs); },
        [](PyInstruction& i, ArgumentObjects cargs) { Write(i)->cargs = std::move(cargs.values); });
    def_value_protocol<Instruction>(c);
}

}  // namespace tandrel::py
