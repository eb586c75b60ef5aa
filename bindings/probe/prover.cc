// Probe functions of the identity prover: subcircuit selections and splits, the prover's fields, its transition
// pairs, and a C++-side timing loop of the rewriting step.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <ctime>

#include "conventions.h"
#include "permut32_caster.h"
#include "identity/prover.h"
#include "identity/subcircuit.h"
#include "probe/probe.h"

namespace nb = nanobind;

namespace tandrel::probe {

namespace {
using PyCirc = py::Obj<Circ>;
using PyIdentity = py::Obj<IdentityCirc>;
using PyProver = py::Obj<IdentityProver>;
using CircPair = std::pair<PyCirc, PyCirc>;

std::vector<std::tuple<size_t, size_t, uint8_t>> ports(const std::vector<Port>& ps) {
    std::vector<std::tuple<size_t, size_t, uint8_t>> out;
    for (const Port& p : ps) out.emplace_back(p.instr_id, p.qargs_idx, p.qubit);
    return out;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::optional<CircPair> py_split(std::optional<std::pair<Circ, Circ>> s) {
    if (!s) return std::nullopt;
    return CircPair(PyCirc(std::move(s->first)), PyCirc(std::move(s->second)));
}
}  // namespace

void probe_prover(nb::module_& m) {
    // One selection over an identity: its ports, its two tests and its split (whatever the tests say).
    m.def("subcircuit", [](const PyIdentity& id, const std::vector<uint8_t>& indices) {
        const IdentityCirc& c = *py::Read(id);
        const WireNeighbours wires = WireNeighbours::of(c);
        const IdentitySubcircuit s = IdentitySubcircuit::select(c, wires, indices);
        nb::dict out;
        out["inputs"] = ports(s.inputs());
        out["outputs"] = ports(s.outputs());
        out["is_convex"] = s.is_convex();
        out["is_connected"] = s.is_connected();
        out["split"] = py_split(s.split());
        return out;
    });
    // The connected selections of an identity of at most `max_size` members, as index lists in table order.
    m.def("connected_selections", [](const PyIdentity& id, size_t max_size) {
        const IdentityCirc& c = *py::Read(id);
        const WireNeighbours wires = WireNeighbours::of(c);
        std::vector<uint32_t> masks;
        connected_selections(wires, c.len(), max_size, masks);
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t mask : masks) {
            std::vector<uint8_t>& subset = out.emplace_back();
            for (uint8_t i = 0; i < 32; ++i)
                if ((mask >> i) & 1) subset.push_back(i);
        }
        return out;
    });
    m.def("subcircuit_splits", [](const PyIdentity& id) {
        std::vector<CircPair> out;
        for (auto& [c1, c2] : par_subcircuit_splits(*py::Read(id))) out.emplace_back(PyCirc(c1), PyCirc(c2));
        return out;
    });

    // The members of every class as (instructions, permutation) pairs.
    m.def("eccs_members", [](const py::Obj<ECCs>& eccs) {
        std::vector<std::vector<std::pair<std::vector<py::Obj<Instr32>>, Permut32>>> out;
        for (const ECC& e : py::Read(eccs)->eccs) {
            auto& cls = out.emplace_back();
            for (const EccMember& mem : e.members)
                cls.emplace_back(std::vector<py::Obj<Instr32>>(mem.instrs.begin(), mem.instrs.end()), mem.perm);
        }
        return out;
    });

    // The prover's fields: proved identities in insertion order, rules in insertion order.
    m.def("prover_proved", [](const PyProver& p) {
        std::vector<PyIdentity> out;
        for (const auto& e : py::Read(p)->proved) out.emplace_back(e.key);
        return out;
    });
    m.def("prover_circ_map", [](const PyProver& p) {
        std::vector<std::pair<PyCirc, std::vector<PyCirc>>> out;
        for (const auto& e : py::Read(p)->circ_map)
            out.emplace_back(PyCirc(e.key), std::vector<PyCirc>(e.value.begin(), e.value.end()));
        return out;
    });
    // A prover that has the rules of the classes and nothing proved.
    m.def("prover_rules_only", [](const py::Obj<ECCs>& eccs) {
        IdentityProver p;
        Rng rng = Rng::from_os();
        for (const ECC& e : py::Read(eccs)->eccs) p.add_class_rules(e, rng);
        return PyProver(std::move(p));
    });
    // A copy whose rewriting steps canonicalise every rule identity where they use it.
    m.def("prover_without_index", [](const PyProver& p) {
        IdentityProver copy = *py::Read(p);
        copy.rule_index.clear();
        copy.longest_key = SIZE_MAX;
        copy.rules_token.reset();
        return PyProver(std::move(copy));
    });
    m.def("transition_pairs", [](const PyProver& p, const PyIdentity& id, size_t additional_size) {
        RngPool rngs = RngPool::from_os();
        std::vector<std::pair<PyIdentity, PyIdentity>> out;
        for (auto& [n, r] : py::Read(p)->par_transition_pairs(*py::Read(id), additional_size, rngs))
            out.emplace_back(PyIdentity(std::move(n.id)), PyIdentity(std::move(r.id)));
        return out;
    });

    // The rewriting step over the identities, `rounds` times: (identities produced, wall seconds, process CPU
    // seconds). On a busy machine the CPU time of a one-thread run is the steadier figure.
    m.def("bench_apply_rules", [](const PyProver& p, const std::vector<PyIdentity>& ids, size_t additional_size,
                                  size_t rounds) {
        const IdentityProver& prover = *py::Read(p);
        std::vector<IdentityCirc> values;
        for (const auto& i : ids) values.push_back(*py::Read(i));
        RngPool rngs = RngPool::from_os();
        size_t produced = 0;
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t r = 0; r < rounds; ++r)
            for (const IdentityCirc& id : values) produced += prover.par_apply_rules(id, additional_size, rngs).size();
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu = process_cpu_seconds() - cpu0;
        return std::tuple<size_t, double, double>(produced, std::chrono::duration<double>(t1 - t0).count(), cpu);
    });
}

}  // namespace tandrel::probe
