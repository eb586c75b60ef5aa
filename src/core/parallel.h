// The parallel pool: OpenMP worker threads, by default as many as the OpenMP runtime gives a parallel region
// (OMP_NUM_THREADS when set, else one per processor), or the number `set_pool_threads` chose for the process.
// Every parallel section goes through these functions. Results keep input order; the exception of the lowest failing index is re-thrown on the caller
// once all workers have stopped (later tasks are skipped as soon as one fails).
#pragma once

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/panic.h"

namespace tandrel {

/// The most threads a parallel section may be given (a bound far above any machine this runs on, so that a
/// mistyped count cannot start thousands of threads).
inline constexpr int MAX_POOL_THREADS = 1024;

/// The pool's default size: what the OpenMP runtime gives a parallel region (it reads OMP_NUM_THREADS, else takes
/// one thread per processor it may run on), within 1 .. `MAX_POOL_THREADS`.
inline int default_pool_threads() {
    static const int n = [] {
        const int max = omp_get_max_threads();
        return max < 1 ? 1 : (max > MAX_POOL_THREADS ? MAX_POOL_THREADS : max);
    }();
    return n;
}

/// The size chosen for the process (0 while none is chosen).
inline std::atomic<int>& pool_threads_chosen() {
    static std::atomic<int> n{0};
    return n;
}

/// Number of worker threads of a parallel section.
inline int pool_threads() {
    const int chosen = pool_threads_chosen().load(std::memory_order_relaxed);
    return chosen > 0 ? chosen : default_pool_threads();
}

/// Sets the number of worker threads of the parallel sections that start from now on, for the whole process; 0
/// restores the default. A count outside 0 .. `MAX_POOL_THREADS` is an internal failure (callers check it).
inline void set_pool_threads(int n) {
    check(n >= 0 && n <= MAX_POOL_THREADS, "n >= 0 && n <= MAX_POOL_THREADS");
    pool_threads_chosen().store(n, std::memory_order_relaxed);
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
