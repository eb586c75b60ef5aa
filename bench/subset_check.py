"""RawECCs.check_identity_subset on fixed workloads: wall time of checking the table of one search against the
table of a larger search of the same gates and evaluator, on one core and on every core.

Each workload runs in a fresh process (bench/fresh_process.py), the one-core run pinned to one processor so that the
pool has one thread; the best of three checks is shown.

Goals:
- for h, t, cx (tdg added) on 3 qubits, size 5 against size 6: on one core, no longer than the size-6 search;
- on two cores at least 1.5 times as fast as on one for size 5 against 6 (three chunks of buckets, the last one
  small), and close to twice as fast for size 6 against 7.

    python bench/subset_check.py            every workload
    python bench/subset_check.py --quick    up to size 5 against 6
"""

import math
import sys
import time

from fresh_process import quiet_stdout, spawn, worker

REPEATS = 3

WORKLOADS = [
    # (qubits, gates, size of the checked table, size of the table checked against)
    (3, ["h", "t", "cx"], 4, 5),
    (3, ["h", "t", "cx"], 5, 6),
    (2, ["h", "x", "cx"], 5, 6),
    (3, ["h", "t", "cx"], 6, 7),
]


def run_one(n, names, size, against, cores):
    """Builds both tables and times the check in this process."""
    from tandrel import Evaluator, Gate, RawECCs
    from tandrel import _probe as probe

    e = Evaluator(n)
    gates = [Gate.from_name(x) for x in names]
    with quiet_stdout():
        table, _ = RawECCs.generate(e, gates, size)
        t0 = time.perf_counter()
        larger, _ = RawECCs.generate(e, gates, against)
        search = time.perf_counter() - t0
    wall = math.inf
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        table.check_identity_subset(larger, e)
        wall = min(wall, time.perf_counter() - t0)
    info = probe.raw_eccs_info(table)
    return {
        "wall": wall,
        "search": search,
        "buckets": info["buckets"],
        "members": info["triples"],
        "pool_threads": probe.pool_threads(),
    }


def main():
    if worker(run_one):
        return
    workloads = [w for w in WORKLOADS if w[3] <= 6] if "--quick" in sys.argv else WORKLOADS
    print(
        f"{'workload':<30} {'cores':>5} {'check s':>8} {'members/s':>10} {'members':>8} {'search s':>8} "
        f"{'speed-up':>8}"
    )
    for w in workloads:
        n, names, size, against = w
        name = f"{','.join(names)} n={n} {size} vs {against}"
        one = spawn(__file__, w, 1)
        every = spawn(__file__, w, 0)
        for cores, r in [(1, one), (every["pool_threads"], every)]:
            speedup = f"{one['wall'] / r['wall']:8.2f}" if r is every else f"{'':>8}"
            print(
                f"{name:<30} {cores:>5} {r['wall']:8.3f} {r['members'] / r['wall']:10.0f} {r['members']:8d} "
                f"{r['search']:8.3f} {speedup}"
            )
    print("search s: the larger search alone, for scale.")


if __name__ == "__main__":
    main()
