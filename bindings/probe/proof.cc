// Probe functions of proof tracking: the keyed table and the proof tracker driven operation by operation, and a
// C++-side timing loop of proof export.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "conventions.h"
#include "core/hash_table64.h"
#include "core/panic.h"
#include "core/siphash.h"
#include "identity/proof.h"
#include "probe/probe.h"

namespace nb = nanobind;

namespace tandrel::probe {

namespace {
using PyIdentity = py::Obj<IdentityCirc>;
using PyProver = py::Obj<IdentityProver>;

/// A key whose hash byte stream is its number alone (8 bytes, little-endian): keys that differ only in their
/// tag share an address, which is how the tests make a collision.
struct TaggedKey {
    uint64_t number;
    std::string tag;

    uint64_t hash_value() const {
        SipHasher13 h;
        h.write_u64(number);
        return h.finish();
    }
    friend bool operator==(const TaggedKey&, const TaggedKey&) = default;
};

using Table = HashTable64<TaggedKey, int64_t>;

nb::object stored(const Table::Pair* p) {
    if (!p) return nb::none();
    return nb::make_tuple(nb::make_tuple(p->first.number, p->first.tag), p->second);
}

/// A distinct identity circuit for every node number (not an identity in fact; the tracker never checks):
/// H gates on the qubits given by the number's octal digits, on eight qubits.
IdentityCirc numbered_identity(uint64_t i) {
    std::vector<Instr32> instrs;
    do {
        instrs.push_back(Instr32::make(H.get(), {uint8_t(i % 8)}));
        i /= 8;
    } while (i);
    return IdentityCirc::wrap(Circ::from_parts(std::move(instrs), Permut32::identity(8)));
}
}  // namespace

void probe_proof(nb::module_& m) {
    // Runs operations on one table of TaggedKey -> int, returning one result each:
    //   ("insert", number, tag, value) -> (address, previous value or None)
    //   ("try_insert", number, tag, value) -> as insert, or the failure's message
    //   ("address", address) -> ((number, tag), value) or None
    //   ("address_or", address, number, tag, value) -> ((number, tag), value)
    //   ("set", address, value) -> whether the address held a pair, whose value is now `value`
    //   ("size",) -> number of pairs
    m.def("hash_table64", [](const std::vector<nb::tuple>& ops) {
        Table table;
        nb::list out;
        for (const nb::tuple& op : ops) {
            const std::string name = nb::cast<std::string>(op[0]);
            auto num = [&](size_t i) { return nb::cast<uint64_t>(op[i]); };
            auto key = [&](size_t i) { return TaggedKey{num(i), nb::cast<std::string>(op[i + 1])}; };
            if (name == "insert" || name == "try_insert") {
                try {
                    auto [addr, previous] = table.insert(key(1), nb::cast<int64_t>(op[3]));
                    out.append(nb::make_tuple(addr, previous ? nb::cast(*previous) : nb::none()));
                } catch (const Panic& e) {
                    if (name == "insert") throw;
                    out.append(nb::str(e.what()));
                }
            } else if (name == "address") {
                out.append(stored(table.address(num(1))));
            } else if (name == "address_or") {
                out.append(stored(&table.address_or(num(1), key(2), nb::cast<int64_t>(op[4]))));
            } else if (name == "set") {
                Table::Pair* p = table.address_mut(num(1));
                if (p) p->second = nb::cast<int64_t>(op[2]);
                out.append(p != nullptr);
            } else if (name == "size") {
                out.append(table.size());
            } else {
                throw nb::value_error(("unknown operation " + name).c_str());
            }
        }
        return out;
    });

    // Runs operations on one proof tracker whose nodes are numbered (node i is a distinct identity circuit),
    // returning one result each:
    //   ("assume", i) -> None;  ("wait", i, partner, target) -> bool;  ("notify", a, b, t) -> bool
    //   ("prune", h, key) -> bool;  ("size",) -> number of nodes;  ("node", i) -> debug form of its state or None
    //   ("address", i) -> the address of node i
    //   ("export", key) -> [(node, None or (j, k))], the proof with identities given by their node numbers
    m.def("proof_tracker", [](const std::vector<nb::tuple>& ops) {
        ProofTracker tracker;
        std::unordered_map<uint64_t, uint64_t> number_of;
        auto addr = [&](uint64_t i) {
            const uint64_t a = numbered_identity(i).hash_value();
            number_of.emplace(a, i);
            return a;
        };
        nb::list out;
        for (const nb::tuple& op : ops) {
            const std::string name = nb::cast<std::string>(op[0]);
            auto num = [&](size_t i) { return nb::cast<uint64_t>(op[i]); };
            if (name == "assume") {
                addr(num(1));
                tracker.assume(numbered_identity(num(1)));
                out.append(nb::none());
            } else if (name == "wait") {
                out.append(tracker.wait(numbered_identity(num(1)), addr(num(1)), {addr(num(2)), addr(num(3))}));
            } else if (name == "notify") {
                out.append(tracker.notify(addr(num(1)), addr(num(2)), addr(num(3))));
            } else if (name == "prune") {
                out.append(tracker.prune(addr(num(1)), addr(num(2))));
            } else if (name == "size") {
                out.append(tracker.size());
            } else if (name == "address") {
                out.append(addr(num(1)));
            } else if (name == "node") {
                const auto* node = tracker.node(addr(num(1)));
                out.append(node ? nb::cast(debug(node->second)) : nb::none());
            } else if (name == "export") {
                const Proof proof = tracker.export_(addr(num(1)));
                std::vector<std::pair<uint64_t, std::optional<std::pair<size_t, size_t>>>> entries;
                for (const auto& [id, from] : proof.entries) entries.emplace_back(number_of.at(id.hash_value()), from);
                out.append(nb::cast(entries));
            } else {
                throw nb::value_error(("unknown operation " + name).c_str());
            }
        }
        return out;
    });

    // Proof export step by step: the prover's search (or, when `visited` is given, that set in place of the
    // search's visited set), then the tracker. Returns (whether the search showed the identity derivable, whether
    // the tracker proved it, number of nodes, number of queue entries the tracker took up (those pruning skipped
    // not counted), the expansions as (identity, size bound of its rewriting steps), the proof or None).
    m.def(
        "track_proof",
        [](const PyProver& p, const PyIdentity& identity, size_t additional_size, size_t count_limit,
           std::optional<std::vector<PyIdentity>> given) {
            const IdentityProver& prover = *py::Read(p);
            const IdentityCirc id = *py::Read(identity);
            ProverCall call;
            std::optional<IdentityCirc> unproved;
            IdentitySet visited;
            if (given) {
                for (const auto& v : *given) visited.try_emplace(*py::Read(v), py::Read(v)->hash_value());
            } else {
                std::tie(unproved, visited) =
                    prover.prove_identity_with_visited(id, additional_size, count_limit, call);
            }
            size_t steps = 0;
            call.on_step = [&] { ++steps; };
            ProofTracker tracker;
            std::vector<std::pair<PyIdentity, size_t>> expansions;
            tracker.on_expand = [&](const IdentityCirc& node, size_t bound) { expansions.emplace_back(node, bound); };
            const bool proved = !unproved && tracker.prove(prover, id, additional_size, count_limit, &visited, call);
            std::optional<py::Obj<Proof>> proof;
            if (proved) proof.emplace(tracker.export_(id.hash_value()));
            return std::tuple(!unproved, proved, tracker.size(), steps, std::move(expansions), std::move(proof));
        },
        nb::arg("prover"), nb::arg("identity"), nb::arg("additional_size"), nb::arg("count_limit"),
        nb::arg("visited") = nb::none());

    // A prover with the rules of the classes, and the given assumptions and proved identities as they are.
    m.def("prover_with", [](const py::Obj<ECCs>& eccs, const std::vector<PyIdentity>& assume,
                            const std::vector<PyIdentity>& proved) {
        IdentityProver p;
        Rng rng = Rng::from_os();
        for (const ECC& e : py::Read(eccs)->eccs) p.add_class_rules(e, rng);
        for (const auto& a : assume) p.assume.push_back(*py::Read(a));
        for (const auto& x : proved) p.proved.try_emplace(*py::Read(x), py::Read(x)->hash_value());
        return PyProver(std::move(p));
    });

    // Exports the proof of each identity, `rounds` times: (proofs exported, total entries, wall seconds).
    m.def("bench_export_proof", [](const PyProver& p, const std::vector<PyIdentity>& ids, size_t additional_size,
                                   size_t count_limit, size_t rounds) {
        const IdentityProver& prover = *py::Read(p);
        std::vector<IdentityCirc> values;
        for (const auto& i : ids) values.push_back(*py::Read(i));
        ProverCall call;
        size_t proofs = 0, entries = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t r = 0; r < rounds; ++r)
            for (const IdentityCirc& id : values)
                if (auto proof = export_proof(prover, id, additional_size, count_limit, call)) {
                    ++proofs;
                    entries += proof->entries.size();
                }
        const auto t1 = std::chrono::steady_clock::now();
        return std::tuple<size_t, size_t, double>(proofs, entries, std::chrono::duration<double>(t1 - t0).count());
    });
}

}  // namespace tandrel::probe
