/*
 * Finds a rule pattern in a circuit and splices in a replacement. match_at walks the pattern's
 * stored steps through the CircuitDag from an anchor gate, and bind keeps the map from rule qubits
 * to circuit qubits one to one. convex_region marks the span from the lowest to the highest
 * matched gate, and replace_match rebuilds the circuit from those marks. A Match and a MatchRegion
 * can be reused across calls: match_at resets the qubit map itself, and convex_region clears only
 * the part of the marks it uses.
 */
#include "optimize/pattern_match.h"

#include <algorithm>

namespace tandrel {

namespace {

/// Maps the qubits of pattern gate `pg` to those of circuit gate `cg`, one to one across the whole match.
bool bind(Instr32 pg, Instr32 cg, Match& m) {
    const size_t len = pg.qargs.len();
    for (size_t s = 0; s < len; ++s) {
        const uint8_t rq = pg.qargs.raw[s], cq = cg.qargs.raw[s];
        // This rule qubit is already bound to this same circuit qubit.
        if (m.qubit[rq] == cq) continue;
        if (m.qubit[rq] != QArgs16::NONE) return false;
        // This circuit qubit already belongs to another rule qubit: after rule 0 maps to 3,
        // binding rule 1 to 3 fails.
        for (uint8_t other : m.qubit)
            if (other == cq) return false;
        m.qubit[rq] = cq;
    }
    return true;
}

}  // namespace

bool match_at(const Pattern& p, std::span<const Instr32> circuit, const CircuitDag& dag, int32_t anchor, Match& m) {
    const size_t n = p.gates.size();
    std::fill(std::begin(m.qubit), std::end(m.qubit), QArgs16::NONE);
    if (circuit[size_t(anchor)].gate != p.gates[0].gate || !bind(p.gates[0], circuit[size_t(anchor)], m)) return false;
    m.gates[0] = anchor;
    for (size_t k = 1; k < n; ++k) {
        const PatternStep st = p.steps[k];
        const int32_t from = m.gates[st.from_step];
        // from_step is an earlier step, so m.gates[from_step] is already filled.
        const int32_t c = st.forward ? dag.next(from, st.from_slot) : dag.prev(from, st.from_slot);
        if (c < 0 || circuit[size_t(c)].gate != p.gates[k].gate) return false;
        if (!bind(p.gates[k], circuit[size_t(c)], m)) return false;
        m.gates[k] = c;
    }
    for (const WireEdge& e : p.edges)
        if (dag.next(m.gates[e.a], e.a_slot) != m.gates[e.b]) return false;
    m.size = uint32_t(n);
    return true;
}

bool convex_region(std::span<const Instr32> circuit, const CircuitDag& dag, const Match& m, MatchRegion& region) {
    int32_t lo = m.gates[0], hi = m.gates[0];
    for (uint32_t k = 1; k < m.size; ++k) {
        lo = std::min(lo, m.gates[k]);
        hi = std::max(hi, m.gates[k]);
    }
    region.lo = lo;
    region.hi = hi;
    if (region.mark.size() < circuit.size()) region.mark.resize(circuit.size());
    // Only [lo, hi] is cleared; marks outside it may be left over from earlier calls and are never
    // read here.
    std::fill(region.mark.begin() + lo, region.mark.begin() + hi + 1, uint8_t(0));
    for (uint32_t k = 0; k < m.size; ++k) region.mark[size_t(m.gates[k])] = 1;
    // Gates are taken in index order, so the marks of a gate's predecessors are final before the
    // gate is reached.
    for (int32_t g = lo; g <= hi; ++g) {
        const WireLinks& l = dag.links(g);
        uint8_t seen = 0;  // bit 0: a matched predecessor, bit 1: a dependent one
        for (int32_t before : l.prev)
            if (before >= lo) seen |= region.mark[size_t(before)];
        if (region.mark[size_t(g)] == 1) {
            // A matched gate that follows a dependent gate means a path leaves the match and comes
            // back.
            if (seen & 2) return false;
        } else if (seen != 0) {
            region.mark[size_t(g)] = 2;
        }
    }
    return true;
}

void replace_match(std::span<const Instr32> circuit, const Match& m, const MatchRegion& region,
                   std::span<const Instr32> replacement, std::vector<Instr32>& out) {
    out.clear();
    // Matched gates are removed and the replacement is added.
    out.reserve(circuit.size() - m.size + replacement.size());
    out.insert(out.end(), circuit.begin(), circuit.begin() + region.lo);
    for (int32_t g = region.lo; g <= region.hi; ++g)
        if (region.mark[size_t(g)] == 0) out.push_back(circuit[size_t(g)]);
    for (Instr32 r : replacement) {
        Instr32 mapped = r;
        // Rule qubits are mapped to the circuit qubits that the match bound them to.
        for (size_t s = 0; s < r.qargs.len(); ++s) mapped.qargs.raw[s] = m.qubit[r.qargs.raw[s]];
        out.push_back(mapped);
    }
    for (int32_t g = region.lo; g <= region.hi; ++g)
        if (region.mark[size_t(g)] == 2) out.push_back(circuit[size_t(g)]);
    out.insert(out.end(), circuit.begin() + region.hi + 1, circuit.end());
}

}  // namespace tandrel
