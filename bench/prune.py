"""Pruned rule sets: for each workload and growth bound (--additional-size 0, 1, 3), the rules kept, the
transformations an optimiser reads before and after, and the time and peak memory of the prover and pruning
against the search's. Each row is one run of `tandrel prune` in a fresh process (seed 1); figures come from its
summary on standard error.

    python bench/prune.py            every workload
    python bench/prune.py --quick    the 2-qubit workloads only
"""

import os
import re
import subprocess
import sys
import tempfile

WORKLOADS = [
    # (gates, qubits, size)
    ("h,t,cx", 2, 3),
    ("h,t,cx", 2, 4),
    ("h,t,cx", 3, 3),
    ("h,t,cx", 3, 4),
    ("h,x,cx", 3, 3),
    ("h,x,cx", 2, 5),
    ("h,t,cx", 3, 5),
]
GROWTH = [0, 1, 3]


def row(gates, qubits, size, growth, workdir):
    out = os.path.join(workdir, "rules.json")
    cmd = [sys.executable, "-m", "tandrel", "prune", "--gates", gates, "--qubits", str(qubits), "--size", str(size),
           "--seed", "1", "--additional-size", str(growth), "--out", out]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        return f"failed: {done.stderr.strip().splitlines()[-1]}"
    err = done.stderr
    times = dict((k, float(v)) for k, v in re.findall(r"(\w[\w ]*?) ([0-9.]+) s", err.split("time: ")[1]))
    before, after = map(int, re.search(r"transformations: (\d+) before, (\d+) after", err).groups())
    classes, circuits = map(int, re.search(r"written: (\d+) classes, (\d+) circuits", err).groups())
    assumed = int(re.search(r"assumptions: (\d+)", err).group(1))
    peak = float(re.search(r"peak memory: ([0-9.]+) MB", err).group(1))
    search = times.get("search", 0.0) + times.get("simplify", 0.0)
    return (f"{assumed:8d} {classes:8d} {circuits:9d} {before:7d} -> {after:<6d} {search:9.2f} "
            f"{times['prover']:9.2f} {times['prune']:8.3f} {peak:8.0f}")


def main():
    quick = "--quick" in sys.argv
    print(f"{'gates':8} {'qubits':>6} {'size':>4} {'growth':>6} {'assumed':>8} {'classes':>8} {'circuits':>9} "
          f"{'transformations':>17} {'search s':>9} {'prover s':>9} {'prune s':>8} {'peak MB':>8}")
    with tempfile.TemporaryDirectory() as workdir:
        for gates, qubits, size in WORKLOADS:
            if quick and qubits > 2:
                continue
            for growth in GROWTH:
                print(f"{gates:8} {qubits:6d} {size:4d} {growth:6d} {row(gates, qubits, size, growth, workdir)}",
                      flush=True)


if __name__ == "__main__":
    main()
