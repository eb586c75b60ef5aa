// Checking proofs from their identities alone, without a prover. A derived entry X of a proof names two other
// entries, a new identity N and a rule identity K; the step holds when X is split into a connected convex block
// c1 and the rest c2 (as the prover's rewriting steps split identities), and for some circuit a, K is a followed
// by the inverse of c1 and N is a followed by c2, each up to rotation, qubit relabelling and the order of
// neighbouring instructions on disjoint qubits: K says that a equals c1, and N is X with c1 replaced by a. So X
// holds when N and K do. Nothing random decides a step: circuits are compared exactly, in canonical forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/circ.h"
#include "identity/identity_circ.h"
#include "identity/proof.h"
#include "identity/prover.h"

namespace tandrel {

/// The instructions in the lexicographically least order reachable by exchanging neighbours on disjoint qubits:
/// equal for circuits that differ only in the order of commuting neighbours.
std::vector<Instr32> commutation_normal_form(std::vector<Instr32> instrs);

/// The least form of an identity circuit over qubit relabellings, rotations and exchanges of neighbouring
/// instructions on disjoint qubits (also across the end of the circuit), after compaction and SWAP folding:
/// equal exactly for identities that these moves turn into one another. (Costlier than `rotation_canonical`,
/// which tries fewer orders.)
Circ identity_normal_form(const Circ& c);

/// Decides proof steps. Remembers, per rule identity and block size, the blocks that rule can replace, and the
/// outcome of every step it decided, so that a file of many proofs sharing identities is checked once per step.
class StepChecker {
public:
    /// Whether `x` follows from the new identity `next` and the rule identity `rule` by one rewriting step (see
    /// above). Any input is answered, also identities that are not well formed as wires (false).
    bool follows(const IdentityCirc& x, const IdentityCirc& next, const IdentityCirc& rule);

    /// The number of steps decided so far (each distinct step once).
    size_t decided() const { return steps_.size(); }

private:
    struct CircHash {
        size_t operator()(const Circ& c) const { return size_t(c.hash_value()); }
    };
    struct StepKey {
        Circ x, next, rule;
        friend bool operator==(const StepKey&, const StepKey&) = default;
    };
    struct StepHash {
        size_t operator()(const StepKey& k) const {
            return size_t(k.x.hash_value() ^ (k.next.hash_value() * 0x9E3779B97F4A7C15ull) ^
                          (k.rule.hash_value() * 0xC2B2AE3D27D4EB4Full));
        }
    };
    /// Block key (normal form of the block's representative, as a circuit without permutation) to the circuits
    /// a in the key's frame that the rule says equal the block.
    using Alternatives = std::unordered_map<Circ, std::vector<Circ>, CircHash>;
    struct RuleKey {
        Circ rule;
        size_t block;
        friend bool operator==(const RuleKey&, const RuleKey&) = default;
    };
    struct RuleHash {
        size_t operator()(const RuleKey& k) const { return size_t(k.rule.hash_value() + k.block); }
    };

    bool decide(const IdentityCirc& x, const IdentityCirc& next, const IdentityCirc& rule);
    const Alternatives& alternatives(const IdentityCirc& rule, size_t block);
    const Circ& normal_form(const Circ& c);

    std::unordered_map<StepKey, bool, StepHash> steps_;
    std::unordered_map<RuleKey, Alternatives, RuleHash> rules_;
    std::unordered_map<Circ, Circ, CircHash> normal_forms_;
};

/// The problems of one proof, each a text naming an entry ("entry 3 does not follow from entries 4 and 7"), in
/// entry order; empty when the proof holds. Checks that a walk from entry 0 (first dependency first) reaches the
/// entries in index order, that no entry depends on itself through others, that every assumption is one of
/// `rules` (canonical identities; an identity without instructions holds as it stands when its permutation is
/// the identity), and that every other entry follows from its two entries (as new identity and rule identity, in
/// either order). Linear in the number of entries, apart from the steps themselves.
std::vector<std::string> check_proof(const Proof& proof, const IdentitySet& rules, StepChecker& steps);

}  // namespace tandrel
