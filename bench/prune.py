"""Pruned rule sets: for each workload and growth bound (--additional-size 0, 1, 3), the rules kept, the
transformations an optimiser reads before and after, and the time and peak memory of the prover and pruning
against the search's. Each row is one run of `tandrel prune` in a fresh process (seed 1); figures come from its
summary on standard error.

The second table follows the proof road (`prune --proofs`, --additional-size 3, seed 1) on the workloads of
PROOF_ROAD: the CPU seconds (user + system) of each phase, measured in a fresh process that runs the phases as the
command does (search and simplify, prover build, prune with the proofs), its peak memory and the rules kept; then
the whole command's CPU seconds and peak memory, run as a child process. CPU seconds are the steady figure on a
shared machine.

    python bench/prune.py            every workload
    python bench/prune.py --quick    the 2-qubit workloads only
    python bench/prune.py --road     the proof road only
    python bench/prune.py --road --no-proofs   the proof road without proofs (prune alone, no --proofs)
"""

import json
import os
import re
import resource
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
PROOF_ROAD = [
    # (gates, qubits, size)
    ("h,t,cx", 3, 5),
    ("h,x,cx", 3, 5),
    ("h,t,cx", 3, 6),
    ("h,t,cx", 3, 7),
]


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


def phases(gates, qubits, size, proofs):
    """Runs in a fresh process: the command's phases, with the CPU seconds of each, the peak memory and the rules
    kept, printed as one JSON line."""
    import tandrel
    from tandrel.prune import prune

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    figures = {}
    t = cpu()
    evaluator = tandrel.Evaluator(qubits, seed=1)
    with open(os.devnull, "w") as devnull:  # the search's progress lines
        saved = os.dup(1)
        os.dup2(devnull.fileno(), 1)
        try:
            raw, _ = tandrel.RawECCs.generate(evaluator, [tandrel.Gate.from_name(g) for g in gates.split(",")], size)
            eccs = raw.simplify(multi_only=True)
            del raw
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    figures["search"] = cpu() - t
    t = cpu()
    try:
        prover = tandrel.IdentityProver.build_from_eccs(eccs, additional_size=3, progress=lambda p: None)
    except TypeError:  # a build without the progress callback: its bars go to standard error
        prover = tandrel.IdentityProver.build_from_eccs(eccs, additional_size=3)
    figures["prover"] = cpu() - t
    t = cpu()
    proofs_of = None
    if proofs:
        def proofs_of(identities):
            if hasattr(prover, "export_proofs"):  # the proofs of the whole prune in one pass, as the command does
                return prover.export_proofs(identities, 3, 50000000, lambda done, total: None)
            saved = os.dup(1)  # a build with one export per identity: its progress lines go to /dev/null
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
            try:
                return [prover.export_proof(identity, 3, 50000000) for identity in identities]
            finally:
                os.dup2(saved, 1)
                os.close(saved)
    result = prune(eccs, prover, proofs_of=proofs_of)
    figures["prune"] = cpu() - t
    figures["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    figures["assumed"] = result.assumptions
    figures["classes"], figures["circuits"] = result.eccs.export_counts("cx")
    print(json.dumps(figures))


def road_row(gates, qubits, size, proofs, workdir):
    done = subprocess.run([sys.executable, __file__, "--phases", gates, str(qubits), str(size), str(int(proofs))],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return f"failed: {(done.stderr.strip().splitlines() or ['?'])[-1]}"
    f = json.loads(done.stdout.strip().splitlines()[-1])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    cmd = [sys.executable, "-m", "tandrel", "prune", "--gates", gates, "--qubits", str(qubits), "--size", str(size),
           "--seed", "1", "--out", os.path.join(workdir, "rules.json")]
    if proofs:
        cmd += ["--proofs", os.path.join(workdir, "proofs.txt")]
    job = subprocess.run(cmd, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if job.returncode != 0:
        return f"failed: {(job.stderr.strip().splitlines() or ['?'])[-1]}"
    whole = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    peak = float(re.search(r"peak memory: ([0-9.]+) MB", job.stderr).group(1))
    return (f"{f['search']:9.2f} {f['prover']:9.2f} {f['prune']:9.2f} {f['peak']:8.0f} {whole:9.2f} {peak:8.0f} "
            f"{f['assumed']:8d} {f['classes']:8d} {f['circuits']:9d}")


def road(proofs):
    label = "prune+proofs" if proofs else "prune"
    print(f"{'gates':8} {'qubits':>6} {'size':>4} {'search':>9} {'prover':>9} {label:>9} {'peak MB':>8} "
          f"{'job CPU-s':>9} {'job MB':>8} {'assumed':>8} {'classes':>8} {'circuits':>9}")
    with tempfile.TemporaryDirectory() as workdir:
        for gates, qubits, size in PROOF_ROAD:
            print(f"{gates:8} {qubits:6d} {size:4d} {road_row(gates, qubits, size, proofs, workdir)}", flush=True)


def main():
    if sys.argv[1:2] == ["--phases"]:
        gates, qubits, size, proofs = sys.argv[2:6]
        phases(gates, int(qubits), int(size), proofs == "1")
        return
    if "--road" in sys.argv:
        road("--no-proofs" not in sys.argv)
        return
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
    if not quick:
        print()
        road(True)


if __name__ == "__main__":
    main()
