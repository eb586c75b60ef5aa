/*
 * Drops rule-class members that the rules kept so far can already reproduce. prune_for_search
 * sorts each class's members cheapest first, orders the classes by cheapest cost and then by
 * longest member, and feeds the accepted ones one at a time into a growing RuleIndex. derivable
 * runs a bounded breadth-first search over canonically ordered circuits, using match_at,
 * convex_region and replace_match with only rewrites that do not raise the cost. Because the kept
 * index grows in that order, each class is tested only against the classes accepted before it.
 */
#include "optimize/search_prune.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <unordered_set>

#include "optimize/circuit_dag.h"
#include "optimize/pattern_match.h"

namespace tandrel {

namespace {

uint32_t width_of(const std::vector<std::vector<Instr32>>& members) {
    // Starts at 1, so the width is at least one qubit and otherwise the highest qubit used plus
    // one.
    uint32_t w = 1;
    for (const auto& m : members)
        for (const Instr32& g : m)
            for (uint8_t q : g.qargs) w = std::max<uint32_t>(w, q + 1u);
    return w;
}

}  // namespace

bool derivable(const std::vector<Instr32>& from, const std::vector<Instr32>& to, uint32_t nqubits,
               const RuleIndex& rules, const SearchPruneOptions& options) {
    const CostKind kind = rules.kind();
    CanonicalScratch canon;
    std::vector<Instr32> target = to;
    canonical_order(target, nqubits, canon);
    const uint64_t target_hash = sequence_hash(target);
    const Cost target_cost = sequence_cost(to, kind);
    struct Node {
        std::vector<Instr32> circuit;
        Cost cost;
        size_t depth;
    };
    std::deque<Node> queue;
    std::unordered_set<uint64_t> seen;
    Node start{from, sequence_cost(from, kind), 0};
    canonical_order(start.circuit, nqubits, canon);
    // Success when the start already hashes like the target, or is already cheaper than it.
    if (sequence_hash(start.circuit) == target_hash || start.cost < target_cost) return true;
    seen.insert(sequence_hash(start.circuit));
    queue.push_back(std::move(start));
    CircuitDag dag;
    Match match;
    MatchRegion region;
    std::vector<Instr32> next;
    size_t visited = 0;
    // visited counts circuits taken from the queue, and max_nodes caps that count.
    while (!queue.empty() && visited < options.max_nodes) {
        Node cur = std::move(queue.front());
        queue.pop_front();
        ++visited;
        // Circuits at max_depth still count as visited but are not expanded.
        if (cur.depth >= options.max_depth) continue;
        dag.build(cur.circuit, nqubits);
        for (size_t pos = 0; pos < cur.circuit.size(); ++pos) {
            for (uint32_t pi : rules.anchored_at(cur.circuit[pos].gate)) {
                const Pattern& p = rules.pattern(pi);
                if (!match_at(p, cur.circuit, dag, int32_t(pos), match)) continue;
                // Convexity is computed at most once per match, and only when some replacement
                // passes the cost test.
                bool convex_known = false, convex = false;
                const Cost src = rules.cost(p.cls, p.member);
                for (uint32_t r : rules.replacements(pi)) {
                    // With a current cost of 10, a pattern member costing 4 and a replacement
                    // costing 3, c is 10 + 3 - 4 = 9.
                    const Cost c = cur.cost + rules.cost(p.cls, r) - src;
                    if (cur.cost < c) continue;  // never raise the cost
                    if (!convex_known) {
                        convex = convex_region(cur.circuit, dag, match, region);
                        convex_known = true;
                    }
                    // The region is the same for every replacement of this match, so the remaining
                    // replacements are skipped.
                    if (!convex) break;
                    replace_match(cur.circuit, match, region, rules.members(p.cls)[r], next);
                    canonical_order(next, nqubits, canon);
                    const uint64_t h = sequence_hash(next);
                    if (h == target_hash || c < target_cost) return true;
                    // Only hashes are stored, so circuits with equal hashes after canonical_order
                    // count as one.
                    if (!seen.insert(h).second) continue;
                    queue.push_back(Node{next, c, cur.depth + 1});
                }
            }
        }
    }
    return false;
}

SearchPruneResult prune_for_search(const std::vector<std::vector<std::vector<Instr32>>>& classes,
                                   const SearchPruneOptions& options, const std::function<void(size_t)>& poll) {
    const CostKind kind = options.cost;
    // Each class with its members in order of cost (then length and gates), the cheapest first.
    std::vector<std::vector<std::vector<Instr32>>> sorted = classes;
    std::vector<Cost> cheapest(sorted.size());
    std::vector<size_t> longest(sorted.size());
    for (size_t c = 0; c < sorted.size(); ++c) {
        auto& ms = sorted[c];
        std::stable_sort(ms.begin(), ms.end(), [&](const auto& a, const auto& b) {
            const Cost ca = sequence_cost(a, kind), cb = sequence_cost(b, kind);
            if (ca != cb) return ca < cb;
            // Ties in cost are broken by comparing the gate lists themselves.
            return a < b;
        });
        cheapest[c] = ms.empty() ? Cost{} : sequence_cost(ms[0], kind);
        for (const auto& m : ms) longest[c] = std::max(longest[c], m.size());
    }
    std::vector<size_t> order(sorted.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (cheapest[a] != cheapest[b]) return cheapest[a] < cheapest[b];
        return longest[a] < longest[b];
    });
    // Starts empty; each accepted class is added before the next class is tested.
    RuleIndex kept({}, kind);
    SearchPruneResult res;
    for (size_t done = 0; done < order.size(); ++done) {
        if (poll) poll(done);
        const auto& ms = sorted[order[done]];
        // Classes with fewer than two members are skipped and are not counted as dropped.
        if (ms.size() < 2) continue;
        const uint32_t width = width_of(ms);
        std::vector<std::vector<Instr32>> out{ms[0]};
        for (size_t m = 1; m < ms.size(); ++m) {
            // Every member is tested against the cheapest one, which is always kept.
            if (derivable(ms[m], ms[0], width, kept, options)) {
                ++res.dropped_members;
                continue;
            }
            out.push_back(ms[m]);
        }
        // A class left with only its cheapest member has nothing to rewrite and is counted as
        // dropped.
        if (out.size() < 2) {
            ++res.dropped_classes;
            continue;
        }
        kept.add_class(out);
        res.classes.push_back(std::move(out));
    }
    return res;
}

}  // namespace tandrel
