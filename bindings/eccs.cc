// Python classes ECC and ECCs: finished equivalence classes and their collections, with the Quartz export.
#include "search/eccs.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <tuple>
#include <vector>

#include "classes.h"
#include "conventions.h"
#include "instr_list.h"
#include "identity/class_identities.h"
#include "persist/postcard.h"
#include "persist/quartz_json.h"
#include "persist/tket_json.h"
#include "permut32_caster.h"

namespace tandrel::py {

namespace {
using PyECC = Obj<ECC>;
using PyECCs = Obj<ECCs>;
// Set by declare_ecc and declare_eccs, then used by define_ecc and define_eccs, so each declare
// must run before its define; module.cc runs all the declares before any define.
nb::class_<PyECC>* ecc_cls = nullptr;
nb::class_<PyECCs>* eccs_cls = nullptr;

// Converts each circuit with instrs_to_python in turn, so the result holds one Python list per
// circuit, in the same order as the input.
std::vector<std::vector<Obj<Instr32>>> to_python(const std::vector<std::vector<Instr32>>& circuits) {
    std::vector<std::vector<Obj<Instr32>>> out;
    out.reserve(circuits.size());
    for (const auto& c : circuits) out.push_back(instrs_to_python(c));
    return out;
}

// Builds one PyECC from each ECC with emplace_back, in the collection's order; an empty vector
// gives an empty list.
std::vector<PyECC> copies(const std::vector<ECC>& eccs) {
    std::vector<PyECC> out;
    out.reserve(eccs.size());
    for (const ECC& e : eccs) out.emplace_back(e);
    return out;
}

/// A sequence argument: any sequence but a str (a str of instruction names is a mistake, not a list).
nb::sequence sequence_argument(nb::handle obj, const char* what) {
    // The str test comes first because a str also passes PySequence_Check; `what` names the
    // argument in the TypeError, for example "class 3 member must be a sequence".
    if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
        throw nb::type_error((std::string(what) + " must be a sequence").c_str());
    // The result takes its own reference to the caller's object, so the caller's handle keeps its
    // meaning.
    return nb::borrow<nb::sequence>(obj);
}

/// The `swaps` keyword of the exports: "gate", "cx" or "omit".
SwapMode swaps_argument(const std::string& name) {
    // swap_mode_from_name returns an empty optional for any other name, and that name is quoted
    // back in the ValueError.
    if (auto mode = swap_mode_from_name(name)) return *mode;
    throw nb::value_error(("swaps must be \"gate\", \"cx\" or \"omit\", got \"" + name + "\"").c_str());
}
}  // namespace

// Only creates the Python class object here; its methods are attached later by define_ecc, once
// every class of the module has been declared.
void declare_ecc(nb::module_& m) { ecc_cls = new nb::class_<PyECC>(m, "ECC", "One equivalence class of circuits."); }

void declare_eccs(nb::module_& m) {
    eccs_cls = new nb::class_<PyECCs>(m, "ECCs", "Collection of equivalence classes for a fixed number of qubits.");
}

void define_ecc() {
    auto& c = *ecc_cls;
    c.def(
        "circuits", [](const PyECC& e) { return to_python(Read(e)->circuits()); },
        "Returns all circuits in this class with swap instructions materialized.");
    c.def(
        "members",
        [](const PyECC& e) {
            std::vector<std::pair<std::vector<Obj<Instr32>>, Permut32>> out;
            // Each member's instructions become a list of Instr objects, and its permutation is
            // passed through the Permut32 caster included above.
            for (const EccMember& m : Read(e)->members) out.emplace_back(instrs_to_python(m.instrs), m.perm);
            return out;
        },
        "Returns the members as (instructions, permutation) pairs: apply the instructions, then relabel the qubits "
        "by the permutation.");
    def_equality<ECC>(c);
    def_str<ECC>(c);
    // No __init__ is bound, and finish_class is told so; ECC objects come from ECCs methods such
    // as to_list and check.
    finish_class(c, {.equality = true, .constructible = false});
}

void define_eccs() {
    auto& c = *eccs_cls;
    c.def("__len__", [](const PyECCs& e) { return Read(e)->len(); });
    c.def_prop_ro("nqubits", [](const PyECCs& e) { return Read(e)->nqubits; });
    // Only the failing classes are returned, so an empty list means every class passed the
    // randomized checks.
    c.def("check", [](const PyECCs& e) { return copies(Read(e)->check()); },
          "Returns classes that fail randomized equivalence checks.");
    c.def("to_list", [](const PyECCs& e) { return copies(Read(e)->eccs); }, "Returns all classes as a Python list.");
    // The filtered classes come back wrapped in a new ECCs object rather than as a change to this
    // one's Python handle.
    c.def("filter_single", [](const PyECCs& e) { return PyECCs(Read(e)->filter_single()); },
          "Removes classes with only one circuit.");
    c.def(
        "to_identity_circuits",
        [](const PyECCs& e) {
            std::vector<std::tuple<Obj<IdentityCirc>, Obj<Circ>, Obj<Circ>>> out;
            // Each (identity, first_inv, other) triple is moved into a Python tuple in that order.
            for (auto& [identity, first_inv, other] : to_identity_circuits(*Read(e)))
                out.emplace_back(std::move(identity), std::move(first_inv), std::move(other));
            return out;
        },
        "Converts classes into canonical identities plus witness circuit pairs.");
    c.def(
        "dump_quartz",
        [](const PyECCs& e, const PathLike& filepath, const std::string& swaps,
           const std::optional<std::vector<double>>& params) {
            // The swaps name and the params count are validated before dump_quartz is called, so a
            // bad argument raises before any export starts.
            const SwapMode mode = swaps_argument(swaps);
            std::optional<ParamTable> table;
            if (params) {
                // More than MAX_PARAMS values is rejected with both the limit and the count given
                // in the message.
                if (params->size() > MAX_PARAMS)
                    throw nb::value_error(("params holds at most " + std::to_string(MAX_PARAMS) + " values, got " +
                                           std::to_string(params->size()))
                                              .c_str());
                // The table's count is the number of values given, so the number of inputs written
                // is exactly the length of `params`.
                table = ParamTable{params->size(), *params};
            }
            // When `params` is None a null table is passed, and dump_quartz picks the default
            // inputs described in the docstring.
            dump_quartz(*Read(e), path_argument(filepath), mode, table ? &*table : nullptr);
        },
        nb::arg("filepath"), nb::kw_only(), nb::arg("swaps") = "gate", nb::arg("params") = nb::none(),
        "Exports ECCs to Quartz JSON format.\n\nWith symbolic rotations the first element is the parameter "
        "table: `params` gives the values of the input parameters the classes were found at (their number is the "
        "number of inputs); by default the inputs up to the largest one a class reads, at reference values.");
    c.def(
        "dump_tket",
        [](const PyECCs& e, const PathLike& filepath, const std::string& swaps) {
            // Same swaps validation as dump_quartz, but this export's default is "cx" rather than
            // "gate".
            const SwapMode mode = swaps_argument(swaps);
            dump_tket(*Read(e), path_argument(filepath), mode);
        },
        nb::arg("filepath"), nb::kw_only(), nb::arg("swaps") = "cx",
        "Exports ECCs in the ECC-set layout that TKET's rewriter reads.");
    c.def(
        "dump_postcard",
        [](const PyECCs& e, const PathLike& filepath) { dump_postcard(*Read(e), path_argument(filepath)); },
        nb::arg("filepath"), "Saves the classes to a file in the compact binary format.");
    // A static method, since the collection it returns is read from the file rather than from an
    // existing object.
    c.def_static(
        "from_postcard", [](const PathLike& filepath) { return PyECCs(eccs_from_postcard(path_argument(filepath))); },
        nb::arg("filepath"), "Loads the classes from a file in the compact binary format.");
    c.def_static(
        "from_members",
        [](nb::handle classes, Usize nqubits) {
            // The qubit count is checked before any class is read, so a bad nqubits fails before
            // any element is examined.
            if (nqubits.v < 1 || nqubits.v > Permut32::MAX_LEN) throw nb::value_error("nqubits must be between 1 and 8");
            ECCs out;
            out.nqubits = nqubits.v;
            // Converted item by item (not through nested container casters, which may not throw), so that every
            // bad element is an exception that names its class.
            size_t n = 0;
            // n counts classes from 0, and `where` prefixes every message below, for example
            // "class 2 member" or "class 2: permutation ...".
            for (nb::handle cls : sequence_argument(classes, "classes")) {
                const std::string where = "class " + std::to_string(n++);
                // The class is appended before its members are checked; if any check throws, the
                // whole `out` is abandoned with the exception, so no partial collection is
                // returned.
                ECC& e = out.eccs.emplace_back();
                for (nb::handle member : sequence_argument(cls, where.c_str())) {
                    nb::sequence pair = sequence_argument(member, (where + " member").c_str());
                    // A member must have exactly two elements: the instructions, then the
                    // permutation.
                    if (nb::len(pair) != 2)
                        throw nb::type_error((where + ": a member must be an (instructions, permutation) pair").c_str());
                    EccMember& m = e.members.emplace_back();
                    for (nb::handle i : sequence_argument(pair[0], (where + " instructions").c_str())) {
                        Obj<Instr32>* instr = nullptr;
                        // A failed cast and a null pointer both raise the same TypeError that
                        // names the class.
                        if (!nb::try_cast(i, instr) || instr == nullptr)
                            throw nb::type_error((where + ": instructions must be Instr objects").c_str());
                        m.instrs.push_back(*Read(*instr));
                    }
                    m.perm = nb::cast<Permut32>(pair[1]);
                    // The permutation must act on exactly nqubits qubits; for example, with
                    // nqubits 3 a permutation of length 2 is rejected.
                    if (m.perm.len() != nqubits.v)
                        throw nb::value_error((where + ": permutation " + m.perm.str() + " is not on " +
                                               std::to_string(nqubits.v) + " qubits").c_str());
                    // Instructions with no qubit arguments are skipped by the guard; otherwise the
                    // largest qubit must be below nqubits, so with nqubits 2 an instruction on
                    // qubit 2 fails.
                    for (const Instr32& i : m.instrs)
                        if (i.qargs.len() > 0 && i.largest_qubit() >= nqubits.v)
                            throw nb::value_error((where + ": instruction " + i.str() + " is beyond " +
                                                   std::to_string(nqubits.v) + " qubits").c_str());
                }
                // A class with no members is rejected, while an empty `classes` sequence gives a
                // valid collection with zero classes.
                if (e.members.empty()) throw nb::value_error((where + " has no members").c_str());
            }
            return PyECCs(std::move(out));
        },
        nb::arg("classes"), nb::arg("nqubits"),
        "Builds a collection from classes given as lists of (instructions, permutation) members, kept in the "
        "order given.");
    c.def(
        "export_counts",
        [](const PyECCs& e, const std::string& swaps) {
            const ExportCounts counts = export_counts(*Read(e), swaps_argument(swaps));
            // Only the classes and circuits counts are returned to Python, as a pair.
            return std::make_pair(counts.classes, counts.circuits);
        },
        nb::arg("swaps") = "gate", "Returns the (classes, circuits) that an export with these swaps writes.");
    c.def(
        "tket_export_counts",
        [](const PyECCs& e, const std::string& swaps) {
            const TketExportCounts counts = tket_export_counts(*Read(e), swaps_argument(swaps));
            // The four counts keep the order given in the docstring: classes, circuits,
            // disconnected, dropped.
            return std::make_tuple(counts.classes, counts.circuits, counts.disconnected, counts.dropped);
        },
        nb::arg("swaps") = "cx",
        "Returns the (classes, circuits, disconnected circuits left out, classes dropped) of `dump_tket` with "
        "these swaps.");
    def_equality<ECCs>(c);
    def_str<ECCs>(c);
    // As with ECC, no __init__ is bound; collections come from from_members, from_postcard or
    // other methods that return an ECCs.
    finish_class(c, {.equality = true, .constructible = false});
}

}  // namespace tandrel::py
