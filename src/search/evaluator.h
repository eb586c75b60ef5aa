// The evaluator: turns a circuit into its equivalence key, a canonical state that is the same for every circuit
// equal to it up to global phase and up to relabelling the qubits at its input and at its output.
//
// The circuit C runs forward on a permutation-symmetric random state S; the result F = C*S does not see C's
// input labels, and sorting F's qubits by amplitude keys fixes C's output labels. A second random state R,
// relabelled by each tie-consistent output labelling, runs backwards through C's adjoint; sorting the result's
// qubits fixes C's input labels. The smallest canonical backtracked state B over the candidates is the key.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "circuit/instr.h"
#include "core/permutation.h"
#include "core/rng.h"
#include "state/order_info.h"
#include "state/state_vec.h"

namespace tandrel {

/// A (front, back) permutation pair: the sorted input labelling and the inverse of the output labelling.
using PermPair = std::pair<Permut32, Permut32>;

/// Per-thread working storage of evaluations, reused from call to call so that evaluation does not allocate.
struct EvalScratch {
    /// The canonical backtracked state of the best candidate.
    StateVec best;
    /// The (front, back) pairs that give `best`.
    std::vector<PermPair> pairs;
    /// The forward state C*S in canonical phase.
    StateVec forward;
    /// The candidate being backtracked.
    StateVec candidate;
    /// The backward circuit: the adjoints of the instructions in reverse order, resolved once per evaluation.
    std::vector<Instr32> adjoints;

    /// Candidates that differ only in where they put the qubits the circuit leaves idle share one backward pass
    /// (see `backtrack_into`): the groups of candidates met so far, each candidate's group, and a hash index of
    /// the groups by their key.
    struct CandidateGroup {
        /// The group's first candidate.
        Permut32 first;
        /// Its inverse followed by its front permutation: candidate t of the group has the front permutation
        /// t * `to_front`.
        Permut32 to_front;
        /// Positions (as entry bits) where `first` holds an active qubit: a candidate is in the group exactly
        /// when it agrees with `first` there.
        uint32_t active_entries;
        /// Whether the group's members share its backward pass (see `backtrack_into`); when not, every member
        /// forms a group of its own.
        bool shared;
        /// The generation of the best state at which this group's state equalled the best.
        uint32_t best_generation;
    };
    std::vector<CandidateGroup> groups;
    std::vector<Permut32> candidates;
    std::vector<uint32_t> candidate_group;
    std::vector<uint32_t> group_index;
};

/// The two fixed random states of a search. Immutable after construction; shared read-only by all threads.
struct Evaluator {
    /// S: amplitudes depend only on the Hamming weight of the index; canonical phase.
    StateVec initial_state;
    /// R: random, canonical phase and canonical qubit order.
    StateVec backtrack_state;
    /// The parameter values at which symbolic rotations are evaluated, derived from S and R (so that an
    /// evaluator is still fixed by its two states). Two circuits that differ for some parameter value differ,
    /// as analytic functions of the angles, everywhere outside a set of measure zero; so values drawn at random
    /// separate them as surely as the random states separate circuits of fixed angles.
    AngleValues angles;

    /// The largest qubit count an evaluator supports (the tie table covers 8 sorted positions).
    static constexpr uint32_t MAX_QUBITS = 8;

    /// Draws S and R from `rng`; n above 8 fails (checked by callers that report it as a value error).
    static Evaluator from_random(Rng& rng, uint32_t n);
    /// The evaluator of the given states (S symmetric, R canonical), with the parameter values they fix.
    static Evaluator from_states(StateVec initial, StateVec backtrack);

    uint32_t nqubits() const { return initial_state.nqubits(); }

    /// Evaluates `instrs` into `out` (best, pairs, forward). Allocation-free once `out` has been used for
    /// this qubit count on this thread.
    void evaluate_into(std::span<const Instr32> instrs, EvalScratch& out) const;
    /// `evaluate_into` for a non-empty circuit given the forward state of all but its last instruction, as
    /// `apply_instrs` leaves it on `initial_state` (before phase canonicalisation). The result is bit-identical;
    /// the prefix is not applied again, which the search uses for the extensions of one circuit.
    void evaluate_extension_into(const StateVec& prefix_forward, std::span<const Instr32> instrs,
                                 EvalScratch& out) const;

    /// Evaluates every one-instruction extension of `circuit` by the instructions `instrs` (`circuit` is extended
    /// and restored): `keys[j]` is the key of the extension by `instrs[j]`, its placements are appended to
    /// `pairs` and `pair_end[j]` is their end. `at` follows the instruction under evaluation, so that a failure
    /// can be placed. The searches use it for every circuit they extend.
    /// Extensions whose `allowed` entry is 0 (when `allowed` is not empty) are not evaluated: their key is 0 and
    /// they have no placements.
    void evaluate_extensions(std::vector<Instr32>& circuit, std::span<const Instr32> instrs, uint64_t* keys,
                             uint32_t* pair_end, std::vector<PermPair>& pairs, size_t& at,
                             std::span<const uint8_t> allowed = {}) const;

    /// The calling thread's scratch, for callers that only need the key or the pairs.
    static EvalScratch& thread_scratch();

    /// `hash_value` of B for the empty circuit.
    uint64_t initial_key() const;

    friend bool operator==(const Evaluator& a, const Evaluator& b) {
        return a.initial_state == b.initial_state && a.backtrack_state == b.backtrack_state;
    }

private:
    /// The backward passes of `evaluate_into`, once `out.forward` holds the forward state in canonical phase.
    void backtrack_into(std::span<const Instr32> instrs, EvalScratch& out) const;
    /// `backtrack_into` for circuits that leave at least two qubits idle (`idle`, a qubit mask), with one
    /// backward pass per group of candidates that differ only in where they put the idle qubits.
    void backtrack_grouped(const OrderInfo& order, uint32_t idle, EvalScratch& out) const;
    /// One candidate's backward pass: leaves its canonical state in `out.candidate` and returns its front
    /// permutation; `phase_from_corner` tells whether the phase was read from the first or the last amplitude.
    Permut32 backtrack_candidate(Permut32 t, EvalScratch& out, bool& phase_from_corner) const;
};

/// Applies the instructions in order (each through its kernel or the dense product); symbolic rotations at
/// `angles`, or at the reference values without them.
void apply_instrs(StateVec& s, std::span<const Instr32> instrs, const AngleValues* angles = nullptr);
/// Applies the adjoints of the instructions in reverse order.
void apply_adjoint_instrs(StateVec& s, std::span<const Instr32> instrs, const AngleValues* angles = nullptr);

}  // namespace tandrel
