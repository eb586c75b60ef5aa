#include "identity/proof.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <queue>

#include "core/panic.h"

namespace tandrel {

namespace {

/// Writes `text` to standard output. Output that cannot be written (a closed pipe, a full disk) must not cost the
/// search: after the first failure nothing more is written.
void print_out(bool& enabled, const std::string& text) {
    if (!enabled) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::clearerr(stdout);
        enabled = false;
    }
}

void append_hex(std::string& out, uint64_t x) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, x, 16).ptr;
    out.append(buf, end);
}

void append_pair(std::string& out, AddressPair p) {
    out += '(';
    out += std::to_string(p.first);
    out += ", ";
    out += std::to_string(p.second);
    out += ')';
}

/// Shortest first, then the smaller address.
using Frontier = std::priority_queue<std::pair<size_t, uint64_t>, std::vector<std::pair<size_t, uint64_t>>,
                                     std::greater<>>;

}  // namespace

std::string debug(const ProofFuture& future) {
    if (const auto* w = std::get_if<ProofWaiting>(&future)) {
        std::string out = "Waiting { expanded: ";
        out += w->expanded ? "true" : "false";
        out += ", notify: [";
        for (size_t i = 0; i < w->notify.size(); ++i) {
            if (i) out += ", ";
            append_pair(out, w->notify[i]);
        }
        return out + "] }";
    }
    const auto& from = std::get<ProofResult>(future).from;
    if (!from) return "Result(None)";
    std::string out = "Result(Some(";
    append_pair(out, *from);
    return out + "))";
}

std::string Proof::str() const {
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [id, from] = entries[i];
        out += std::to_string(i);
        out += ": ";
        out += id.str();
        if (from) {
            out += " <- ";
            out += std::to_string(from->first);
            out += ", ";
            out += std::to_string(from->second);
        } else {
            out += " <- ASSUME";
        }
        out += '\n';
    }
    return out;
}

const ProofWaiting* ProofTracker::waiting_at(uint64_t addr) const {
    const auto* node = nodes_.address(addr);
    return node ? std::get_if<ProofWaiting>(&node->second) : nullptr;
}

bool ProofTracker::is_proved(uint64_t addr) const {
    const auto* node = nodes_.address(addr);
    return node && std::holds_alternative<ProofResult>(node->second);
}

void ProofTracker::assume(IdentityCirc id) { nodes_.insert(std::move(id), ProofResult{}); }

bool ProofTracker::wait(IdentityCirc id, uint64_t addr, AddressPair waiter) {
    auto& node = nodes_.address_or(addr, std::move(id), ProofWaiting{});
    auto* w = std::get_if<ProofWaiting>(&node.second);
    if (!w) return false;
    w->notify.push_back(waiter);
    return !w->expanded;
}

bool ProofTracker::notify(uint64_t a, uint64_t b, uint64_t t) {
    // Proves `t` from (a, b) when it can, giving back the waiting list it had.
    auto resolve = [this](uint64_t a, uint64_t b, uint64_t t) -> std::optional<std::vector<AddressPair>> {
        if (!is_proved(a) || !is_proved(b)) return std::nullopt;
        auto* node = nodes_.address_mut(t);
        if (!node) return std::nullopt;
        auto* w = std::get_if<ProofWaiting>(&node->second);
        if (!w) return std::nullopt;
        std::vector<AddressPair> waiting = std::move(w->notify);
        node->second = ProofResult{AddressPair{a, b}};
        return waiting;
    };
    std::optional<std::vector<AddressPair>> first = resolve(a, b, t);
    if (!first) return false;
    // A proof passes on to the waiters of each newly proved node, depth first in waiting-list order. A chain of
    // waiters can be as long as the search is large, so the walk keeps its own stack instead of the call stack.
    struct Frame {
        uint64_t proved;
        std::vector<AddressPair> waiting;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{t, std::move(*first)});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.waiting.size()) {
            check(is_proved(f.proved), "matches!(self.0.address(id2).unwrap().1, ProofFuture::Result(_))");
            stack.pop_back();
            continue;
        }
        const uint64_t proved = f.proved;
        const auto [partner, target] = f.waiting[f.next++];
        if (auto waiting = resolve(proved, partner, target)) stack.push_back(Frame{target, std::move(*waiting)});
    }
    return true;
}

bool ProofTracker::check_reach(uint64_t from, uint64_t target, U64Map<bool>& reached) const {
    if (from == target) return true;
    if (!waiting_at(from)) return false;
    // Depth first through the waiting lists, with its own stack: (node, next entry of its list).
    std::vector<std::pair<const ProofWaiting*, size_t>> stack{{waiting_at(from), 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next == node->notify.size()) {
            stack.pop_back();
            continue;
        }
        const uint64_t up = node->notify[next++].second;
        if (!reached.try_emplace(up, true).second) continue;
        if (up == target) return true;
        if (const ProofWaiting* w = waiting_at(up)) stack.emplace_back(w, 0);
    }
    return false;
}

bool ProofTracker::prune(uint64_t h, uint64_t key) const {
    U64Map<bool> reached;
    reached.try_emplace(h, true);
    return check_reach(h, key, reached);
}

void ProofTracker::export_inner(uint64_t addr, U64Map<size_t>& index) const {
    // Depth first, first dependency before second; a node is numbered when first reached. Its own stack, as
    // derivations can be long chains.
    std::vector<uint64_t> stack{addr};
    while (!stack.empty()) {
        const uint64_t x = stack.back();
        stack.pop_back();
        if (!index.try_emplace(x, index.size()).second) continue;
        const auto* node = nodes_.address(x);
        check(node != nullptr, "self.0.address(id).is_some()");
        if (const auto* r = std::get_if<ProofResult>(&node->second); r && r->from) {
            stack.push_back(r->from->second);
            stack.push_back(r->from->first);
        }
    }
}

Proof ProofTracker::export_(uint64_t key) const {
    U64Map<size_t> index;
    export_inner(key, index);
    Proof proof;
    proof.entries.reserve(index.size());
    for (const auto& [addr, i] : index) {
        const auto& [id, future] = *nodes_.address(addr);
        const auto* result = std::get_if<ProofResult>(&future);
        if (!result) {
            std::string message = "(";
            message += id.debug();
            message += ", ";
            message += debug(future);
            panic(message + ")");
        }
        std::optional<std::pair<size_t, size_t>> from;
        if (result->from) from.emplace(*index.find(result->from->first), *index.find(result->from->second));
        proof.entries.emplace_back(id, from);
    }
    return proof;
}

bool ProofTracker::prove(const IdentityProver& prover, const IdentityCirc& target, size_t additional_size,
                         size_t count_limit, const IdentitySet* visited, ProverCall& call) {
    // Leaves: the assumptions, and identities without instructions, which hold without a rewriting step.
    IdentitySet assumptions;
    for (const IdentityCirc& a : prover.assume) assumptions.try_emplace(a, a.hash_value());
    auto is_leaf = [&](const IdentityCirc& id, uint64_t h) {
        if (id.len() == 0 || assumptions.contains(id, h)) return true;
        if (!proved_elsewhere || !proved_elsewhere->is_proved(h)) return false;
        return proved_elsewhere->node(h)->first == id;
    };
    // Only identities already known to follow from the assumptions are worth a node.
    auto is_known = [&](const HashedIdentity& h) {
        return !visited || prover.is_proved(h) || visited->contains(h.id, h.hash);
    };

    const uint64_t key = target.hash_value();
    if (is_leaf(target, key)) {
        assume(target);
        return true;
    }
    const size_t max_len = target.len() + additional_size;
    nodes_.insert(target, ProofWaiting{});
    Frontier frontier;
    frontier.emplace(target.len(), key);
    size_t expansions = 0;
    bool printing = !quiet;
    std::string line;
    while (!frontier.empty()) {
        const auto [len, h] = frontier.top();
        frontier.pop();
        if (nodes_.size() > count_limit) {
            print_out(printing, "Proof search exceeded limit of " + std::to_string(count_limit) + " states.\n");
            return false;
        }
        if (!prune(h, key)) continue;
        auto& [id, future] = *nodes_.address_mut(h);
        if (expansions % 50 == 0) {
            line = "\nExploring ";
            append_hex(line, h);
            line += ' ';
            line += std::to_string(len);
            line += ' ';
            line += id.str();
            line += " (";
            line += std::to_string(frontier.size());
            line += " queued)\n";
            print_out(printing, line);
        }
        // Expansion: every rewriting step of the node whose two parts are known becomes a way to prove it.
        if (auto* w = std::get_if<ProofWaiting>(&future); w && !w->expanded) {
            w->expanded = true;
            // A rule identity can be up to two instructions longer than the bound, and still be a node.
            const size_t bound = max_len > id.len() ? max_len - id.len() : 0;
            if (on_expand) on_expand(id, bound);
            for (auto& [next, rule] : prover.par_transition_pairs(id, bound, call.rngs)) {
                if (!is_known(next) || !is_known(rule)) continue;
                const uint64_t n = next.hash, r = rule.hash;
                const size_t next_len = next.id.len(), rule_len = rule.id.len();
                if (is_leaf(next.id, n)) {
                    assume(std::move(next.id));
                } else if (wait(std::move(next.id), n, {r, h})) {
                    check(n != key, "id1hash != key");
                    frontier.emplace(next_len, n);
                }
                if (is_leaf(rule.id, r)) {
                    assume(std::move(rule.id));
                } else if (wait(std::move(rule.id), r, {n, h})) {
                    check(r != key, "id2hash != key");
                    frontier.emplace(rule_len, r);
                }
                if (notify(n, r, h)) break;
            }
        }
        ++expansions;
        if (call.on_step) call.on_step();
        if (is_proved(key)) return true;
    }
    return false;
}

void ProofTracker::take_results(const ProofTracker& other) {
    for (const auto& [addr, node] : other.nodes_) {
        if (!std::holds_alternative<ProofResult>(node.second) || nodes_.address(addr)) continue;
        nodes_.insert(node.first, node.second);
    }
}

namespace {

/// Proves `id` as an export does, into `known` or `any` (both empty): first through the identities known to be
/// derivable (the prover's proved set and `visited`), then, when that finds no derivation short of its node limit,
/// through every identity within the bounds (an identity the prover met on the way may need rules it never
/// proved). The tracker that proved it, or null when neither did; a search stopped by the node limit would stop
/// there again, and is the export's failure.
const ProofTracker* prove_for_export(const IdentityProver& prover, const IdentityCirc& id, size_t additional_size,
                                     size_t count_limit, const IdentitySet& visited, ProofTracker& known,
                                     ProofTracker& any, ProverCall& call) {
    if (known.prove(prover, id, additional_size, count_limit, &visited, call)) return &known;
    if (known.size() > count_limit) panic("Failed to export proof for proved identity");
    return any.prove(prover, id, additional_size, count_limit, nullptr, call) ? &any : nullptr;
}

}  // namespace

std::vector<std::optional<Proof>> export_proofs(const IdentityProver& prover, std::span<const IdentityCirc> ids,
                                                size_t additional_size, size_t count_limit, ProverCall& call,
                                                const ExportProgress& progress) {
    ProofTracker done;
    const IdentitySet no_visited;
    std::vector<std::optional<Proof>> out;
    out.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        if (progress) progress(k, ids.size());
        const IdentityCirc& id = ids[k];
        const uint64_t key = id.hash_value();
        if (!done.is_proved(key)) {
            // Each search stops at what the earlier ones proved, and hands its own results over.
            ProofTracker known, any;
            known.quiet = any.quiet = true;
            known.proved_elsewhere = any.proved_elsewhere = &done;
            const ProofTracker* proved =
                prove_for_export(prover, id, additional_size, count_limit, no_visited, known, any, call);
            if (!proved) {
                if (prover.prove_identity(id, additional_size, count_limit, call)) {  // not derivable
                    out.emplace_back();
                    continue;
                }
                panic("Failed to export proof for proved identity");
            }
            done.take_results(*proved);
        }
        out.push_back(done.export_(key));
    }
    if (progress) progress(ids.size(), ids.size());
    return out;
}

std::optional<Proof> export_proof(const IdentityProver& prover, const IdentityCirc& id, size_t additional_size,
                                  size_t count_limit, ProverCall& call) {
    auto [unproved, visited] = prover.prove_identity_with_visited(id, additional_size, count_limit, call);
    if (unproved) return std::nullopt;
    ProofTracker known, any;
    const ProofTracker* proved = prove_for_export(prover, id, additional_size, count_limit, visited, known, any, call);
    if (!proved) panic("Failed to export proof for proved identity");
    return proved->export_(id.hash_value());
}

}  // namespace tandrel
