// The rule-based identity prover. Built from equivalence classes, it holds rewrite rules (a circuit may be
// replaced by any other member of its class) and a set of proved identities; an identity is proved when a
// bounded search that rewrites it with proved rules reaches a proved identity, and becomes an assumption when the
// search runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/circ.h"
#include "core/hash_index.h"
#include "core/rng.h"
#include "identity/identity_circ.h"
#include "search/eccs.h"

namespace tandrel {

/// An identity circuit with its stable hash, computed once where the identity is made.
struct HashedIdentity {
    uint64_t hash;
    IdentityCirc id;

    static HashedIdentity of(IdentityCirc id) {
        const uint64_t h = id.hash_value();
        return HashedIdentity{h, std::move(id)};
    }
};

/// One identity of a batched rewriting step, and how many instructions longer than it its results may be.
struct RewriteRequest {
    const IdentityCirc* id;
    size_t additional_size;
    /// Identities the caller already holds (a search's visited set), left out of the results; none when null.
    /// The set must not change while the step runs.
    const HashIndex<IdentityCirc>* known = nullptr;
};

/// The results of a rewriting step for one identity, or the failure that step met (raised by `take`).
template <class Out>
struct Rewrites {
    std::vector<Out> ids;
    std::exception_ptr error;

    std::vector<Out> take() {
        if (error) std::rethrow_exception(error);
        return std::move(ids);
    }
};

/// A set of identity circuits under their stable hashes.
using IdentitySet = HashIndex<IdentityCirc>;

/// Rewrite rules: a circuit in representative form to the other members of its class, relative to it.
using CircMap = HashIndex<Circ, std::vector<Circ>>;

/// What one call into the prover brings along: the generators of the randomized checks of the identities it
/// makes (one per pool thread, seeded once per call) and the hooks through which long operations report progress.
/// Whatever a hook throws ends the operation and leaves the calling thread with that exception.
struct ProverCall {
    RngPool rngs = RngPool::from_os();
    /// Called on the calling thread after every identity a search has expanded.
    std::function<void()> on_step;
    /// A phase of a build begins: its heading line (without line break) and its number of steps.
    std::function<void(const std::string& heading, size_t steps)> on_phase;
    /// One step of the current phase is done.
    std::function<void()> on_advance;
    /// The current phase is over.
    std::function<void()> on_phase_end;
};

/// The bounds of the searches that decide the candidate identities of a build.
struct BuildLimits {
    /// How many instructions longer than the candidate the identities of its search may be.
    size_t additional_size = 3;
    /// How many identities its search may queue before the candidate becomes an assumption.
    size_t count_limit = 50000000;
};

/// The prover: its assumptions, proved identities and rules (fields in this order, which is also the order of
/// its stored form). It only grows: `circ_map` is fixed by `build`, and the searches append to `assume` and
/// insert into `proved`.
struct IdentityProver {
    /// The assumptions, in the order they were made.
    std::vector<IdentityCirc> assume;
    /// Every identity known to follow from the assumptions under the rules, assumptions included.
    IdentitySet proved;
    /// The rewrite rules, keyed by representative form.
    CircMap circ_map;

    /// Derived from `circ_map` by `index_rules` (not part of the prover's value): for each entry, in entry order,
    /// the rule identity of each alternative, canonical and checked once. The rewriting steps look rule identities
    /// up here instead of canonicalising them again for every use; a prover whose index does not match its rules
    /// (one made field by field) gets them canonicalised in place, with the same results.
    std::vector<std::vector<HashedIdentity>> rule_index;
    /// The most instructions of a key of `circ_map` (set by `index_rules`): a block of more instructions, when
    /// no SWAP gate could shorten it, has no rules.
    size_t longest_key = SIZE_MAX;
    /// Made anew by `index_rules` (shared by copies, which have the same rules): the rewriting steps' per-thread
    /// memo of block representatives belongs to the rules of this token, and is dropped when another comes.
    std::shared_ptr<const int> rules_token;

    /// Computes `rule_index` and `longest_key` from `circ_map` on the pool (`build` does, and so does loading a
    /// prover). When a rule does not make an identity, leaves the prover without index, so that the failure
    /// comes where a rewriting step uses that rule.
    void index_rules(RngPool& rngs);

    // ---- rewriting steps (parallel; the workers only read the prover) ----

    /// One round of rewriting with proved rules: for every split (c1, c2) of `id` whose c1 has rules, every
    /// alternative a at most `additional_size` longer than c1's representative R whose rule identity
    /// (a followed by R⁻¹, canonical) is proved yields the canonical identity of a followed by c2 (relabelled as
    /// R). In the order of the splits, then of the rule lists; not deduplicated. An identity of 20 or more
    /// instructions is an index failure.
    std::vector<HashedIdentity> par_apply_rules(const IdentityCirc& id, size_t additional_size, RngPool& rngs) const;

    /// `par_apply_rules` for several identities in one parallel section; entry k is the step of request k, without
    /// the results in the request's `known` set. A failure of one identity's step stays with that entry. A result
    /// already known (in `known` or `proved`) skips the randomized check, which it passed when it was first made.
    std::vector<Rewrites<HashedIdentity>> par_apply_rules_batch(std::span<const RewriteRequest> requests,
                                                               RngPool& rngs) const;

    /// The same steps for every alternative within the size bound, proved or not: pairs (new identity, rule
    /// identity), from which together `id` follows.
    std::vector<std::pair<HashedIdentity, HashedIdentity>> par_transition_pairs(const IdentityCirc& id,
                                                                                size_t additional_size,
                                                                                RngPool& rngs) const;

    // ---- building and searching ----

    /// A prover built from the classes: every member's representative keyed to its class's other members as
    /// rules, then every candidate identity (the inverse of the class's first member followed by another member,
    /// canonical), shortest first, given to `add_identity` with the limits. Reports the two phases through the
    /// call's hooks.
    static IdentityProver build(ECCs eccs, const BuildLimits& limits, ProverCall& call);

    /// Adds one identity: derived when possible (everything its search met joins `proved`), else assumed.
    /// Returns true when it had to be assumed. An empty or already proved identity changes nothing. The prover
    /// changes only once a search has ended: a hook that throws during the search leaves it as it was.
    bool add_identity(const IdentityCirc& id, size_t additional_size, size_t count_limit, ProverCall& call);

    /// The bounded search of `add_identity`: (visited, assumed). Appends the identity to `assume` when it cannot
    /// be derived (after queueing more than `count_limit` identities, or when the search is exhausted); a shorter
    /// identity met on the way is added first (`add_identity`) and decides. The search meets identities at most
    /// `additional_size` instructions longer than `id`, and none longer than 19 instructions (the longest a
    /// rewriting step takes) unless `id` itself is.
    std::pair<IdentitySet, bool> add_identity_search(const IdentityCirc& id, size_t additional_size,
                                                     size_t count_limit, ProverCall& call);

    /// The same search without changing the prover: (nothing when derivable, else the identity that was not,
    /// visited). Gives up when the visited set holds more than `count_limit` identities. An identity without
    /// instructions is derivable.
    std::pair<std::optional<IdentityCirc>, IdentitySet> prove_identity_with_visited(const IdentityCirc& id,
                                                                                    size_t additional_size,
                                                                                    size_t count_limit,
                                                                                    ProverCall& call) const;

    /// The first part of `prove_identity_with_visited`.
    std::optional<IdentityCirc> prove_identity(const IdentityCirc& id, size_t additional_size, size_t count_limit,
                                               ProverCall& call) const;

    bool is_proved(const HashedIdentity& h) const { return proved.contains(h.id, h.hash); }

    /// The first half of `build` for one class: every member's representative keyed to the other members
    /// (relative to it) in `circ_map`, replacing an earlier entry of the same key. Returns the class's candidate
    /// identities; an empty class is an index failure.
    std::vector<IdentityCirc> add_class_rules(const ECC& cls, Rng& rng);
};

}  // namespace tandrel
