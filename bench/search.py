"""RawECCs.generate on fixed workloads: wall time, circuits evaluated per second, buckets, peak RSS and bytes per
stored circuit, on one core and on every core, against the evaluator alone on the same circuits.

Each workload runs in a fresh process (so that its peak RSS is its own), after a small warm-up search, and the
best of three runs is shown; the one-core runs are pinned to one processor, which makes the search run
sequentially. The evaluator-alone figure evaluates, from scratch, every circuit the
search evaluated (each explored representative followed by each instruction), without filing anything.

Goals:
- the search runs at no less than half the evaluator-alone throughput on the same circuits;
- for h, t, cx (tdg added) on 3 qubits, on one core: size 5 within 0.26 s and 28 MB, size 6 within 2.9 s and
  200 MB (a tenth of a widely used peer generator's figures on a machine like this one), size 7 in minutes
  (size 8 shows how time and memory grow).

    python bench/search.py            every workload
    python bench/search.py --quick    up to size 6
"""

import math
import resource
import sys
import time

from fresh_process import quiet_stdout, spawn, worker

# Best of this many runs of each search (the machine is shared; the best run is the least disturbed).
REPEATS = 3

WORKLOADS = [
    # (qubits, gates, max_size)
    (3, ["h", "t", "cx"], 4),
    (3, ["h", "t", "cx"], 5),
    (3, ["h", "t", "cx"], 6),
    (3, ["h", "t", "cx"], 7),
    (3, ["h", "t", "cx"], 8),
    (2, ["h", "x", "cx"], 6),
]


def run_one(n, names, max_size, cores):
    """One search in this process; returns its figures."""
    from tandrel import Evaluator, Gate, RawECCs
    from tandrel import _probe as probe

    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    e = Evaluator(n)
    gates = [Gate.from_name(x) for x in names]
    with quiet_stdout():
        # Process-wide tables (kernels, permutation tables, per-thread scratch) are built by a first small run.
        RawECCs.generate(e, gates, 1)
        wall = math.inf
        for _ in range(REPEATS):
            table = None  # the previous table goes before the next is built
            t0 = time.perf_counter()
            table, counters = RawECCs.generate(e, gates, max_size)
            wall = min(wall, time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    info = probe.raw_eccs_info(table)
    out = {
        "wall": wall,
        "counters": counters,
        "buckets": info["buckets"],
        "triples": info["triples"],
        "bytes_per_circuit": info["memory_bytes"] / info["triples"],
        "table_mb": info["memory_bytes"] / 2**20,
        "peak_rss_mb": peak / 1024,
        "base_rss_mb": base_rss / 1024,
        "pool_threads": probe.pool_threads(),
    }
    if cores == 1:
        instrs = probe.generator_instrs(gates, n)
        count, ns = probe.bench_table_evaluations(table, e, instrs, max_size)
        assert count == counters[1]
        out["eval_alone_per_s"] = 1e9 / ns
    return out


def main():
    if worker(run_one):
        return
    workloads = [w for w in WORKLOADS if w[2] <= 6] if "--quick" in sys.argv else WORKLOADS
    print(
        f"{'workload':<26} {'cores':>5} {'wall s':>8} {'circs/s':>11} {'eval alone/s':>12} {'ratio':>6} "
        f"{'buckets':>9} {'stored':>9} {'B/stored':>8} {'table MB':>8} {'peak RSS MB':>11} {'speed-up':>8}"
    )
    for n, names, max_size in workloads:
        name = f"{','.join(names)} n={n} size={max_size}"
        one = spawn(__file__, [n, names, max_size], 1)
        every = spawn(__file__, [n, names, max_size], 0)
        for cores, r in [(1, one), (every["pool_threads"], every)]:
            rate = r["counters"][1] / r["wall"]
            alone = one["eval_alone_per_s"]
            speedup = f"{one['wall'] / r['wall']:8.2f}" if r is every else f"{'':>8}"
            print(
                f"{name:<26} {cores:>5} {r['wall']:8.3f} {rate:11.0f} {alone:12.0f} {rate / alone:6.2f} "
                f"{r['buckets']:9d} {r['triples']:9d} {r['bytes_per_circuit']:8.1f} {r['table_mb']:8.1f} "
                f"{r['peak_rss_mb']:11.1f} {speedup}"
            )
    print("peak RSS includes the interpreter and the imported package (about "
          f"{one['base_rss_mb']:.0f} MB before the search).")


if __name__ == "__main__":
    main()
