// The parallel pool: OpenMP worker threads, one per core. Every parallel section goes through these
// functions. Results keep input order; the exception of the lowest failing index is re-thrown on the caller
// once all workers have stopped (later tasks are skipped as soon as one fails).
#pragma once

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

namespace tandrel {

/// Number of worker threads of a parallel section: one per processor.
inline int pool_threads() {
    static const int n = omp_get_num_procs() > 0 ? omp_get_num_procs() : 1;
    return n;
}

/// The index of the calling thread within the running parallel section (0 on the calling thread outside one);
/// always below `pool_threads()`.
inline int pool_thread_index() { return omp_get_thread_num(); }

/// Runs `f(i)` for every i in [0, n) on the pool. Tasks must touch plain values only.
template <class F>
void parallel_for(size_t n, F&& f) {
    if (n == 0) return;
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors;
    size_t first_error = n;
    const int threads = n == 1 ? 1 : pool_threads();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (size_t i = 0; i < n; ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
            f(i);
        } catch (...) {
#pragma omp critical(tandrel_parallel_error)
            {
                if (i < first_error) {
                    first_error = i;
                    errors.assign(1, std::current_exception());
                }
            }
            failed.store(true, std::memory_order_relaxed);
        }
    }
    if (!errors.empty()) std::rethrow_exception(errors.front());
}

/// Lets the pool's other threads help a job that the calling thread drives: `lead()` runs on the calling thread
/// while `help()` runs on each other thread of a section of `threads` threads (fewer when the runtime gives
/// fewer; `lead` must then manage alone). When `lead` returns or throws, `stop()` runs on the calling thread and
/// must make every `help` return soon (helpers that wait for work must be woken). Then the exception of `lead`,
/// else the first of a helper, is re-thrown on the caller. Helpers touch plain values only; how they wait for
/// work is theirs to choose, so that none spins for long on a machine whose cores are taken.
template <class Lead, class Help, class Stop>
void parallel_lead(int threads, Lead&& lead, Help&& help, Stop&& stop) {
    if (threads <= 1) {
        lead();
        return;
    }
    std::exception_ptr lead_error, help_error;
#pragma omp parallel num_threads(threads)
    {
        if (omp_get_thread_num() == 0) {
            try {
                lead();
            } catch (...) {
                lead_error = std::current_exception();
            }
            stop();
        } else {
            try {
                help();
            } catch (...) {
#pragma omp critical(tandrel_parallel_error)
                {
                    if (!help_error) help_error = std::current_exception();
                }
            }
        }
    }
    if (lead_error) std::rethrow_exception(lead_error);
    if (help_error) std::rethrow_exception(help_error);
}

/// Ordered parallel map: element i of the result is `f(i)`.
template <class F>
auto parallel_map(size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, size_t>> {
    using R = std::invoke_result_t<F&, size_t>;
    std::vector<std::optional<R>> slots(n);
    parallel_for(n, [&](size_t i) { slots[i].emplace(f(i)); });
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace tandrel
