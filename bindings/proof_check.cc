// tandrel._proofs: reading and checking a proofs file against the rules of a rule set and, optionally, the rules
// of the full class set the proofs must cover. A private module placed in sys.modules at initialisation.
#include "proof_check.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "classes.h"
#include "conventions.h"
#include "core/panic.h"
#include "identity/proof_check.h"
#include "persist/proof_text.h"

namespace nb = nanobind;

namespace tandrel::py {

namespace {

constexpr const char* CHECK_PROOF_FILE_DOC =
    "Checks every proof of a proofs file.\n\n"
    "`rules` are circuits that are identities by the rule set's classes (each a circuit's inverse followed by "
    "another circuit of its class); their canonical forms are the identities a proof may assume. `targets` are "
    "(name, circuit) pairs, the identities that must be covered: each is a rule or entry 0 of a proof that holds. "
    "Returns a dict: `proofs` and `entries` (counts), `problems` (lines naming a proof and an entry), `uncovered` "
    "(the names of targets that are neither) and `steps` (distinct steps decided). Raises OSError or ValueError "
    "(\"Failed to read proofs ...\") for a file that cannot be read as proofs.";

// Lowercase hex without a prefix; for example, 255 gives ff. Seventeen bytes hold the 16 digits of
// any 64-bit value plus the terminator.
std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

/// The canonical identity of a circuit, without the randomized check; nothing when it has none.
std::optional<IdentityCirc> canonical(const Circ& c) {
    // A circuit with no canonical identity makes rotation_canonical or wrap raise Panic, which
    // becomes nullopt here. QuietPanics is held for the whole attempt.
    QuietPanics quiet;
    try {
        return IdentityCirc::wrap(c.rotation_canonical());
    } catch (const Panic&) {
        return std::nullopt;
    }
}

// A duplicate identity leaves the existing entry as it is. The stored value is the identity's
// hash, so later lookups can pass it in.
void insert(IdentitySet& set, const IdentityCirc& id) { set.try_emplace(id, id.hash_value()); }

nb::dict check_proof_file(const PathLike& path, const std::vector<Obj<Circ>>& rules,
                          const std::vector<std::tuple<std::string, Obj<Circ>>>& targets) {
    // The identities proofs may assume. A rule with no canonical form is dropped without a problem
    // being reported.
    IdentitySet given;
    for (const auto& r : rules)
        if (auto id = canonical(*Read(r))) insert(given, *id);
    const std::vector<ProofBlock> blocks = read_proof_file(path_argument(path));

    // One StepChecker serves every block, so `steps` counts distinct steps across the whole file.
    StepChecker steps;
    IdentitySet proved;
    nb::list problems;
    size_t entries = 0;
    for (const ProofBlock& b : blocks) {
        // Pending signals are checked once per block, so Ctrl-C stops a long file between proofs
        // with the handler's exception.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        entries += b.proof.entries.size();
        const std::vector<std::string> found = check_proof(b.proof, given, steps);
        // The prefix of each problem line, for example "proof of class ff, member 2: ".
        const std::string name = "proof of class " + hex(b.cls) + ", member " + std::to_string(b.member) + ": ";
        for (const std::string& p : found) problems.append(name + p);
        // Only a proof with no problems counts toward coverage. Its entry 0 is stored both as
        // written and in canonical form, so a target matches either reading.
        if (found.empty()) {
            const IdentityCirc& target = b.proof.entries.front().first;
            insert(proved, target);
            if (auto c = canonical(target.inner())) insert(proved, *c);
        }
    }
    // A name may come with several readings of its circuit: it is covered when one of them is.
    std::vector<std::pair<std::string, bool>> names;
    // Maps each name to its slot in `names`. Repeated names share one slot, and `uncovered` lists
    // names in the order they first appear.
    std::unordered_map<std::string, size_t> position;
    for (const auto& [name, circ] : targets) {
        const auto [it, fresh] = position.try_emplace(name, names.size());
        if (fresh) names.emplace_back(name, false);
        bool& covered = names[it->second].second;
        // Once one reading of a name is covered, its other readings are skipped.
        if (covered) continue;
        if (const std::optional<IdentityCirc> id = canonical(*Read(circ))) {
            const uint64_t h = id->hash_value();
            // An empty circuit with the identity permutation holds trivially. Otherwise the target
            // must be a rule or a proved entry. The hash is computed once and used for both
            // lookups. A target with no canonical form stays uncovered.
            covered = (id->len() == 0 && id->inner().perm == Permut32::identity(id->nqubits())) ||
                      given.contains(*id, h) || proved.contains(*id, h);
        }
    }
    nb::list uncovered;
    for (const auto& [name, covered] : names)
        if (!covered) uncovered.append(name);
    nb::dict out;
    out["proofs"] = blocks.size();
    out["entries"] = entries;
    out["problems"] = problems;
    out["uncovered"] = uncovered;
    out["steps"] = steps.decided();
    return out;
}

}  // namespace

void register_proofs_module() {
    // PyModule_New returns a new reference, which steal takes over.
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("tandrel._proofs"));
    m.doc() = "Checks of proofs files.";
    m.def("check_proof_file", &check_proof_file, nb::arg("path"), nb::arg("rules"), nb::arg("targets"),
          CHECK_PROOF_FILE_DOC);
    m.def(
        "follows",
        [](const Obj<IdentityCirc>& x, const Obj<IdentityCirc>& next, const Obj<IdentityCirc>& rule) {
            // A fresh StepChecker for each call, so nothing decided carries over between calls.
            StepChecker steps;
            return steps.follows(*Read(x), *Read(next), *Read(rule));
        },
        nb::arg("x"), nb::arg("next"), nb::arg("rule"),
        "Whether `x` follows from the new identity `next` and the rule identity `rule` by one rewriting step.");
    m.def(
        "normal_form", [](const Obj<Circ>& c) { return Obj<Circ>(identity_normal_form(*Read(c))); }, nb::arg("circuit"),
        "The least form of an identity circuit over relabellings, rotations and exchanges of commuting neighbours.");
    // Registration in sys.modules lets `import tandrel._proofs` find the module even though no
    // package file defines it.
    nb::module_::import_("sys").attr("modules")["tandrel._proofs"] = m;
}

}  // namespace tandrel::py
