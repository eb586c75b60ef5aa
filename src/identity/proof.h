// Proofs of identity circuits: the tracker that finds, for an identity the prover's search has shown derivable,
// an explicit derivation from the prover's assumptions, and the exported proof, a list of identities each of which
// is an assumption or follows from two earlier-numbered ones by one rewriting step.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/hash_table64.h"
#include "core/u64_map.h"
#include "identity/identity_circ.h"
#include "identity/prover.h"

namespace tandrel {

/// Two node addresses: (partner, target) in a waiting list, (a, b) in a derivation.
using AddressPair = std::pair<uint64_t, uint64_t>;

/// A node that is not proved yet.
struct ProofWaiting {
    /// Set once the node's rewriting steps have been generated.
    bool expanded = false;
    /// (partner, target): this node and the partner together prove the target.
    std::vector<AddressPair> notify;

    friend bool operator==(const ProofWaiting&, const ProofWaiting&) = default;
};

/// A proved node: an assumption (nothing) or derived from the nodes at the two addresses.
struct ProofResult {
    std::optional<AddressPair> from;

    friend bool operator==(const ProofResult&, const ProofResult&) = default;
};

/// The state of one node of a proof search; a node only moves from waiting to proved.
using ProofFuture = std::variant<ProofWaiting, ProofResult>;

/// "Waiting { expanded: true, notify: [(1, 2)] }", "Result(None)" or "Result(Some((1, 2)))".
std::string debug(const ProofFuture& future);

/// One entry of a proof: an identity and either nothing (an assumption) or the indices of the two entries it
/// follows from.
using ProofEntry = std::pair<IdentityCirc, std::optional<std::pair<size_t, size_t>>>;

/// An exported proof. Entry 0 is the proved identity; indices refer to positions in the same list. Ordered
/// lexicographically by entries (identity first, then an assumption before any pair, then pairs).
struct Proof {
    std::vector<ProofEntry> entries;

    /// One line per entry: "i: <identity> <- j, k" or "i: <identity> <- ASSUME", each with a line break.
    std::string str() const;

    friend bool operator==(const Proof&, const Proof&) = default;
    friend std::strong_ordering operator<=>(const Proof& a, const Proof& b) { return a.entries <=> b.entries; }
};

/// A best-first search backwards from a target identity over the rewriting steps of a prover, recording for every
/// node the two nodes it follows from. Nodes are identity circuits addressed by their stable hash; all cross
/// references are addresses. Used by one thread for one export.
class ProofTracker {
public:
    /// Searches a derivation of `target` from the prover's assumptions through identities that are proved or in
    /// `visited` (the identities the prover's own search met), or through any identity when `visited` is null,
    /// with identities of at most length(target) plus `additional_size` instructions. Gives up, printing "Proof search exceeded limit of <limit> states.", when
    /// the tracker holds more than `count_limit` nodes. Prints a progress line to standard output before every
    /// 50th expansion, and calls `call.on_step` after each. True when the target is proved.
    bool prove(const IdentityProver& prover, const IdentityCirc& target, size_t additional_size, size_t count_limit,
               const IdentitySet* visited, ProverCall& call);

    /// Files `id` as proved without dependencies, replacing the value its address held (a different identity at
    /// that address is the collision failure of the table).
    void assume(IdentityCirc id);

    /// Records that the node of `id` (at `addr`, made waiting if new) and `waiter.first` together prove
    /// `waiter.second`. True when the node still needs expanding; false (and nothing recorded) when it is proved.
    bool wait(IdentityCirc id, uint64_t addr, AddressPair waiter);

    /// Node `a` has been proved and `b` is its partner for target `t`: when both are proved and `t` is still
    /// waiting, `t` becomes proved from (a, b), and so, in turn, does every target waiting on `t` whose partner
    /// is proved. True when `t` became proved by this call.
    bool notify(uint64_t a, uint64_t b, uint64_t t);

    /// Whether `target` can still be reached from `from` through waiting lists, not passing through the
    /// addresses in `reached` (to which every address passed is added). A missing or proved node reaches nothing
    /// but itself.
    bool check_reach(uint64_t from, uint64_t target, U64Map<bool>& reached) const;

    /// Whether proving the node at `h` can still help prove the node at `key`.
    bool prune(uint64_t h, uint64_t key) const;

    /// The proof of the proved node at `key`: nodes numbered in depth-first order from it (the first dependency
    /// before the second), each once. (Named with a trailing underscore: `export` is a keyword.)
    Proof export_(uint64_t key) const;

    /// Numbers the nodes reached from `addr` depth first into `index` (a node's index is its place in `index`).
    void export_inner(uint64_t addr, U64Map<size_t>& index) const;

    /// Called with each node as it is expanded and the size bound of its rewriting steps (diagnostics).
    std::function<void(const IdentityCirc& id, size_t bound)> on_expand;
    /// When set, `prove` writes nothing to standard output.
    bool quiet = false;
    /// When set, the nodes this other tracker has proved count as proved here, as leaves: a search stops at
    /// what earlier searches established (`take_results` then hands the new results over).
    const ProofTracker* proved_elsewhere = nullptr;

    /// Files every proved node of `other` that this tracker lacks, with its derivation. When `other` searched
    /// with this tracker as `proved_elsewhere` and proved its target, every node a derivation here names is then
    /// proved here too.
    void take_results(const ProofTracker& other);
    /// Whether the node at `addr` is proved.
    bool is_proved(uint64_t addr) const;

    /// Number of nodes.
    size_t size() const { return nodes_.size(); }
    /// The node at `addr`, or null.
    const HashTable64<IdentityCirc, ProofFuture>::Pair* node(uint64_t addr) const { return nodes_.address(addr); }

private:
    /// The waiting node at `addr`, or null when it is missing or proved.
    const ProofWaiting* waiting_at(uint64_t addr) const;

    HashTable64<IdentityCirc, ProofFuture> nodes_;
};

/// The prover's search for `id` again, and when it shows `id` derivable, an explicit proof of it from the
/// assumptions (`ProofTracker::prove` with the same bounds and the identities the search visited). Nothing when
/// the search does not show it derivable; a tracker that fails after a successful search is the internal failure
/// "Failed to export proof for proved identity". An identity without instructions holds without a proof step
/// and is its own one-entry proof.
///
/// The tracker first keeps to identities known to be derivable (proved, or met by the search). That is not
/// always enough: the build puts into `proved` every identity its searches met, also those reached from a
/// candidate by rewriting, which derive the candidate rather than follow from it; deriving them takes rule
/// identities (the reversed rules) that are often in neither set. When the first tracker finds no derivation, a
/// second one searches again through every identity within the same bounds.
std::optional<Proof> export_proof(const IdentityProver& prover, const IdentityCirc& id, size_t additional_size,
                                  size_t count_limit, ProverCall& call);

/// Reports the progress of `export_proofs`: (identities done, identities in all).
using ExportProgress = std::function<void(size_t done, size_t total)>;

/// The proofs of several identities in one pass (entry k for `ids[k]`): what the search for one identity proves
/// is kept for the others, so that a search stops where an earlier one got to, and the proof of an identity met
/// before is exported at once. Unlike `export_proof`, it does not first repeat the prover's search: the tracker
/// starts at once from the proved identities, then, when they give no derivation, from every identity within
/// the bounds; only when that fails too is the prover's search asked, and an identity it does not show
/// derivable gets nothing (one it does is the internal failure of `export_proof`). Proofs may differ in shape
/// from those of `export_proof` (they share sub-derivations), each a derivation as valid. Writes nothing to
/// standard output. Calls `progress` before each identity and at the end; the call's `on_step` hook runs after
/// every node a search expands, so that a long search can be watched and stopped too.
std::vector<std::optional<Proof>> export_proofs(const IdentityProver& prover, std::span<const IdentityCirc> ids,
                                                size_t additional_size, size_t count_limit, ProverCall& call,
                                                const ExportProgress& progress);

}  // namespace tandrel
