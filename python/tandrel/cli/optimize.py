"""`tandrel optimize`: applies a rule set to a circuit and writes the best circuit found within a CPU budget."""

import os
import sys

from tandrel.cli.common import UsageProblem, _check_output


def _progress_printer(show):
    """A progress callback printing one updating line on a terminal."""
    if not show:
        return None

    def report(info):
        primary, total = info["best"]
        print(f"\r{info['phase']}: best {primary} ({total} gates), {info['explored']} explored, "
              f"{info['queued']} queued, {info['seconds']:.1f} CPU-s", end="", file=sys.stderr, flush=True)

    return report


def cmd_optimize(args):
    from tandrel import _optimize
    from tandrel.optimizer import load_rules, optimize, read_qasm

    if not args.budget >= 0:
        raise UsageProblem(f"--budget must be a number of CPU seconds, 0 or more, got {args.budget}")
    if not args.bound >= 1:
        raise UsageProblem(f"--bound must be at least 1, got {args.bound}")
    stem = os.path.splitext(os.path.basename(os.fsdecode(args.circuit)))[0]
    out = args.out if args.out is not None else f"{stem}_optimized.qasm"
    _check_output(out, "--out")
    for what, path in [("the rule set", args.rules), ("the circuit", args.circuit)]:
        if os.path.exists(out) and os.path.exists(path) and os.path.samefile(out, path):
            raise UsageProblem(f"--out {os.fsdecode(out)!r} is {what}; choose another output path")
    nqubits, circuit = read_qasm(args.circuit)
    classes = load_rules(args.rules)
    show = sys.stderr.isatty()
    try:
        r = optimize(circuit, classes, cost=args.cost, budget=args.budget, bound=args.bound, nqubits=nqubits,
                     progress=_progress_printer(show))
    except ValueError as e:  # a rule too wide or too long, a circuit too wide to check
        raise UsageProblem(str(e)) from None
    if show:
        print(file=sys.stderr)
    _optimize.write_qasm(out, r.circuit, max(nqubits, 1))
    what = {"gates": "gates", "cx": "two-qubit gates", "t": "T gates"}[args.cost]
    ended = {"budget": "budget spent", "exhausted": "queue empty", "stopped": "stopped",
             "interrupted": "interrupted"}[r.stop]
    transformations = sum(2 * (len(c) - 1) for c in classes if len(c) >= 2)
    print(f"rules: {len(classes)} classes, {transformations} transformations; {r.patterns} circuits matched as "
          f"patterns ({r.transformations} rewrites)"
          f"{f', {r.disconnected} disconnected circuits used only as replacements' if r.disconnected else ''}")
    print(f"cost ({what}): {r.before[0]} -> {r.after[0]}; gates: {r.before[1]} -> {r.after[1]}")
    print(f"rewrites applied: {r.rewrites} ({r.greedy_rewrites} greedy); circuits explored: {r.explored} "
          f"({r.explored / r.seconds if r.seconds > 0 else 0:.0f} per CPU-s)")
    checked = {"exact": "checked exactly", "random": "checked on random states", "unchanged": "unchanged"}[r.check]
    print(f"time to the best: {r.seconds_to_best:.2f} CPU-s of {r.seconds:.2f} ({ended}); {checked}")
    print(f"written to {os.fsdecode(out)}")
    return 0
