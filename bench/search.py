"""RawECCs.generate on fixed workloads, and the stages of a whole job after it: per workload, one thread against
every thread, the search's wall time, circuits evaluated per second per thread, simplification of the
multi-member buckets (`simplify(multi_only=True)`, the classes a job writes), the Quartz export, and the peak
memory of each stage; the one-thread run also times the evaluator alone on the same circuits.

Each workload runs in a fresh process (so that its memory figures are its own), after a small warm-up search; the
search is timed over the best of three runs up to size 7 and once beyond. The one-thread run is pinned to one
processor, which makes the search run on the calling thread only. A stage's peak is the most memory the process
held during that stage (the kernel's high-water mark, reset when the stage starts). The evaluator-alone figure
evaluates, from scratch, every circuit the search evaluated (each explored representative followed by each
instruction), without filing anything.

Goals:
- the search runs at no less than half the evaluator-alone throughput on the same circuits;
- for h, t, cx (tdg added) on 3 qubits, on one thread: size 5 within 0.26 s and 28 MB, size 6 within 2.9 s and
  200 MB (a tenth of a widely used peer generator's figures on a machine like this one), size 7 in minutes;
- simplification and export together peak at no more than 1.5 times the search's peak;
- two threads are at least 1.6 times faster than one with both cores free (sizes 8 and 9), and never below 0.95
  times on a busy machine.

    python bench/search.py            every workload
    python bench/search.py --quick    up to size 6
"""

import math
import os
import resource
import sys
import tempfile
import time

from fresh_process import quiet_stdout, spawn, worker

# Best of this many runs of each search up to size 7 (the machine is shared; the best run is the least disturbed).
REPEATS = 3

WORKLOADS = [
    # (qubits, gates, max_size)
    (3, ["h", "t", "cx"], 4),
    (3, ["h", "t", "cx"], 5),
    (3, ["h", "t", "cx"], 6),
    (3, ["h", "t", "cx"], 7),
    (3, ["h", "t", "cx"], 8),
    (3, ["h", "t", "cx"], 9),
    (2, ["h", "x", "cx"], 6),
    (4, ["h", "t", "cx"], 8),
]


def reset_peak():
    """Resets the kernel's high-water mark of this process's resident memory, where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_mb():
    """The high-water mark of resident memory since the last reset (the process's peak where it cannot be reset)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_one(n, names, max_size, cores):
    """One workload in this process; returns its figures."""
    from tandrel import Evaluator, Gate, RawECCs
    from tandrel import _probe as probe

    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    e = Evaluator(n)
    gates = [Gate.from_name(x) for x in names]
    with quiet_stdout():
        # Process-wide tables (kernels, permutation tables, per-thread scratch) are built by a first small run.
        RawECCs.generate(e, gates, 1)
        wall = math.inf
        for _ in range(REPEATS if max_size <= 7 else 1):
            table = None  # the previous table goes before the next is built
            reset_peak()
            t0 = time.perf_counter()
            table, counters = RawECCs.generate(e, gates, max_size)
            wall = min(wall, time.perf_counter() - t0)
        search_peak = peak_mb()
    info = probe.raw_eccs_info(table)
    out = {
        "wall": wall,
        "counters": counters,
        "buckets": info["buckets"],
        "triples": info["triples"],
        "bytes_per_circuit": info["memory_bytes"] / info["triples"],
        "table_mb": info["memory_bytes"] / 2**20,
        "search_peak_mb": search_peak,
        "base_rss_mb": base_rss,
        "pool_threads": probe.pool_threads(),
    }
    if cores == 1:
        instrs = probe.generator_instrs(gates, n)
        count, ns = probe.bench_table_evaluations(table, e, instrs, max_size)
        assert count == counters[1]
        out["eval_alone_per_s"] = 1e9 / ns

    # The rest of a job, as the command line runs it: the classes to write, then the file.
    reset_peak()
    t0 = time.perf_counter()
    classes = table.simplify(multi_only=True)
    table = None
    out["simplify"] = time.perf_counter() - t0
    out["simplify_peak_mb"] = peak_mb()
    with tempfile.TemporaryDirectory() as d:
        reset_peak()
        t0 = time.perf_counter()
        classes.dump_quartz(os.path.join(d, "eccs.json"))
        out["export"] = time.perf_counter() - t0
        out["export_peak_mb"] = peak_mb()
        out["export_mb"] = os.path.getsize(os.path.join(d, "eccs.json")) / 2**20
    return out


def main():
    if worker(run_one):
        return
    workloads = [w for w in WORKLOADS if w[2] <= 6] if "--quick" in sys.argv else WORKLOADS
    print(f"machine load (1, 5, 15 min) at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(
        f"{'workload':<24} {'thr':>3} {'search s':>9} {'circs/s/thr':>11} {'vs alone':>8} {'speed-up':>8} "
        f"{'simplify s':>10} {'export s':>8} {'peak MB: search':>15} {'simplify':>8} {'export':>7} "
        f"{'buckets':>9} {'B/stored':>8} {'file MB':>7}"
    )
    for n, names, max_size in workloads:
        name = f"{','.join(names)} n={n} size={max_size}"
        one = spawn(__file__, [n, names, max_size], 1)
        every = spawn(__file__, [n, names, max_size], 0)
        for threads, r in [(1, one), (every["pool_threads"], every)]:
            rate = r["counters"][1] / r["wall"] / threads
            alone = one["eval_alone_per_s"]
            speedup = f"{one['wall'] / r['wall']:8.2f}" if r is every else f"{'':>8}"
            print(
                f"{name:<24} {threads:>3} {r['wall']:9.3f} {rate:11.0f} {rate / alone:8.2f} {speedup} "
                f"{r['simplify']:10.3f} {r['export']:8.3f} {r['search_peak_mb']:15.1f} {r['simplify_peak_mb']:8.1f} "
                f"{r['export_peak_mb']:7.1f} {r['buckets']:9d} {r['bytes_per_circuit']:8.1f} {r['export_mb']:7.1f}"
            )
    print(f"machine load (1, 5, 15 min) at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("peak memory includes the interpreter and the imported package (about "
          f"{one['base_rss_mb']:.0f} MB before the search).")


if __name__ == "__main__":
    main()
