// Python class IdentityProver: building a prover from classes (with progress bars), its rewriting step and its
// searches. Long operations check for pending signals at every step, so that Ctrl-C stops them.
#include "identity/prover.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>

#include "classes.h"
#include "conventions.h"
#include "identity/proof.h"
#include "persist/postcard.h"

namespace tandrel::py {

namespace {
using namespace nb::literals;
using PyProver = Obj<IdentityProver>;
using PyIdentity = Obj<IdentityCirc>;
using AdditionalSize = NamedInt<uint32_t, "additional_size">;
using CountLimit = NamedInt<uint32_t, "count_limit">;
// Set by declare_identity_prover, which must run before define_identity_prover dereferences it.
nb::class_<PyProver>* cls = nullptr;

/// Raises a pending signal's exception (KeyboardInterrupt for Ctrl-C) in the middle of a long operation.
void check_signals() {
    // PyErr_CheckSignals runs the Python signal handlers. A nonzero result means a handler raised;
    // python_error carries that exception through the C++ search back to the Python caller.
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

/// A call whose searches stop at their next step when a signal handler raises.
ProverCall interruptible() {
    // Only on_step is set, so the other hooks keep their defaults and nothing is printed.
    ProverCall call;
    call.on_step = check_signals;
    return call;
}

/// The terminal side of a build: each phase writes its heading to standard error and shows a tqdm bar of its
/// steps. A bar left open by an exception is closed when this goes away.
class ProgressBars {
public:
    // The hooks capture `this`, so this object must outlive every use of `call`. build_from_eccs
    // keeps both in the same scope.
    void attach(ProverCall& call) {
        call.on_phase = [this](const std::string& heading, size_t steps) {
            nb::module_::import_("sys").attr("stderr").attr("write")(heading + "\n");
            // Each phase gets its own bar with the phase's step count as its total. on_phase_end
            // closes it before the next phase opens another.
            bar_ = nb::module_::import_("tqdm").attr("tqdm")("total"_a = steps);
        };
        call.on_advance = [this] {
            // Each completed step advances the bar by one, then checks signals so Ctrl-C ends the
            // build between steps.
            bar_.attr("update")(1);
            check_signals();
        };
        call.on_phase_end = [this] { close(); };
    }
    ProgressBars() = default;
    ProgressBars(const ProgressBars&) = delete;
    ProgressBars& operator=(const ProgressBars&) = delete;
    // A bar is still held only when a phase did not reach on_phase_end, as when an exception
    // unwinds the build.
    ~ProgressBars() {
        if (!bar_.is_valid()) return;
        // Closing while an exception is on its way out must not raise a second one.
        nb::error_scope keep;
        try {
            close();
        } catch (...) {
            PyErr_Clear();
        }
    }

private:
    void close() {
        // bar_ is moved out before close is called. A second call, such as the destructor after
        // on_phase_end, then finds nothing to close, even if the first close raised.
        nb::object bar = std::move(bar_);
        if (bar.is_valid()) bar.attr("close")();
    }
    nb::object bar_;
};

/// A build's progress callback: called with a dict of counts; its result is ignored.
using BuildProgressCallback = nb::typed<nb::callable, nb::object(nb::typed<nb::dict, nb::str, nb::object>)>;

/// Search steps between two calls of a build's progress callback within one candidate's search (a step adds some
/// ten identities to the search's visited set on average).
constexpr size_t STEPS_PER_REPORT = 256;

/// The caller's side of a build: the phase, its progress and the search steps of the current candidate, passed
/// to `progress` at the start and after each step of a phase and every `STEPS_PER_REPORT` search steps. What the
/// callback raises ends the build.
class BuildReports {
public:
    explicit BuildReports(BuildProgressCallback progress) : progress_(std::move(progress)) {}
    BuildReports(const BuildReports&) = delete;
    BuildReports& operator=(const BuildReports&) = delete;

    // on_phase_end is left unset. on_step replaces the one from interruptible() but still checks
    // signals.
    void attach(ProverCall& call) {
        call.on_phase = [this](const std::string& heading, size_t steps) {
            // Phases are numbered from 1: the first on_phase reports phase 1, the second phase 2.
            ++phase_;
            heading_ = heading;
            total_ = steps;
            done_ = 0;
            search_steps_ = 0;
            report();
        };
        call.on_advance = [this] {
            ++done_;
            // The search step count restarts with each step of the phase, so it covers only the
            // current candidate's search.
            search_steps_ = 0;
            report();
        };
        call.on_step = [this] {
            check_signals();
            // With STEPS_PER_REPORT at 256, reports come at search steps 256, 512, 768, and so on.
            if (++search_steps_ % STEPS_PER_REPORT == 0) report();
        };
    }

private:
    // A new dict is built for every report. Whatever the callback or the signal check raises
    // leaves through the hook and ends the build.
    void report() {
        check_signals();
        nb::dict d;
        d["phase"] = phase_;
        d["heading"] = heading_;
        d["total"] = total_;
        d["done"] = done_;
        d["search_steps"] = search_steps_;
        progress_(d);
    }
    BuildProgressCallback progress_;
    size_t phase_ = 0;
    std::string heading_;
    size_t total_ = 0;
    size_t done_ = 0;
    size_t search_steps_ = 0;
};

using IdentityList = nb::typed<nb::list, PyIdentity>;
using IdentitySetObject = nb::typed<nb::set, PyIdentity>;

// take_entries empties `set`; each key is moved into a new Python wrapper.
IdentitySetObject identity_set(IdentitySet&& set) {
    nb::set out;
    for (auto& e : set.take_entries()) out.add(nb::cast(PyIdentity(std::move(e.key))));
    return IdentitySetObject(std::move(out));
}

std::optional<PyIdentity> maybe_identity(std::optional<IdentityCirc> id) {
    if (!id) return std::nullopt;
    return PyIdentity(std::move(*id));
}

/// Expanded nodes between two progress reports within one identity of `export_proofs`.
constexpr size_t PROGRESS_STEPS = 64;

/// The docstrings of the searches: the first lines of each, then what an interruption leaves.
const std::string INTERRUPT_NOTE =
    "Ctrl-C (any signal whose handler raises) stops the search at its next step with that exception";
// Built at static initialisation by concatenation; the bindings pass these strings to nanobind
// through c_str().
const std::string ADD_IDENTITY_DOC =
    "Inserts one identity into the prover, deriving it when possible.\n\n"
    "Returns `true` when this identity must be kept as an assumption.\n\n" +
    INTERRUPT_NOTE +
    ", leaving the prover as it was before the call (what a search learns is added only when it ends).";
const std::string ADD_IDENTITY_SEARCH_DOC =
    "Internal bounded search used by [`Self::add_identity`].\n\n"
    "Returns `(visited, assumed)` where `assumed=true` means the identity\n"
    "could not be derived within `count_limit`.\n\n" +
    INTERRUPT_NOTE + ", leaving the prover as it was before the call.";
const std::string PROVE_IDENTITY_DOC =
    "Attempts to prove one identity.\n\n"
    "Returns `None` if proved, or `Some(identity)` if the search exceeded limits.\n\n" +
    INTERRUPT_NOTE + "; the prover is not changed.";
const std::string PROVE_WITH_VISITED_DOC =
    "Same as [`Self::prove_identity`] but also returns visited identities.\n\n" + INTERRUPT_NOTE +
    "; the prover is not changed.";
const std::string EXPORT_PROOF_DOC =
    "Exports a proof DAG when `identity` is derivable under the given limits.\n\n"
    "Returns `None` when the search does not show it derivable. Prints progress lines to standard output while "
    "it looks for the proof.\n\n" +
    INTERRUPT_NOTE + "; the prover is not changed.";
const std::string EXPORT_PROOFS_DOC =
    "Exports the proofs of several identities in one pass: a list with, for each identity, its proof or `None` "
    "when it is not derivable under the given limits.\n\n"
    "What one search proves is kept for the others, so proofs share sub-derivations (each is a derivation as "
    "valid as `export_proof`'s). Prints nothing. `progress`, when given, is called as `progress(done, total)` "
    "before each identity, every " + std::to_string(PROGRESS_STEPS) + " expanded nodes within one, and at the end; "
    "whatever it raises stops the export with that exception. " + INTERRUPT_NOTE + "; the prover is not changed.";
}  // namespace

void declare_identity_prover(nb::module_& m) {
    cls = new nb::class_<PyProver>(m, "IdentityProver",
                                   "Rule-based prover for circuit identities.\n\n"
                                   "The prover is built from ECCs, extracts assumed rules, and can then:\n"
                                   "- check whether a target identity is derivable,\n"
                                   "- produce visited states for diagnostics,\n"
                                   "- export explicit proof traces.");
}

void define_identity_prover() {
    auto& c = *cls;
    c.def_static(
        "build_from_eccs",
        [](const Obj<ECCs>& eccs, AdditionalSize additional_size, CountLimit count_limit,
           const std::optional<BuildProgressCallback>& progress) {
            // A copy of the classes, because build takes them by value and they are moved in.
            ECCs classes = *Read(eccs);
            ProverCall call = interruptible();
            // With a callback, BuildReports is used instead of ProgressBars, so nothing is written
            // to standard error. In each branch the reporter lives on the stack until build
            // returns.
            if (progress) {
                BuildReports reports(*progress);
                reports.attach(call);
                return PyProver(IdentityProver::build(std::move(classes), {additional_size, count_limit}, call));
            }
            ProgressBars bars;
            bars.attach(call);
            return PyProver(IdentityProver::build(std::move(classes), {additional_size, count_limit}, call));
        },
        nb::arg("eccs"), nb::kw_only(), nb::arg("additional_size") = 3u, nb::arg("count_limit") = 50000000u,
        nb::arg("progress") = nb::none(),
        "Python entrypoint: builds a prover from generated ECCs.\n\n"
        "`additional_size` and `count_limit` bound the search that decides each candidate identity (see "
        "`add_identity`). Writes two headings to standard error and shows a progress bar for each phase. With "
        "`progress` (a callable taking a dict), writes nothing and calls it instead: at the start and after each "
        "step of a phase, and every 256 steps of a candidate's search, with the keys `phase` (1: rules, 2: "
        "candidate identities), `heading` (the phase's heading line), `total` and `done` (the phase's steps) "
        "and `search_steps` (the current candidate's search so far). Ctrl-C (any signal whose handler raises) "
        "stops the build at its next step with that exception, and so does an exception raised by `progress`; "
        "no prover is made.");
    c.def(
        "par_apply_rules",
        [](const PyProver& self, const PyIdentity& identity, Usize additional_size) {
            // A default ProverCall, used here only for its rngs; this rewriting round does not
            // check signals.
            ProverCall call;
            std::vector<HashedIdentity> out = Read(self)->par_apply_rules(*Read(identity), additional_size, call.rngs);
            nb::list result;
            for (HashedIdentity& h : out) result.append(PyIdentity(std::move(h.id)));
            return IdentityList(std::move(result));
        },
        nb::arg("identity"), nb::arg("additional_size"),
        "Applies one round of parallel rule rewriting bounded by `additional_size`.");
    c.def(
        "add_identity",
        [](PyProver& self, const PyIdentity& identity, AdditionalSize additional_size, CountLimit count_limit) {
            // The identity is copied before write access to the prover is taken, so the search
            // works on its own copy.
            const IdentityCirc id = *Read(identity);
            ProverCall call = interruptible();
            // Write access because add_identity can change the prover; the proving and exporting
            // methods only read it.
            return Write(self)->add_identity(id, additional_size, count_limit, call);
        },
        nb::arg("identity"), nb::arg("additional_size"), nb::arg("count_limit"),
        ADD_IDENTITY_DOC.c_str());
    c.def(
        "add_identity_search",
        [](PyProver& self, const PyIdentity& identity, AdditionalSize additional_size, CountLimit count_limit) {
            const IdentityCirc id = *Read(identity);
            ProverCall call = interruptible();
            auto [visited, assumed] = Write(self)->add_identity_search(id, additional_size, count_limit, call);
            return nb::typed<nb::tuple, IdentitySetObject, bool>(
                nb::make_tuple(identity_set(std::move(visited)), assumed));
        },
        nb::arg("identity"), nb::arg("additional_size"), nb::arg("count_limit"),
        ADD_IDENTITY_SEARCH_DOC.c_str());
    c.def(
        "prove_identity",
        [](const PyProver& self, const PyIdentity& identity, AdditionalSize additional_size, CountLimit count_limit) {
            const IdentityCirc id = *Read(identity);
            ProverCall call = interruptible();
            return maybe_identity(Read(self)->prove_identity(id, additional_size, count_limit, call));
        },
        nb::arg("identity"), nb::arg("additional_size"), nb::arg("count_limit"),
        PROVE_IDENTITY_DOC.c_str());
    c.def(
        "prove_identity_with_visited",
        [](const PyProver& self, const PyIdentity& identity, AdditionalSize additional_size, CountLimit count_limit) {
            const IdentityCirc id = *Read(identity);
            ProverCall call = interruptible();
            auto [result, visited] = Read(self)->prove_identity_with_visited(id, additional_size, count_limit, call);
            return nb::typed<nb::tuple, std::optional<PyIdentity>, IdentitySetObject>(
                nb::make_tuple(maybe_identity(std::move(result)), identity_set(std::move(visited))));
        },
        nb::arg("identity"), nb::arg("additional_size"), nb::arg("count_limit"),
        PROVE_WITH_VISITED_DOC.c_str());
    c.def(
        "export_proof",
        [](const PyProver& self, const PyIdentity& identity, AdditionalSize additional_size, CountLimit count_limit) {
            const IdentityCirc id = *Read(identity);
            ProverCall call = interruptible();
            std::optional<Proof> proof = export_proof(*Read(self), id, additional_size, count_limit, call);
            // A proof is moved into a new wrapper; a search that does not show the identity
            // derivable gives None.
            return proof ? std::optional<Obj<Proof>>(std::move(*proof)) : std::nullopt;
        },
        nb::arg("identity"), nb::arg("additional_size"), nb::arg("count_limit"), EXPORT_PROOF_DOC.c_str());
    c.def(
        "export_proofs",
        [](const PyProver& self, const std::vector<PyIdentity>& identities, AdditionalSize additional_size,
           CountLimit count_limit, std::optional<nb::callable> progress) {
            std::vector<IdentityCirc> ids;
            ids.reserve(identities.size());
            for (const PyIdentity& i : identities) ids.push_back(*Read(i));
            ProverCall call = interruptible();
            // The progress callback runs between identities and every so many expanded nodes within one.
            size_t done = 0, steps = 0;
            ExportProgress report;
            if (progress) {
                // Both hooks capture locals by reference. This is fine because they are used only
                // during the export_proofs call below.
                report = [&](size_t d, size_t total) {
                    done = d;
                    (*progress)(d, total);
                };
                // Without progress, on_step stays the signal check set by interruptible(), and
                // report stays empty.
                call.on_step = [&] {
                    check_signals();
                    // For example, with three identities and the first one done, the 64th, 128th
                    // and later expanded nodes each call progress(1, 3).
                    if (++steps % PROGRESS_STEPS == 0) (*progress)(done, ids.size());
                };
            }
            std::vector<std::optional<Proof>> proofs =
                export_proofs(*Read(self), ids, additional_size, count_limit, call, report);
            nb::list out;
            // One element per input identity, in the same order, with None where no proof was
            // found.
            for (auto& p : proofs) out.append(p ? nb::cast(Obj<Proof>(std::move(*p))) : nb::none());
            return nb::typed<nb::list, std::optional<Obj<Proof>>>(std::move(out));
        },
        nb::arg("identities"), nb::arg("additional_size"), nb::arg("count_limit"), nb::arg("progress") = nb::none(),
        EXPORT_PROOFS_DOC.c_str());
    c.def(
        "get_assumed",
        [](const PyProver& self) {
            nb::list out;
            // Each assumption is copied into a new wrapper, so changes to the list do not reach
            // the prover.
            for (const IdentityCirc& id : Read(self)->assume) out.append(PyIdentity(id));
            return IdentityList(std::move(out));
        },
        "Returns current assumptions as a cloned list (Python helper).");
    c.def(
        "dump_postcard",
        [](const PyProver& self, const PathLike& filepath) { dump_postcard(*Read(self), path_argument(filepath)); },
        nb::arg("filepath"), "Stores the prover in the compact binary format.");
    c.def_static(
        "from_postcard",
        [](const PathLike& filepath) { return PyProver(prover_from_postcard(path_argument(filepath))); },
        nb::arg("filepath"), "Loads a prover from a file in the compact binary format.");
    // No __init__ is defined. Instances come from build_from_eccs and from_postcard, the static
    // methods above.
    finish_class(c, {.constructible = false});
}

}  // namespace tandrel::py
