"""The search on a Dask cluster of 2 local worker processes against the search of one process, for h, t, cx (tdg
added) on 3 qubits: wall time, peak memory of the one process, of each worker and of the client, and the bytes
shuffled between partitions at every level.

Each run is a fresh process (so that peak figures are its own); a cluster run starts its cluster first and times
the search only (start-up is shown apart). The one process uses every core; each worker may too, since both
evaluate on the parallel pool. The client process of a local cluster also hosts the scheduler.

Goals, with 2 workers: the largest worker's peak memory at most 0.6x the one-process peak, and the time at most 2x
the one-process time. The one process is timed for the whole job (search, simplify, filter_single: what the
cluster run returns) and for the search alone; its simplification turns every bucket into a class before the
filter drops the one-member ones, while the partitions simplify only buckets with more than one member.

    python bench/cluster.py              sizes 7, 8 and 9
    python bench/cluster.py --quick      size 7 only
"""

import resource
import sys
import time

from fresh_process import quiet_stdout, spawn, worker

NAMES = ["h", "t", "cx"]
NQUBITS = 3
SEED = 1


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_one(kind, size, partitions, cores):
    from tandrel import Evaluator, Gate, RawECCs, cluster

    gates = [Gate.from_name(n) for n in NAMES]
    if kind == "one":
        with quiet_stdout():
            RawECCs.generate(Evaluator(NQUBITS, seed=SEED), gates, 1)
            start = time.perf_counter()
            raw, counters = RawECCs.generate(Evaluator(NQUBITS, seed=SEED), gates, size)
            search_wall, search_peak = time.perf_counter() - start, peak_rss()
            classes = raw.simplify().filter_single()
            wall = time.perf_counter() - start
        return {"wall": wall, "peak": peak_rss(), "search_wall": search_wall, "search_peak": search_peak,
                "counters": counters, "classes": len(classes)}

    start = time.perf_counter()
    with cluster.local_client(2) as client:
        startup = time.perf_counter() - start
        levels = []
        start = time.perf_counter()
        classes, counters = cluster.generate(client, NQUBITS, gates, size, seed=SEED, partitions=partitions,
                                             progress=levels.append)
        wall = time.perf_counter() - start
        workers = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    per_level = [
        {k: p[k] for k in ("level", "shuffled", "client_bytes", "seconds", "phase_seconds", "filed")}
        | {"stored": sum(i["triples"] for i in p["partitions"])}
        for p in levels
    ]
    table = sum(i["memory_bytes"] for i in levels[-1]["partitions"])
    return {"wall": wall, "startup": startup, "peak": peak_rss(), "workers": sorted(workers.values()),
            "counters": counters, "classes": len(classes), "levels": per_level, "table_bytes": table}


def mb(n):
    return f"{n / 2**20:.0f}"


def main():
    if worker(run_one):
        return
    sizes = [7] if "--quick" in sys.argv else [7, 8, 9]
    for size in sizes:
        one = spawn(__file__, ["one", size, 1], 0)
        print(f"size {size}: one process {one['wall']:.2f} s, peak {mb(one['peak'])} MB (the search alone "
              f"{one['search_wall']:.2f} s, peak {mb(one['search_peak'])} MB), {one['classes']} classes, "
              f"counters {one['counters']}")
        for partitions in (2, 8):
            r = spawn(__file__, ["cluster", size, partitions], 0)
            assert r["counters"] == one["counters"] and r["classes"] == one["classes"]
            largest = max(r["workers"])
            print(f"  2 workers, {partitions} partitions: {r['wall']:.2f} s ({r['wall'] / one['wall']:.2f}x; "
                  f"cluster start-up {r['startup']:.1f} s), worker peaks {' and '.join(mb(w) for w in r['workers'])} MB "
                  f"(largest {largest / one['peak']:.2f}x; {largest / one['search_peak']:.2f}x the search alone), "
                  f"client and scheduler {mb(r['peak'])} MB")
            stored = r["levels"][-1]["stored"]
            print(f"    tables {mb(r['table_bytes'])} MB in all, {r['table_bytes'] / stored:.0f} bytes per stored "
                  "circuit")
            for lv in r["levels"]:
                ph = lv["phase_seconds"]
                print(f"    level {lv['level']}: {lv['shuffled']:>11,} bytes shuffled "
                      f"({lv['shuffled'] / max(lv['filed'], 1):.1f} per record), {lv['client_bytes']:>9,} to and "
                      f"from the client, {lv['seconds']:.2f} s (extend {ph['extend']:.2f}, file {ph['file']:.2f}, "
                      f"positions {ph['positions']:.2f})")


if __name__ == "__main__":
    main()
