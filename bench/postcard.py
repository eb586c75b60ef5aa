"""Save and load times and file sizes of the compact binary class file beside the Quartz JSON export of the same
classes (h, t, cx on 3 qubits up to size 6 by default).

The binary file holds every member with its permutation and is read back by `ECCs.from_postcard`; the JSON file
writes permutations as SWAP gates and is read here by Python's `json` module, for scale. Times are the best of
a few runs, in milliseconds.

    PYTHONPATH=build/dev/stage python bench/postcard.py [size] [qubits]
"""

import json
import os
import sys
import tempfile
import time

import tandrel
from tandrel import ECCs, Gate
from tandrel import _probe as probe


def best(f, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    nqubits = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    gates = [Gate.from_name(n) for n in ["h", "t", "cx"]]
    raw, _ = tandrel.RawECCs.generate(probe.seeded_evaluator(1, nqubits), gates, size)
    classes = raw.simplify().filter_single()
    members = sum(len(c.circuits()) for c in classes.to_list())
    print(f"h,t,cx  {nqubits} qubits  size {size}: {len(classes)} classes, {members} members")

    with tempfile.TemporaryDirectory() as d:
        binary, quartz = os.path.join(d, "eccs.bin"), os.path.join(d, "eccs.json")
        save_bin = best(lambda: classes.dump_postcard(binary))
        load_bin = best(lambda: ECCs.from_postcard(binary))
        assert ECCs.from_postcard(binary) == classes
        save_json = best(lambda: classes.dump_quartz(quartz))

        def load_json():
            with open(quartz, "rb") as f:
                json.load(f)

        load_json_ms = best(load_json)
        size_bin, size_json = os.path.getsize(binary), os.path.getsize(quartz)

    print(f"{'format':14s} {'bytes':>12s} {'save ms':>9s} {'load ms':>9s}")
    print(f"{'binary':14s} {size_bin:12d} {save_bin:9.1f} {load_bin:9.1f}")
    print(f"{'Quartz JSON':14s} {size_json:12d} {save_json:9.1f} {load_json_ms:9.1f}   (load: Python json, parse only)")
    print(f"binary / JSON: size {size_bin / size_json:.3f}, save {save_bin / save_json:.2f}x")


if __name__ == "__main__":
    main()
