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

Nam rows (h, x, cx and rz with a symbolic angle, 2 input parameters, 3 qubits, sizes 4 to 6): the whole job as
`tandrel generate` runs it (search, simplification, randomized check, Quartz export) and the exact check of the
written file, in CPU seconds (user + system, every thread), with the peak memory, the classes and circuits
written, and the evaluator alone on as many circuits as the search evaluated ("eval alone": each evaluated from
scratch, so above what the search pays with its shared prefixes). Goals: size 3 within 1 CPU-s; the size-6 job within 2
minutes and 4 GB on 2 cores.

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

# (qubits, gates, max_size) of the Nam rows: rz stands for its rotations by p0, p1 and their sums.
NAM_WORKLOADS = [(3, ["h", "x", "cx", "rz"], 3), (3, ["h", "x", "cx", "rz"], 4), (3, ["h", "x", "cx", "rz"], 5),
                 (3, ["h", "x", "cx", "rz"], 6)]
NAM_ANGLES = ["p0", "p1", "p0+p0", "p0+p1", "p1+p1"]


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


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_job(n, names, max_size, cores):
    """The Nam job in this process: search, simplify, check, export and the exact check, each in CPU seconds."""
    from tandrel import Evaluator, Gate, RawECCs, exact_check
    from tandrel import _probe as probe

    gates = []
    for x in names:
        gates += [Gate.from_name(f"{x}({a})") for a in NAM_ANGLES] if x == "rz" else [Gate.from_name(x)]
    e = Evaluator(n, seed=1)
    out = {}
    with quiet_stdout():
        RawECCs.generate(e, gates, 1)
        t = cpu_seconds()
        table, counters = RawECCs.generate(e, gates, max_size)
        out["search"] = cpu_seconds() - t
    out["search_peak_mb"] = peak_mb()
    # The evaluator alone on the same instructions (every extension of every explored circuit, which is more
    # circuits than the search evaluates under the parameter rule): its time per circuit.
    count, ns = probe.bench_table_evaluations(table, e, probe.generator_instrs(gates, n), max_size)
    out["evaluation"] = counters[1] * ns * 1e-9
    t = cpu_seconds()
    classes = table.simplify(multi_only=True)
    table = None
    out["simplify"] = cpu_seconds() - t
    t = cpu_seconds()
    assert classes.check() == []
    out["check"] = cpu_seconds() - t
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "nam.json")
        t = cpu_seconds()
        classes.dump_quartz(path, swaps="cx", params=e.param_values()[:2])
        out["export"] = cpu_seconds() - t
        out["classes"], out["circuits"] = classes.export_counts("cx")
        t = cpu_seconds()
        reports = list(exact_check.verify_file(path))
        out["exact"] = cpu_seconds() - t
        assert all(r.passed for r in reports)
    out["peak_mb"] = peak_mb()
    return out


def run_any(kind, *args):
    return run_job(*args) if kind == "job" else run_one(*args)


def main():
    if worker(run_any):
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
        one = spawn(__file__, ["search", n, names, max_size], 1)
        every = spawn(__file__, ["search", n, names, max_size], 0)
        for threads, r in [(1, one), (every["pool_threads"], every)]:
            rate = r["counters"][1] / r["wall"] / threads
            alone = one["eval_alone_per_s"]
            speedup = f"{one['wall'] / r['wall']:8.2f}" if r is every else f"{'':>8}"
            print(
                f"{name:<24} {threads:>3} {r['wall']:9.3f} {rate:11.0f} {rate / alone:8.2f} {speedup} "
                f"{r['simplify']:10.3f} {r['export']:8.3f} {r['search_peak_mb']:15.1f} {r['simplify_peak_mb']:8.1f} "
                f"{r['export_peak_mb']:7.1f} {r['buckets']:9d} {r['bytes_per_circuit']:8.1f} {r['export_mb']:7.1f}"
            )
    print()
    print(f"{'Nam job (CPU-s)':<28} {'search':>7} {'eval alone':>10} {'simplify':>8} {'check':>6} {'export':>7} "
          f"{'job':>7} {'exact':>7} {'peak MB':>8} {'classes':>8} {'circuits':>8}")
    for n, names, max_size in NAM_WORKLOADS:
        r = spawn(__file__, ["job", n, names, max_size], 0)
        job = r["search"] + r["simplify"] + r["check"] + r["export"]
        print(f"{','.join(names) + f' n={n} size={max_size}':<28} {r['search']:7.2f} {r['evaluation']:10.2f} "
              f"{r['simplify']:8.2f} {r['check']:6.2f} {r['export']:7.2f} {job:7.2f} {r['exact']:7.2f} "
              f"{r['peak_mb']:8.0f} {r['classes']:8d} {r['circuits']:8d}")
    print(f"machine load (1, 5, 15 min) at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("peak memory includes the interpreter and the imported package (about "
          f"{one['base_rss_mb']:.0f} MB before the search).")


if __name__ == "__main__":
    main()
