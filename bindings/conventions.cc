#include "conventions.h"

#include <nanobind/stl/string.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/panic.h"

namespace tandrel::py {

using namespace nb::literals;

namespace {

PyObject* panic_exception = nullptr;

constexpr const char* PANIC_DOC =
    "The exception raised when an internal failure of the module occurs.\n\n"
    "Like SystemExit it derives from BaseException, so that it normally propagates all the way up and ends the "
    "interpreter.";

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// ---- text signatures ------------------------------------------------------------------------------------------

getattrofunc original_func_getattro = nullptr;
getattrofunc original_method_getattro = nullptr;
getattrofunc original_bound_getattro = nullptr;

/// The single overload's (signature, doc, defaults) triple, or null when the function has several.
PyObject* single_overload(PyObject* func, getattrofunc getattro) {
    PyObject* name = PyUnicode_FromString("__nb_signature__");
    PyObject* sigs = getattro(func, name);
    Py_DECREF(name);
    if (!sigs) return nullptr;
    PyObject* one = nullptr;
    if (PyTuple_Check(sigs) && PyTuple_GET_SIZE(sigs) == 1) {
        one = PyTuple_GET_ITEM(sigs, 0);
        Py_INCREF(one);
    }
    Py_DECREF(sigs);
    return one;
}

/// Splits the parameter list of a rendered "def name(a: T, b: U = \0) -> R" at top-level commas.
std::vector<std::string> split_params(std::string_view sig) {
    std::vector<std::string> out;
    size_t open = sig.find('(');
    if (open == std::string_view::npos) return out;
    int depth = 0;
    std::string cur;
    for (size_t i = open + 1; i < sig.size(); ++i) {
        char c = sig[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string strip(std::string_view s) {
    size_t a = s.find_first_not_of(' ');
    size_t b = s.find_last_not_of(' ');
    if (a == std::string_view::npos) return "";
    return std::string(s.substr(a, b - a + 1));
}

/// The object `make` returns as a new reference, or null with the Python error set if it throws. For code the
/// interpreter calls directly (attribute lookups), through which no C++ exception may propagate.
template <class F>
PyObject* new_reference(F&& make) {
    try {
        return nb::object(make()).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

/// One entry of a rendered parameter list: a parameter name ("self", "index"), or one of the markers "/" and
/// "*", or "*args" / "**kwargs"; with its default when it has one.
struct ParamToken {
    std::string name;
    /// The default as the text signature shows it (empty when there is none).
    std::string default_text;
    /// The default value itself, borrowed from the overload's defaults tuple (null when there is none, or when
    /// nanobind rendered a literal instead).
    PyObject* default_value = nullptr;
    bool has_default = false;
};

/// The parameters of nanobind's rendered "def name(a: T, b: U = \0) -> R" with their defaults.
bool parse_params(PyObject* overload, std::vector<ParamToken>& out) {
    const char* sig = PyUnicode_AsUTF8(PyTuple_GET_ITEM(overload, 0));
    if (!sig) return false;
    PyObject* defaults = PyTuple_GET_ITEM(overload, 2);
    for (const std::string& raw : split_params(sig)) {
        std::string p = strip(raw);
        if (p.empty()) continue;
        size_t colon = p.find(':');
        size_t eq = p.find(" = ");
        ParamToken t;
        t.name = strip(p.substr(0, std::min(colon, eq)));
        if (eq != std::string::npos) {
            t.has_default = true;
            std::string d = strip(p.substr(eq + 3));
            if (d.size() > 1 && d[0] == '\\' && PyTuple_Check(defaults)) {
                // "\N" is the N-th entry of the defaults tuple; "\=N" an entry that nanobind shows as text.
                const bool as_text = d[1] == '=';
                const Py_ssize_t k = std::stol(d.substr(as_text ? 2 : 1));
                PyObject* value = k < PyTuple_GET_SIZE(defaults) ? PyTuple_GET_ITEM(defaults, k) : nullptr;
                PyObject* r = !value ? nullptr : as_text ? PyObject_Str(value) : PyObject_Repr(value);
                if (r) {
                    t.default_text = PyUnicode_AsUTF8(r);
                    Py_DECREF(r);
                } else {
                    PyErr_Clear();
                    t.default_text = "...";
                }
                if (!as_text) t.default_value = value;
            } else {
                t.default_text = d;
            }
        }
        out.push_back(std::move(t));
    }
    return true;
}

/// "($self, index, value=None)" from nanobind's rendered signature and its defaults tuple.
PyObject* text_signature(PyObject* overload) {
    std::vector<ParamToken> params;
    if (!parse_params(overload, params)) return nullptr;
    std::string out = "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += i == 0 && params[i].name == "self" ? "$self" : params[i].name;
        if (params[i].has_default) out += '=' + params[i].default_text;
    }
    out += ')';
    return PyUnicode_FromString(out.c_str());
}

/// An inspect.Signature of a function with one overload, for inspect.signature: CPython only reads text
/// signatures of its own function and method-descriptor types, so nanobind's static functions need this.
/// `self` (of an instance method) is positional-only, as in the text signature's "$self".
PyObject* signature_object(PyObject* overload) {
    std::vector<ParamToken> params;
    if (!parse_params(overload, params)) return nullptr;
    return new_reference([&] {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::list made;
        nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        for (size_t i = 0; i < params.size(); ++i) {
            const ParamToken& t = params[i];
            if (t.name == "/") {
                // Everything before the marker is positional-only.
                nb::list redone;
                for (nb::handle p : made) redone.append(p.attr("replace")("kind"_a = parameter.attr("POSITIONAL_ONLY")));
                made = redone;
                continue;
            }
            if (t.name == "*") {
                kind = parameter.attr("KEYWORD_ONLY");
                continue;
            }
            std::string name = t.name;
            nb::object this_kind = kind;
            if (name.starts_with("**")) {
                name = name.substr(2);
                this_kind = parameter.attr("VAR_KEYWORD");
            } else if (name.starts_with("*")) {
                name = name.substr(1);
                this_kind = parameter.attr("VAR_POSITIONAL");
                kind = parameter.attr("KEYWORD_ONLY");
            } else if (i == 0 && name == "self") {
                this_kind = parameter.attr("POSITIONAL_ONLY");
            }
            if (t.has_default && t.default_value)
                made.append(parameter(nb::str(name.c_str()), this_kind, "default"_a = nb::handle(t.default_value)));
            else
                made.append(parameter(nb::str(name.c_str()), this_kind));
        }
        return inspect.attr("Signature")(made);
    });
}

/// `__doc__`, `__text_signature__` and (when `with_signature`) `__signature__` of a bound function, read
/// through the given original getattro.
PyObject* signature_attr(PyObject* func, PyObject* name, getattrofunc getattro, bool with_signature, bool* handled) {
    const char* n = PyUnicode_AsUTF8(name);
    *handled = false;
    if (!n) return nullptr;
    const bool doc = std::strcmp(n, "__doc__") == 0;
    const bool text_sig = std::strcmp(n, "__text_signature__") == 0;
    const bool sig_object = with_signature && std::strcmp(n, "__signature__") == 0;
    if (!doc && !text_sig && !sig_object) return nullptr;
    *handled = true;
    PyObject* one = single_overload(func, getattro);
    if (!one) {
        if (PyErr_Occurred()) return nullptr;
        if (text_sig) Py_RETURN_NONE;
        *handled = false;  // several overloads: nanobind's own rendering lists them all
        return nullptr;
    }
    PyObject* result;
    if (doc) {
        result = PyTuple_GET_ITEM(one, 1);
        Py_INCREF(result);
    } else if (text_sig) {
        result = text_signature(one);
    } else {
        result = signature_object(one);
    }
    Py_DECREF(one);
    return result;
}

PyObject* func_getattro(PyObject* self, PyObject* name) {
    bool handled;
    PyObject* r = signature_attr(self, name, original_func_getattro, /*with_signature=*/true, &handled);
    return handled ? r : original_func_getattro(self, name);
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
    // Method descriptors need no `__signature__`: inspect reads their text signature.
    bool handled;
    PyObject* r = signature_attr(self, name, original_method_getattro, /*with_signature=*/false, &handled);
    return handled ? r : original_method_getattro(self, name);
}

/// A bound method's signature: its function's, without the first parameter (`self`).
PyObject* bound_signature(PyObject* func) {
    return new_reference([&] {
        nb::object sig = nb::module_::import_("inspect").attr("signature")(nb::handle(func));
        PyObject* values = PySequence_List(sig.attr("parameters").attr("values")().ptr());
        if (!values) throw nb::python_error();
        nb::list params = nb::steal<nb::list>(values);
        nb::list rest;
        for (size_t i = 1; i < params.size(); ++i) rest.append(params[i]);
        return sig.attr("replace")("parameters"_a = rest);
    });
}

PyObject* bound_getattro(PyObject* self, PyObject* name) {
    const char* n = PyUnicode_AsUTF8(name);
    const bool docs = n && (std::strcmp(n, "__doc__") == 0 || std::strcmp(n, "__text_signature__") == 0);
    const bool sig = n && std::strcmp(n, "__signature__") == 0;
    if (docs || sig) {
        PyObject* func = PyObject_GetAttrString(self, "__func__");
        if (!func) return nullptr;
        PyObject* r = sig ? bound_signature(func) : PyObject_GetAttr(func, name);
        Py_DECREF(func);
        return r;
    }
    return original_bound_getattro(self, name);
}

}  // namespace

void finish_class(nb::handle cls, const ClassRules& rules) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    tp->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    if (!rules.constructible) {
        // Construction goes through the metaclass's vectorcall unless it is cleared; then CPython's type_call
        // reaches tp_new.
        tp->tp_new = refuse_new;
        tp->tp_vectorcall = nullptr;
    }
    if (rules.equality && !rules.hashable) nb::setattr(cls, "__hash__", nb::none());
    nb::setattr(cls, "__module__", nb::str("builtins"));
    PyType_Modified(tp);
}

void forbid_delete(nb::handle cls, const char* name) {
    static nb::handle refuse = nb::cpp_function([](nb::handle) -> void {
                                   throw nb::attribute_error("can't delete attribute");
                               }).release();
    nb::object property = cls.attr("__dict__")[name];
    nb::setattr(cls, name, property.attr("deleter")(refuse));
}

std::string path_argument(nb::handle filepath) {
    PyObject* p = PyOS_FSPath(filepath.ptr());
    if (!p) throw nb::python_error();
    nb::object path = nb::steal(p);
    if (!PyUnicode_Check(path.ptr())) throw nb::type_error("filepath must be a str or an os.PathLike of str");
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
    nb::object owner = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), size_t(PyBytes_GET_SIZE(encoded)));
}

void register_exceptions() {
    if (!panic_exception) {
        panic_exception = PyErr_NewExceptionWithDoc("tandrel.PanicException", PANIC_DOC, PyExc_BaseException, nullptr);
        if (!panic_exception) throw nb::python_error();
        nb::module_ runtime = nb::steal<nb::module_>(PyModule_New("tandrel._runtime"));
        nb::setattr(runtime, "__doc__", nb::str("Runtime objects of the extension module that are not classes."));
        nb::setattr(runtime, "PanicException", nb::handle(panic_exception));
        nb::module_::import_("sys").attr("modules")["tandrel._runtime"] = runtime;
    }
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const Panic& e) {
            PyErr_SetString(panic_exception, e.what());
        } catch (const CantDeleteItem&) {
            PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
        } catch (const FileError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const FormatError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const InvalidValue& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
}

void throw_named_overflow(const char* message, const char* name) {
    nb::object exc = nb::handle(PyExc_OverflowError)(message);
    exc.attr("add_note")("argument '" + std::string(name) + "'");
    PyErr_SetObject(PyExc_OverflowError, exc.ptr());
    throw nb::python_error();
}

void set_panic_error(const std::exception& failure) { PyErr_SetString(panic_exception, failure.what()); }

void install_text_signatures(nb::handle any_method, nb::handle any_function) {
    if (original_method_getattro) return;
    auto patch = [](PyTypeObject* tp, getattrofunc& original, getattrofunc replacement) {
        original = tp->tp_getattro;
        tp->tp_getattro = replacement;
        PyType_Modified(tp);
    };
    patch(Py_TYPE(any_method.ptr()), original_method_getattro, method_getattro);
    patch(Py_TYPE(any_function.ptr()), original_func_getattro, func_getattro);
    // Binding a method to any object yields the bound-method type.
    nb::object bound = nb::steal(Py_TYPE(any_method.ptr())->tp_descr_get(any_method.ptr(), Py_None, nullptr));
    if (!bound.is_valid()) throw nb::python_error();
    patch(Py_TYPE(bound.ptr()), original_bound_getattro, bound_getattro);
}

}  // namespace tandrel::py
