"""`verify --exact` against the floating-point `verify` on the files of the search benchmark's workloads and on a
file in Quartz's layout: wall time of each check of a whole file (reading and validating included), the time of the
exact core alone (tandrel._exact.check_class over the parsed classes), and whether the two checks agree on every
class.

Each workload's file is written as `generate` writes it (Quartz's layout, swaps as three CX gates); the best of
three checks is shown (one for sizes 7 and 8, whose floating-point checks take tens of seconds).

Goals:
- the exact check and the floating-point check agree on every class of every file;
- for h, t, cx (tdg added) on 3 qubits, sizes 5 and 6: the exact check within 3x of the floating-point time.

    python bench/exact_verify.py            every workload (size 8 writes a file of about 30 MB)
    python bench/exact_verify.py --quick    up to size 6
"""

import math
import os
import sys
import tempfile
import time

from fresh_process import quiet_stdout
from search import WORKLOADS

QUARTZ_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                              "quartz_clifford_t.json")


def best_of(repeats, f):
    wall, result = math.inf, None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = f()
        wall = min(wall, time.perf_counter() - t0)
    return wall, result


def float_check(path):
    from tandrel import quartz_check as qc

    cache = {}
    return {key: qc.verify_class(key, circuits, cache) is None for key, circuits in qc.read_classes(path)}


def exact_check(path):
    from tandrel import exact_check as ec

    return {r.key: r for r in ec.verify_file(path)}


def exact_core(path):
    """The classes parsed as the exact check parses them, and the time of the core's checks alone."""
    from tandrel import _exact
    from tandrel import quartz_check as qc

    names, parsed = {}, []
    for key, circuits in qc.read_classes(path):
        width = qc.class_width(key, circuits)
        parsed.append(([[(g, q) for g, _, q in qc.parse_circuit(c, key, names, c[0][0])] for c in circuits], width))
    t0 = time.perf_counter()
    for circuits, width in parsed:
        _exact.check_class(circuits, width)
    return time.perf_counter() - t0


def write_workload(directory, n, names, size):
    from tandrel import Evaluator, Gate, RawECCs

    with quiet_stdout():
        raw, _ = RawECCs.generate(Evaluator(n), [Gate.from_name(x) for x in names], size)
    path = os.path.join(directory, f"eccs_{n}_{size}.json")
    raw.simplify().filter_single().dump_quartz(path, swaps="cx")
    return path


def measure(name, path, repeats):
    float_s, floats = best_of(repeats, lambda: float_check(path))
    exact_s, exacts = best_of(repeats, lambda: exact_check(path))
    core_s = min(exact_core(path) for _ in range(repeats))
    agree = floats == {k: r.passed for k, r in exacts.items()}
    decided = sum(r.method == "exact" for r in exacts.values())
    print(f"{name:<28} {len(exacts):>7} {os.path.getsize(path) / 2**20:>7.1f} {float_s:>9.3f} {exact_s:>9.3f} "
          f"{core_s:>9.3f} {exact_s / float_s:>7.2f} {decided:>7} {'yes' if agree else 'NO':>6}")
    return agree


def main():
    workloads = [w for w in WORKLOADS if w[2] <= 6] if "--quick" in sys.argv else WORKLOADS
    print(f"{'file':<28} {'classes':>7} {'MB':>7} {'float s':>9} {'exact s':>9} {'core s':>9} {'ratio':>7} "
          f"{'exactly':>7} {'agree':>6}")
    agree = True
    with tempfile.TemporaryDirectory() as directory:
        for n, names, size in workloads:
            path = write_workload(directory, n, names, size)
            agree &= measure(f"{','.join(names)} n={n} size={size}", path, 3 if size <= 6 else 1)
    agree &= measure("Quartz layout fixture", QUARTZ_FIXTURE, 3)
    print("ratio: exact time over floating-point time (whole files, reading included); core: the exact checks "
          "alone.")
    print("every check agrees" if agree else "DISAGREEMENT between the exact and the floating-point check")


if __name__ == "__main__":
    main()
