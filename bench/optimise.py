"""The optimiser on benchmark circuits of our own (bench/optimise_circuits.py): each circuit with each rule set at a
fixed CPU budget, in this process, one circuit after another.

Rule sets: the full sets of h, cx, t, tdg, x on 3 qubits of sizes 5 to 7 (generated here with `tandrel
generate`), the sets `tandrel prune` keeps from the size-5 and size-6 ones in its default mode (prune<size>) and
with --mode optimize (opt<size>), and any rule file named on the command line. Prints, per circuit, the start gate count and per set the final count, the CPU seconds to the best
and the circuits explored per CPU second; then the totals.

    python bench/optimise.py [--budget 30] [--sizes 5,6,7] [--no-prune] [--circuits a,b] [--cost gates]
                             [--sets full6,opt6] [--workdir DIR] [FILE ...]
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from optimise_circuits import CIRCUITS, instrs  # noqa: E402

GATES = "h,cx,t,tdg,x"


def tandrel_cli(args, out):
    """Runs a tandrel command that writes `out`, unless `out` is there already (a kept --workdir)."""
    if not os.path.exists(out):
        subprocess.run([sys.executable, "-m", "tandrel", *args], check=True, capture_output=True)


def make_sets(sizes, prune, workdir):
    """(label, path) of the generated sets: full<size>, and for sizes up to 6 prune<size> (prune's default mode,
    rules a prover cannot derive) and opt<size> (prune --mode optimize)."""
    sets = []
    for size in sizes:
        path = os.path.join(workdir, f"full{size}.json")
        classes = os.path.join(workdir, f"full{size}.bin")
        tandrel_cli(["generate", "--gates", GATES, "--qubits", "3", "--size", str(size), "--seed", "1", "--out", path,
                     "--classes-out", classes], path)
        sets.append((f"full{size}", path))
        if prune and size <= 6:
            for label, mode in [("prune", "derive"), ("opt", "optimize")]:
                pruned = os.path.join(workdir, f"{label}{size}.json")
                tandrel_cli(["prune", "--mode", mode, "--classes", classes, "--out", pruned], pruned)
                sets.append((f"{label}{size}", pruned))
    return sets


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--budget", type=float, default=30.0, help="CPU seconds per circuit and set (default 30)")
    ap.add_argument("--sizes", default="5,6,7", help="sizes of the full sets to generate (default 5,6,7)")
    ap.add_argument("--no-prune", action="store_true", help="leave out the prune sets")
    ap.add_argument("--circuits", help="comma-separated circuit names (default all)")
    ap.add_argument("--cost", default="gates", choices=["gates", "cx", "t"])
    ap.add_argument("--sets", help="comma-separated labels of the generated sets to run (default all)")
    ap.add_argument("--workdir", help="keep the generated sets here and reuse those already there")
    ap.add_argument("files", nargs="*", help="more rule files (ECC-set JSON or binary class files)")
    args = ap.parse_args()

    import tandrel
    from tandrel.optimizer import load_rules

    names = args.circuits.split(",") if args.circuits else list(CIRCUITS)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    with tempfile.TemporaryDirectory() as tmp:
        workdir = args.workdir or tmp
        os.makedirs(workdir, exist_ok=True)
        sets = make_sets(sizes, not args.no_prune, workdir)
        if args.sets:
            sets = [(label, path) for label, path in sets if label in args.sets.split(",")]
        sets += [(os.path.basename(f), f) for f in args.files]
        rules = {label: load_rules(path) for label, path in sets}
    print(f"budget {args.budget:g} CPU-s per circuit and set, cost {args.cost}")
    for label, classes in rules.items():
        print(f"  {label}: {len(classes)} classes, {sum(2 * (len(c) - 1) for c in classes)} transformations")
    header = f"{'circuit':<15} {'start':>5}" + "".join(f" | {label:>22}" for label in rules)
    print(header)
    print(" " * 22 + "".join(f" | {'final  best-s  expl/s':>22}" for _ in rules))
    totals = {label: 0 for label in rules}
    start_total = 0
    for name in names:
        n, gates = CIRCUITS[name]()
        circuit = instrs(gates)
        start = tandrel.optimize(circuit, [], nqubits=n, budget=0).before[0]
        start_total += start
        line = f"{name:<15} {start:>5}"
        for label, classes in rules.items():
            r = tandrel.optimize(circuit, classes, nqubits=n, cost=args.cost, budget=args.budget)
            totals[label] += r.after[0]
            rate = r.explored / r.seconds if r.seconds > 0 else 0.0
            line += f" | {r.after[0]:>5} {r.seconds_to_best:>7.2f} {rate:>8.1f}"
        print(line, flush=True)
    print(f"{'total':<15} {start_total:>5}" + "".join(f" | {totals[label]:>5}{'':>17}" for label in rules))


if __name__ == "__main__":
    main()
