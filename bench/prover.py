"""IdentityProver.build_from_eccs on the classes (singletons filtered) of fixed gate sets: classes, candidate
identities, assumptions, proved-set size, build time, identities produced per second by the rewriting step, peak
memory, and the build on one thread against two.

Each row runs in fresh processes (one pinned to one processor, one with two), so that peak RSS and the pool size
are their own. The rewriting figure runs `par_apply_rules` (timed in C++) once over every proved identity of the
built prover with `additional_size` 3, on the one-thread process, per second of CPU time (steadier than wall time
on a shared machine). Peak RSS is the whole process's, with the RSS before the build (after generating the
classes) beside it. A row whose process passes 10 minutes is stopped and says so. The load average before and
after is printed, since the two-thread figures depend on the second processor being free.

Proof export follows in a second table, for the provers of PROOF_ROWS: `export_proof` with `additional_size` 3
(timed in C++, progress lines discarded) of the proved candidate identities and of every proved identity:
proofs exported per second and their mean number of entries.

    python bench/prover.py            every row
    python bench/prover.py --quick    sizes 3 and 4 only
    python bench/prover.py --proofs   the proof export table only
"""

import json
import os
import resource
import subprocess
import sys
import time

LIMIT_SECONDS = 600

ROWS = [
    # (gates, qubits, size)
    (["h", "x", "cx"], 2, 3),
    (["h", "x", "cx"], 2, 4),
    (["h", "x", "cx"], 2, 5),
    (["h", "t", "cx"], 2, 3),
    (["h", "t", "cx"], 2, 4),
    (["h", "t", "cx"], 2, 5),
    (["h", "t", "cx"], 3, 3),
    (["h", "t", "cx"], 3, 4),
    (["h", "t", "cx"], 3, 5),
]


def candidates(eccs, n):
    """The candidate identities a build forms: each class's first member inverted, followed by another member
    (members relative to the first, as `ECC.circuits` gives them), canonical and deduplicated."""
    from tandrel import Circ

    out = set()
    for ecc in eccs.to_list():
        circs = ecc.circuits()
        first = Circ(circs[0], list(range(n))).inverse()
        for c in circs[1:]:
            out.add((first + Circ(c, list(range(n)))).rotate_representative())
    return out


def run_one(names, n, size, cores):
    if cores == 1:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from tandrel import Evaluator, Gate, IdentityProver, RawECCs
    from tandrel import _probe as probe

    devnull = os.open(os.devnull, os.O_WRONLY)
    saved_out, saved_err = os.dup(1), os.dup(2)
    os.dup2(devnull, 1)  # search progress lines
    try:
        raw, _ = RawECCs.generate(Evaluator(n), [Gate.from_name(x) for x in names], size)
        eccs = raw.simplify().filter_single()
        del raw
        base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        os.dup2(devnull, 2)  # the build's headings and bars
        t0 = time.perf_counter()
        prover = IdentityProver.build_from_eccs(eccs)
        build = time.perf_counter() - t0
    finally:
        os.dup2(saved_out, 1)
        os.dup2(saved_err, 2)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    proved = probe.prover_proved(prover)
    produced, _, cpu = probe.bench_apply_rules(prover, proved, 3, 1)
    out = {"build": build, "peak_rss_mb": peak / 1024, "base_rss_mb": base_rss / 1024,
           "pool_threads": probe.pool_threads(), "rewrite_ids": produced, "rewrite_cpu_s": cpu,
           "classes": len(eccs), "assumed": len(prover.get_assumed()), "proved": len(proved)}
    if cores > 1:
        out["candidates"] = len(candidates(eccs, n))
    return out


def measure(names, n, size, cores):
    """Runs one row in a subprocess; None when it passed the time limit."""
    cmd = [sys.executable, __file__, "--one", json.dumps([names, n, size, cores])]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=LIMIT_SECONDS, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


PROOF_ROWS = [(["h", "x", "cx"], 2, 3), (["h", "t", "cx"], 2, 4)]


def run_proofs(names, n, size):
    """Exports of the proved candidates and of every proved identity: {set: (identities, proofs, entries, s)}."""
    from tandrel import Evaluator, Gate, IdentityProver, RawECCs
    from tandrel import _probe as probe

    devnull = os.open(os.devnull, os.O_WRONLY)
    saved_out, saved_err = os.dup(1), os.dup(2)
    os.dup2(devnull, 1)  # search and proof progress lines
    os.dup2(devnull, 2)  # the build's headings and bars
    try:
        raw, _ = RawECCs.generate(Evaluator(n), [Gate.from_name(x) for x in names], size)
        eccs = raw.simplify().filter_single()
        prover = IdentityProver.build_from_eccs(eccs)
        proved = probe.prover_proved(prover)
        sets = {"candidates": sorted(candidates(eccs, n) & set(proved)), "proved": proved}
        out = {}
        for name, ids in sets.items():
            rounds = 1
            while True:
                proofs, entries, seconds = probe.bench_export_proof(prover, ids, 3, 50000000, rounds)
                if seconds >= 1.0 or rounds >= 1024:
                    break
                rounds *= 2
            out[name] = (len(ids), proofs // rounds, entries // rounds, seconds / rounds)
    finally:
        os.dup2(saved_out, 1)
        os.dup2(saved_err, 2)
    return out


def proofs_table():
    print("gates     qubits size  identities          exported   proofs/s   mean entries")
    for names, n, size in PROOF_ROWS:
        r = subprocess.run([sys.executable, __file__, "--one-proofs", json.dumps([names, n, size])],
                           capture_output=True, text=True, timeout=LIMIT_SECONDS, check=True)
        for which, (count, proofs, entries, seconds) in json.loads(r.stdout.strip().splitlines()[-1]).items():
            rate = proofs / seconds if seconds > 0 else 0.0
            mean = entries / proofs if proofs else 0.0
            print(f"{','.join(names):9s} {n:6d} {size:4d}  {count:6d} {which:12s} {proofs:8d} {rate:10,.0f} "
                  f"{mean:14.2f}", flush=True)


def main():
    quick = "--quick" in sys.argv
    if "--proofs" in sys.argv:
        return proofs_table()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print("gates     qubits size  classes  candidates  assumed   proved   rewrite ids/CPU-s   peak MB (before build)"
          "   build 1 thread s   build 2 threads s")
    for names, n, size in ROWS:
        if quick and size > 4:
            continue
        label = f"{','.join(names):9s} {n:6d} {size:4d}"
        two = measure(names, n, size, 2)
        if two is None:
            print(f"{label}   stopped: passed {LIMIT_SECONDS // 60} minutes", flush=True)
            continue
        one = measure(names, n, size, 1)
        if one is None:
            rate, one_s = "", f"{'> 10 min':>18s}"
        else:
            rate = f"{one['rewrite_ids'] / one['rewrite_cpu_s']:,.0f}" if one["rewrite_cpu_s"] > 0 else "-"
            one_s = f"{one['build']:18.2f}"
        print(f"{label} {two['classes']:8d} {two['candidates']:11d} {two['assumed']:8d} {two['proved']:8d} "
              f"{rate:>19s} {two['peak_rss_mb']:9.1f} ({two['base_rss_mb']:5.1f})      {one_s} {two['build']:19.2f}",
              flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")
    print()
    proofs_table()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        names, n, size, cores = json.loads(sys.argv[2])
        print(json.dumps(run_one(names, n, size, cores)))
    elif len(sys.argv) == 3 and sys.argv[1] == "--one-proofs":
        print(json.dumps(run_proofs(*json.loads(sys.argv[2]))))
    else:
        main()
