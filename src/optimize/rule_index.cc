/*
 * Turns classes of equivalent rule circuits into patterns that can be matched, indexed by their
 * anchor gate. add_class checks each member, records its cost and qubit mask, and asks
 * build_pattern for a breadth-first walk over wire neighbours from the member's first gate,
 * together with the wire edges that a match must also satisfy. A connected member with at least
 * one usable replacement becomes a pattern. patterns_ and replacements_ grow together, so a
 * pattern's position indexes both, and by_anchor_ lists pattern positions by gate.
 */
#include "optimize/rule_index.h"

#include <string>

#include "core/errors.h"

namespace tandrel {

namespace {

uint32_t qubit_mask(const std::vector<Instr32>& circuit) {
    uint32_t m = 0;
    for (const Instr32& g : circuit)
        for (uint8_t q : g.qargs) m |= 1u << q;
    return m;
}

}  // namespace

// Expects a non-empty circuit, since circuit[0] is the anchor; add_class skips empty members.
bool build_pattern(const std::vector<Instr32>& circuit, Pattern& out) {
    const size_t n = circuit.size();
    std::vector<int> step_of(n, -1);
    // order is the breadth-first queue of circuit positions, and step_of gives each reached gate's
    // step.
    std::vector<size_t> order{0};
    out.gates.clear();
    out.steps.clear();
    out.edges.clear();
    step_of[0] = 0;
    out.gates.push_back(circuit[0]);
    out.steps.push_back({});
    // Breadth-first over wire neighbours: for each reached gate, the nearest gate before and after it on each of
    // its wires.
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t u = order[k];
        const Instr32 g = circuit[u];
        for (size_t s = 0; s < g.qargs.len(); ++s) {
            const uint8_t wire = g.qargs.raw[s];
            int before = -1, after = -1;
            for (size_t v = u; v-- > 0;)
                if (circuit[v].qargs.contains(wire)) {
                    before = int(v);
                    break;
                }
            for (size_t v = u + 1; v < n; ++v)
                if (circuit[v].qargs.contains(wire)) {
                    after = int(v);
                    break;
                }
            // The next gate is taken before the previous one, so it gets the lower step number. A
            // gate already reached through another wire is not added twice.
            for (int v : {after, before}) {
                if (v < 0 || step_of[size_t(v)] >= 0) continue;
                step_of[size_t(v)] = int(out.gates.size());
                out.gates.push_back(circuit[size_t(v)]);
                out.steps.push_back({uint8_t(k), uint8_t(s), v == after});
                order.push_back(size_t(v));
            }
        }
    }
    // Some gate was never reached, so the circuit is not connected.
    if (order.size() != n) return false;
    for (size_t u = 0; u < n; ++u) {
        const Instr32 g = circuit[u];
        for (size_t s = 0; s < g.qargs.len(); ++s) {
            for (size_t v = u + 1; v < n; ++v) {
                if (!circuit[v].qargs.contains(g.qargs.raw[s])) continue;
                // Each edge links a gate to the first later gate on the same wire, which is what
                // dag.next must return during a match.
                out.edges.push_back({uint8_t(step_of[u]), uint8_t(s), uint8_t(step_of[v])});
                break;
            }
        }
    }
    return true;
}

RuleIndex::RuleIndex(std::vector<std::vector<std::vector<Instr32>>> classes, CostKind kind) : kind_(kind) {
    for (auto& members : classes) add_class(std::move(members));
}

uint32_t RuleIndex::add_class(std::vector<std::vector<Instr32>> members_in) {
    const size_t c = classes_.size();
    classes_.push_back(std::move(members_in));
    const auto& members = classes_.back();
    costs_.emplace_back();
    // by_anchor_ gets one list for every gate value, so anchored_at can index it directly.
    if (by_anchor_.size() < Gate16::count()) by_anchor_.resize(Gate16::count());
    std::vector<uint32_t> masks;
    for (size_t m = 0; m < members.size(); ++m) {
        const std::string where = "class " + std::to_string(c) + ", member " + std::to_string(m);
        if (members[m].size() > MAX_RULE_GATES) {
            const size_t size = members[m].size();
            // The class just pushed is removed before throwing, so the index is left as it was
            // before this call.
            classes_.pop_back();
            costs_.pop_back();
            throw InvalidValue(where + " has " + std::to_string(size) + " gates; rules of up to " +
                               std::to_string(MAX_RULE_GATES) + " are taken");
        }
        for (const Instr32& g : members[m]) {
            const uint8_t bad = [&]() -> uint8_t {
                if (g.qargs.len() == 0) return 1;
                for (uint8_t q : g.qargs)
                    if (q >= MAX_RULE_QUBITS) return 2;
                return 0;
            }();
            if (bad != 0) {
                classes_.pop_back();
                costs_.pop_back();
                throw InvalidValue(where + (bad == 1 ? ": a gate without qubits"
                                                     : ": a qubit beyond the " + std::to_string(MAX_RULE_QUBITS) +
                                                           " qubits a rule may use"));
            }
            check_index(g.gate.raw, by_anchor_.size());
        }
        masks.push_back(qubit_mask(members[m]));
        costs_[c].push_back(sequence_cost(members[m], kind_));
    }
    for (size_t m = 0; m < members.size(); ++m) {
        if (members[m].empty()) continue;
        Pattern p;
        // A disconnected member is counted but stays in the class, where it can still serve as a
        // replacement.
        if (!build_pattern(members[m], p)) {
            ++disconnected_;
            continue;
        }
        p.cls = uint32_t(c);
        p.member = uint32_t(m);
        std::vector<uint32_t> repl;
        for (size_t r = 0; r < members.size(); ++r)
            if (r != m && (masks[r] & ~masks[m]) == 0 && members[r] != members[m]) repl.push_back(uint32_t(r));
        // A pattern with no replacement is not indexed.
        if (repl.empty()) continue;
        transformations_ += repl.size();
        by_anchor_[p.gates[0].gate.raw].push_back(uint32_t(patterns_.size()));
        patterns_.push_back(std::move(p));
        replacements_.push_back(std::move(repl));
    }
    return uint32_t(c);
}

}  // namespace tandrel
