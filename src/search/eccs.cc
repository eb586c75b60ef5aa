/*
 * Orders, prints, rewrites and checks equivalence classes whose members pair an instruction list
 * with a trailing qubit permutation. `circuits` and `simplify_permute` restate each member's
 * permutation relative to member 0's, which makes member 0's the identity. `circuits` appends that
 * permutation as SWAP instructions, while `simplify_permute` stores it in the member. `check`
 * simulates every circuit of every class from one shared random state and random angle values, and
 * returns the classes whose results disagree.
 */
#include "search/eccs.h"

#include <algorithm>

#include "circuit/gate.h"
#include "core/fmt.h"
#include "core/interrupt.h"
#include "core/panic.h"
#include "core/rng.h"
#include "search/evaluator.h"
#include "state/state_vec.h"

namespace tandrel {

// Instructions decide first, compared lexicographically; the raw permutation breaks ties. Members
// differing only in permutation are therefore distinct.
std::strong_ordering operator<=>(const EccMember& a, const EccMember& b) {
    auto c = std::lexicographical_compare_three_way(a.instrs.begin(), a.instrs.end(), b.instrs.begin(), b.instrs.end());
    if (c != 0) return c;
    return a.perm.raw <=> b.perm.raw;
}

// Shorter instruction lists come first, and equal lengths fall back to the full member order.
bool shorter_member_first(const EccMember& a, const EccMember& b) {
    if (a.instrs.size() != b.instrs.size()) return a.instrs.size() < b.instrs.size();
    return (a <=> b) < 0;
}

std::strong_ordering operator<=>(const ECC& a, const ECC& b) {
    return std::lexicographical_compare_three_way(a.members.begin(), a.members.end(), b.members.begin(),
                                                  b.members.end());
}

std::vector<Instr32> with_swaps(const std::vector<Instr32>& instrs, Permut32 p) {
    std::vector<Instr32> out = instrs;
    // Each transposition becomes one SWAP on its two qubits, appended after the member's own
    // instructions.
    for (Transposition t : p.generate_swaps()) out.push_back(Instr32::make(SWAP, {t.a, t.b}));
    return out;
}

std::vector<std::vector<Instr32>> ECC::circuits() const {
    check_index(0, members.size());
    // For member 0 the product unit * perm is its inverse times itself, the identity, so member 0
    // gets no swaps.
    const Permut32 unit = members[0].perm.inv();
    std::vector<std::vector<Instr32>> out;
    out.reserve(members.size());
    for (const EccMember& m : members) out.push_back(with_swaps(m.instrs, unit * m.perm));
    return out;
}

ECC ECC::simplify_permute() const {
    check_index(0, members.size());
    const Permut32 unit = members[0].perm.inv();
    ECC out = *this;
    for (EccMember& m : out.members) m.perm = unit * m.perm;
    return out;
}

std::string ECC::str() const {
    std::string out = "ECC {\n";
    for (const auto& c : circuits()) {
        out += '\t';
        fjoin(out, c.begin(), c.end(), " ");
        out += ",\n";
    }
    out += '}';
    return out;
}

std::string ECCs::str() const {
    std::string out;
    bool first = true;
    for (const ECC& e : eccs) {
        // Classes with fewer than two members are skipped. The rest are joined with " & ".
        if (e.members.size() < 2) continue;
        if (!first) out += " & ";
        first = false;
        out += e.str();
    }
    return out;
}

std::vector<ECC> ECCs::check() const {
    Rng rng = Rng::from_os();
    // One start state and one set of angles serve every class, so all circuits of a class see the
    // same input.
    const StateVec start = StateVec::from_random(rng, static_cast<uint32_t>(nqubits));
    // Fresh parameter values too: a class must hold for every value of its symbolic angles.
    const AngleValues angles = AngleValues::from_random(rng);
    std::vector<ECC> failing;
    InterruptCounter interrupt(256);
    for (const ECC& e : eccs) {
        interrupt.tick();
        bool have = false, agree = true;
        uint64_t first = 0;
        for (const auto& c : e.circuits()) {
            StateVec s = start;
            apply_instrs(s, c, &angles);
            // A class passes only when every circuit's normalized state hashes to the first
            // circuit's value. All circuits are run even after a mismatch.
            s.normalize_arg();
            const uint64_t h = s.hash_value();
            if (!have) {
                first = h;
                have = true;
            } else if (h != first) {
                agree = false;
            }
        }
        if (!agree) failing.push_back(e);
    }
    return failing;
}

// Keeps only classes of two or more members and copies `nqubits` unchanged.
ECCs ECCs::filter_single() const {
    ECCs out;
    out.nqubits = nqubits;
    for (const ECC& e : eccs)
        if (e.members.size() > 1) out.eccs.push_back(e);
    return out;
}

}  // namespace tandrel
