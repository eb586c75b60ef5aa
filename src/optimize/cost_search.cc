/*
 * Lowers a gate sequence's cost with the rules of a `RuleIndex`. Greedy passes apply the best
 * cost-lowering rewrite at each match until a pass finds none, and the result is put in canonical
 * order. A best-first search then expands queued circuits and queues each new distinct rewrite
 * whose cost stays within the bound. Both phases share one `Workspace` and one `RunClock`, which
 * handles the CPU budget and progress reports. Costs are tracked by deltas, re-summed at the end,
 * and the returned circuit is checked against the input.
 */
#include "optimize/cost_search.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>
#include <unordered_set>

#include "core/errors.h"
#include "optimize/circuit_dag.h"
#include "optimize/pattern_match.h"

namespace tandrel {

// Uses the calling thread's CPU time, so time spent waiting or in other threads does not count
// against the budget.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

namespace {

constexpr double REPORT_EVERY = 0.2;

/// The clock of one run: budget, progress reports and the stop request.
struct RunClock {
    double start;
    double budget;
    // Measured from start like budget; it begins at REPORT_EVERY, so the first report comes 0.2 s
    // into the run.
    double next_report;
    // Held by reference, so the caller's callback must outlive the clock.
    const ProgressFn& progress;
    // Nothing resets this, so once a callback returns false every later over() is true.
    bool stopped = false;

    double elapsed() const { return thread_cpu_seconds() - start; }
    /// Reports if due; true when the run must end.
    bool over(const OptimizeProgress& now_state) {
        const double now = elapsed();
        if (now >= next_report) {
            // The next report is due REPORT_EVERY after now, not after the missed time, so a late
            // check triggers one report, not a burst.
            next_report = now + REPORT_EVERY;
            OptimizeProgress p = now_state;
            p.seconds = now;
            if (progress && !progress(p)) stopped = true;
        }
        return stopped || now >= budget;
    }
};

/// Scratch of the matching loops, reused for every circuit.
struct Workspace {
    CircuitDag dag;
    Match match;
    MatchRegion region;
    std::vector<Instr32> next;
    CanonicalScratch canon;
};

/// One pass of the greedy phase: scans the circuit and applies the cheapest cost-reducing rewrite of each match
/// found, resuming a little before the rewritten region. Returns the number of rewrites.
uint64_t greedy_pass(std::vector<Instr32>& circuit, uint32_t nqubits, const RuleIndex& rules, Cost& cost,
                     Workspace& w, RunClock& clock) {
    uint64_t applied = 0;
    w.dag.build(circuit, nqubits);
    size_t pos = 0;
    OptimizeProgress state;
    while (pos < circuit.size()) {
        // The clock is read only every 64 positions; a pass cut short returns the rewrites it has
        // already made.
        if ((pos & 63) == 0) {
            state.best = cost;
            if (clock.over(state)) return applied;
        }
        bool rewritten = false;
        for (uint32_t pi : rules.anchored_at(circuit[pos].gate)) {
            const Pattern& p = rules.pattern(pi);
            if (!match_at(p, circuit, w.dag, int32_t(pos), w.match)) continue;
            const Cost from = rules.cost(p.cls, p.member);
            int64_t best_r = -1;
            Cost best_delta{0, 0};
            for (uint32_t r : rules.replacements(pi)) {
                const Cost delta = rules.cost(p.cls, r) - from;
                // Only a strictly lower cost qualifies, compared as (primary, total): a delta of
                // (0, -1) qualifies and (1, -3) never does. On ties the first replacement listed
                // wins.
                if (delta < best_delta) {
                    best_delta = delta;
                    best_r = r;
                }
            }
            // With no cost-lowering replacement, or a match that cannot be lifted out as one
            // block, the next anchored pattern is tried.
            if (best_r < 0 || !convex_region(circuit, w.dag, w.match, w.region)) continue;
            replace_match(circuit, w.match, w.region, rules.members(p.cls)[size_t(best_r)], w.next);
            const size_t lo = size_t(w.region.lo);
            circuit.swap(w.next);
            // The cost is updated by the delta rather than re-summed; optimize_circuit checks the
            // final sum.
            cost = cost + best_delta;
            ++applied;
            // The splice shifts gate indices, so the graph is rebuilt before any further match.
            w.dag.build(circuit, nqubits);
            // Backs up 16 positions so that matches starting before the rewritten region, which
            // may now cover it, are found: lo = 40 resumes at 24, lo = 10 at 0.
            pos = lo > 16 ? lo - 16 : 0;
            rewritten = true;
            break;
        }
        if (!rewritten) ++pos;
    }
    return applied;
}

/// A queued circuit: its cost, the rewrites that led to it and an arrival number (first come first served
/// among equal costs).
using QueueKey = std::tuple<Cost, uint64_t>;
struct Queued {
    std::vector<Instr32> circuit;
    // Counts every step from the input, greedy ones included.
    uint64_t rewrites;
};

}  // namespace

OptimizeResult optimize_circuit(const std::vector<Instr32>& input, uint32_t nqubits, const RuleIndex& rules,
                                const OptimizeOptions& options, const ProgressFn& progress) {
    // Qubits are stored as bytes that must stay below the NONE marker.
    if (nqubits > MAX_CIRCUIT_QUBITS)
        throw InvalidValue("a circuit of " + std::to_string(nqubits) + " qubits; up to " +
                           std::to_string(MAX_CIRCUIT_QUBITS) + " are taken");
    std::vector<bool> used(nqubits);
    for (const Instr32& g : input)
        for (uint8_t q : g.qargs) {
            // A gate on a qubit at or beyond nqubits is an index failure before any work starts.
            check_index(q, nqubits);
            used[q] = true;
        }
    // The result is checked on the input's qubits: refuse before the search a circuit too wide to check.
    if (const size_t width = size_t(std::count(used.begin(), used.end(), true)); width > MAX_RANDOM_CHECK_WIDTH)
        throw InvalidValue("the circuit uses " + std::to_string(width) + " qubits; circuits on up to " +
                           std::to_string(MAX_RANDOM_CHECK_WIDTH) + " are optimised");
    OptimizeResult res;
    RunClock clock{thread_cpu_seconds(), options.budget_seconds, REPORT_EVERY, progress};
    Workspace w;
    const CostKind kind = rules.kind();
    std::vector<Instr32> circuit = input;
    Cost cost = sequence_cost(circuit, kind);
    res.before = cost;

    // Greedy passes until one finds nothing.
    while (true) {
        const uint64_t n = greedy_pass(circuit, nqubits, rules, cost, w, clock);
        res.greedy_rewrites += n;
        // The budget is tested again so that a pass that ended on its own still stops the loop
        // once the time is spent.
        if (n == 0 || clock.stopped || clock.elapsed() >= options.budget_seconds) break;
    }
    // Putting this circuit in canonical order lets its hash match the canonicalised rewrites, so
    // the search does not queue it a second time.
    canonical_order(circuit, nqubits, w.canon);
    std::vector<Instr32> best = circuit;
    Cost best_cost = cost;
    uint64_t best_rewrites = res.greedy_rewrites;
    res.seconds_to_best = clock.elapsed();

    if (!options.greedy_only && !clock.stopped && clock.elapsed() < options.budget_seconds) {
        std::unordered_set<uint64_t> seen;
        // The map is ordered by (cost, arrival), so begin is the cheapest and earliest queued
        // circuit and the last entry is the costliest and latest.
        std::map<QueueKey, Queued> queue;
        uint64_t arrivals = 0;
        seen.insert(sequence_hash(circuit));
        queue.emplace(QueueKey{cost, arrivals++}, Queued{circuit, res.greedy_rewrites});
        OptimizeProgress state;
        state.phase = "search";
        // Stays EXHAUSTED only if the queue runs empty; each break below replaces it.
        res.stop = StopReason::EXHAUSTED;
        while (!queue.empty()) {
            state.explored = res.explored;
            state.best = best_cost;
            state.queued = queue.size();
            if (clock.over(state)) {
                res.stop = clock.stopped ? StopReason::STOPPED : StopReason::BUDGET;
                break;
            }
            auto first = queue.begin();
            const Cost cur_cost = std::get<0>(first->first);
            // The entry is moved out and erased before its expansion, which inserts new entries
            // into the map.
            Queued cur = std::move(first->second);
            queue.erase(first);
            ++res.explored;
            w.dag.build(cur.circuit, nqubits);
            bool out_of_time = false;
            for (size_t pos = 0; pos < cur.circuit.size() && !out_of_time; ++pos) {
                // Long circuits: keep to the budget within one expansion too.
                if ((pos & 63) == 63) out_of_time = clock.over(state);
                for (uint32_t pi : rules.anchored_at(cur.circuit[pos].gate)) {
                    const Pattern& p = rules.pattern(pi);
                    if (!match_at(p, cur.circuit, w.dag, int32_t(pos), w.match)) continue;
                    // Convexity depends only on the match, so it is computed at most once and
                    // shared by all its replacements; a non-convex match skips them all.
                    bool convex_known = false, convex = false;
                    const Cost from = rules.cost(p.cls, p.member);
                    for (uint32_t r : rules.replacements(pi)) {
                        const Cost c = cur_cost + rules.cost(p.cls, r) - from;
                        // Both parts must stay within bound times the best so far: a best of (20,
                        // 100) with bound 1.05 admits up to (21, 105). The best can fall during
                        // the search, which tightens the limit.
                        if (double(c.primary) > options.bound * double(best_cost.primary) ||
                            double(c.total) > options.bound * double(best_cost.total))
                            continue;
                        if (!convex_known) {
                            convex = convex_region(cur.circuit, w.dag, w.match, w.region);
                            convex_known = true;
                        }
                        if (!convex) break;
                        replace_match(cur.circuit, w.match, w.region, rules.members(p.cls)[r], w.next);
                        // Canonical order before hashing lets the same circuit, reached through
                        // rewrites at different positions, be recognised as seen.
                        canonical_order(w.next, nqubits, w.canon);
                        // The set of seen circuits is bounded: past its capacity it starts afresh (a circuit
                        // may then be queued again, which costs time, never correctness).
                        if (seen.size() >= options.seen_capacity) seen.clear();
                        // A circuit whose hash is already in the set is neither counted nor
                        // queued.
                        if (!seen.insert(sequence_hash(w.next)).second) continue;
                        ++res.generated;
                        // The best is recorded here, before the queue cap below can drop this same
                        // circuit.
                        if (c < best_cost) {
                            best = w.next;
                            best_cost = c;
                            best_rewrites = cur.rewrites + 1;
                            res.seconds_to_best = clock.elapsed();
                        }
                        queue.emplace(QueueKey{c, arrivals++}, Queued{w.next, cur.rewrites + 1});
                        // Erases the greatest key, which can be the entry just added.
                        if (queue.size() > options.queue_capacity) queue.erase(std::prev(queue.end()));
                    }
                }
            }
            // An expansion cut short keeps the circuits it has already queued and the best it
            // found.
            if (out_of_time) {
                res.stop = clock.stopped ? StopReason::STOPPED : StopReason::BUDGET;
                break;
            }
        }
    } else if (!options.greedy_only) {
        // The search was due, but the greedy phase used up the budget or was stopped; a stop
        // request is turned into STOPPED just below. With greedy_only the default EXHAUSTED stays.
        res.stop = StopReason::BUDGET;
    }
    res.seconds = clock.elapsed();
    // A stop request outranks the other reasons, including one first seen inside an expansion.
    if (clock.stopped) res.stop = StopReason::STOPPED;
    // Without a rewrite the input is handed back as it was, not in canonical order.
    res.circuit = best_rewrites == 0 ? input : std::move(best);
    res.after = best_cost;
    res.rewrites = best_rewrites;
    // The tracked cost was built from rule-table deltas; re-summing the returned sequence confirms
    // that they agree.
    check_eq(sequence_cost(res.circuit, kind), res.after, "cost of the optimised circuit");
    // With nothing rewritten, the input itself is returned without an equivalence check.
    if (best_rewrites == 0) {
        res.check = CheckMethod::UNCHANGED;
        return res;
    }
    const EquivalenceCheck verdict = check_equivalent(input, res.circuit, nqubits);
    // Any mismatch between input and result is an internal failure, and the message names the
    // check method used.
    if (!verdict.equal)
        panic(std::string("the optimised circuit differs from the input (") +
              (verdict.method == CheckMethod::EXACT ? "exact" : "random-state") + " check)");
    res.check = verdict.method;
    return res;
}

}  // namespace tandrel
