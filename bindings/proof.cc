// Python class Proof: an exported proof DAG, as a list of (identity, dependency) entries.
#include "identity/proof.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "classes.h"
#include "conventions.h"

namespace tandrel::py {

namespace {
using PyProof = Obj<Proof>;
using RawEntry = std::tuple<Obj<IdentityCirc>, std::optional<std::tuple<size_t, size_t>>>;
// Set by declare_proof and dereferenced without a check by define_proof, so declare_proof must run
// first.
nb::class_<PyProof>* cls = nullptr;

// Rebuilds a Proof from Python entries, keeping their order so the indices inside each dependency
// still point at the same entries. Each identity is copied out of its wrapper, and a dependency
// tuple becomes a pair. A None dependency stays an empty optional, which is what marks an
// assumption.
Proof from_raw(const std::vector<RawEntry>& data) {
    Proof proof;
    proof.entries.reserve(data.size());
    for (const auto& [id, from] : data) {
        std::optional<std::pair<size_t, size_t>> deps;
        if (from) deps.emplace(std::get<0>(*from), std::get<1>(*from));
        proof.entries.emplace_back(*Read(id), deps);
    }
    return proof;
}

// Inverse of from_raw: each entry's identity is wrapped as a new Python object, and an empty
// dependency becomes None.
std::vector<RawEntry> to_raw(const Proof& proof) {
    std::vector<RawEntry> out;
    out.reserve(proof.entries.size());
    for (const auto& [id, from] : proof.entries) {
        std::optional<std::tuple<size_t, size_t>> deps;
        if (from) deps.emplace(from->first, from->second);
        out.emplace_back(Obj<IdentityCirc>(id), deps);
    }
    return out;
}
}  // namespace

void declare_proof(nb::module_& m) {
    cls = new nb::class_<PyProof>(m, "Proof",
                                  "Proof(data)\n--\n\nExported proof DAG.\n\n"
                                  "Each entry stores:\n"
                                  "- an identity circuit,\n"
                                  "- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.");
}

void define_proof() {
    auto& c = *cls;
    c.def(
        "__init__", [](PyProof* self, const std::vector<RawEntry>& data) { new (self) PyProof(from_raw(data)); },
        nb::arg("data"), "Creates a proof from raw `(identity, dependency)` entries.");
    c.def_prop_ro(
        "raw", [](const PyProof& p) { return to_raw(*Read(p)); }, "Returns raw proof entries.");
    // The repr is only the entry count; for example, a proof of three entries shows as 3.
    c.def("__repr__", [](const PyProof& p) { return std::to_string(Read(p)->entries.size()); });
    def_str<Proof>(c);
    def_equality<Proof>(c);
    def_ordering<Proof>(c);
    finish_class(c, {.equality = true});
}

}  // namespace tandrel::py
