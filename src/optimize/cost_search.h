// The optimiser: a greedy pass of cost-reducing rewrites, then a best-first search over rewrites in which the
// cost may rise to a bound above the best found, with a capped queue, until a CPU-time budget is spent or the
// queue is empty. The best circuit is checked against the input before it is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "optimize/cost.h"
#include "optimize/equivalence_check.h"
#include "optimize/rule_index.h"

namespace tandrel {

/// The knobs of one run.
struct OptimizeOptions {
    /// CPU seconds for the whole run (greedy pass and search).
    double budget_seconds = 10.0;
    /// A rewritten circuit joins the queue while each part of its cost is at most `bound` times the best's.
    double bound = 1.05;
    /// The most circuits waiting in the queue; beyond it the costliest are dropped.
    size_t queue_capacity = 4096;
    /// The most circuit hashes remembered as seen (about 40 bytes each).
    size_t seen_capacity = size_t(1) << 22;
    /// Run the greedy pass only.
    bool greedy_only = false;
};

/// A snapshot for progress reports.
struct OptimizeProgress {
    /// "greedy" or "search".
    const char* phase = "greedy";
    uint64_t explored = 0;
    Cost best;
    size_t queued = 0;
    double seconds = 0;
};

/// Called about every 0.2 CPU seconds; returning false ends the run with the best circuit so far.
using ProgressFn = std::function<bool(const OptimizeProgress&)>;

/// Why the run ended.
enum class StopReason : uint8_t { BUDGET, EXHAUSTED, STOPPED };

struct OptimizeResult {
    std::vector<Instr32> circuit;
    Cost before;
    Cost after;
    /// Rewrites applied by the greedy pass, and in all on the way to the returned circuit.
    uint64_t greedy_rewrites = 0;
    uint64_t rewrites = 0;
    /// Circuits taken from the queue and expanded, and distinct circuits generated.
    uint64_t explored = 0;
    uint64_t generated = 0;
    /// CPU seconds until the returned circuit was found, and in all.
    double seconds_to_best = 0;
    double seconds = 0;
    StopReason stop = StopReason::EXHAUSTED;
    CheckMethod check = CheckMethod::EXACT;
};

/// Optimises `circuit` (qubits below `nqubits`) with `rules`. The result is checked against the input
/// (`check_equivalent`); a failing check is an internal failure.
OptimizeResult optimize_circuit(const std::vector<Instr32>& circuit, uint32_t nqubits, const RuleIndex& rules,
                                const OptimizeOptions& options, const ProgressFn& progress);

/// CPU seconds used by the calling thread.
double thread_cpu_seconds();

}  // namespace tandrel
