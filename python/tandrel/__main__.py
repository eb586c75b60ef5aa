"""Command line of tandrel.

    python -m tandrel generate [--gates h,t,cx] [--qubits 3] [--size 4] [--out FILE] [--format quartz|tket]
                              [--swaps gate|cx|omit] [--seed N] [--max-memory SIZE] [--verify exact] [--naive]
                              [--params M] [--reuse-params] [--cluster ADDRESS | --workers N] [--threads N]
    python -m tandrel prune [search options | --classes FILE] [--out FILE] [--format ...] [--swaps ...]
                            [--additional-size 3] [--count-limit N] [--prover FILE] [--classes-out FILE]
                            [--proofs FILE] [--mode derive|optimize] [--threads N]
    python -m tandrel verify [--exact] [--proofs PROOFS [--full FULL]] [--threads N] FILE
    python -m tandrel optimize CIRCUIT.qasm --rules RULES [--cost gates|cx|t] [--budget SECONDS] [--out OUT.qasm]
    python -m tandrel --version

`generate` enumerates every circuit of a gate set up to a size, buckets them into equivalence classes, checks the
classes on a fresh random state and writes them as an ECC-set JSON file (Quartz's layout, or the older one TKET
reads). `verify` re-checks any such file: every circuit's unitary is rebuilt (with NumPy in floating point, or in
exact arithmetic with --exact) and the circuits of each class compared up to global phase.

Everything a user can get wrong is reported as one line on standard error with exit status 2.
"""

import argparse
import sys

from tandrel.cli.common import MAX_SIZE, MemoryBound, UsageProblem, _builtin_gate_names  # noqa: F401
from tandrel.cli.generate import cmd_generate
from tandrel.cli.optimize import cmd_optimize
from tandrel.cli.prune import cmd_prune
from tandrel.cli.verify import cmd_verify


class ArgumentParser(argparse.ArgumentParser):
    """argparse, with its errors as one line (the usage text stays with --help)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _version():
    import tandrel

    if hasattr(tandrel, "__version__"):
        return tandrel.__version__
    from importlib import metadata

    try:
        return metadata.version("tandrel")
    except metadata.PackageNotFoundError:
        return "unknown"


def build_parser():
    parser = ArgumentParser(prog="tandrel", description="Equivalence classes of small quantum circuits.")
    parser.add_argument("--version", action="version", version=f"tandrel {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=ArgumentParser)

    gates_help = ("comma-separated gate names (default h,t,cx); built in: " + ", ".join(_builtin_gate_names()) +
                  "; rz, rx, ry and p (the phase gate) without an angle take a symbolic one (see --params)")

    def search_options(p):
        p.add_argument("--gates", default="h,t,cx", help=gates_help)
        p.add_argument("--qubits", type=int, default=3, help="number of qubits, 1 to 8 (default 3)")
        p.add_argument("--size", type=int, default=4, help="largest circuit size (default 4)")
        p.add_argument("--seed", type=int, help="seed of the evaluator's random states, for identical runs")
        p.add_argument("--params", type=int, metavar="M",
                       help="input parameters p0 .. p(M-1) of the rotation families named without an angle (rz, rx, "
                            "ry, p), 1 to 8 (default 2); an angle is an input or the sum of two. By default every "
                            "angle feeds at most one rotation of a circuit (lift this with --reuse-params), an input "
                            "used in a sum is not also used alone, and a circuit uses at most 2 inputs and 2 sums")
        p.add_argument("--reuse-params", action="store_true",
                       help="let an angle feed several rotations of one circuit")
        p.add_argument("--max-memory", metavar="SIZE",
                       help="stop the search cleanly when it uses this much memory, such as 8G (default: the "
                            "memory available when it starts)")

    def export_options(p):
        p.add_argument("--format", choices=["quartz", "tket"], default="quartz",
                       help="quartz: Quartz's ECC-set layout (default); tket: the older layout TKET's rewriter "
                            "reads")
        p.add_argument("--swaps", choices=["gate", "cx", "omit"],
                       help="how a member's qubit permutation is written: SWAP gates, three CX each, or members "
                            "with other permutations left out (default: gate when swap is in --gates, else cx "
                            "when cx is, else omit)")
        p.add_argument("--verify", choices=["exact"],
                       help="exact: check every class of the file in exact arithmetic before it is put in place "
                            "(nothing is written when a class fails)")
        p.add_argument("--classes-out", metavar="FILE", help="also save the classes as a binary class file")

    def threads_option(p):
        p.add_argument("--threads", type=int, metavar="N",
                       help="threads the parallel work of this process may use (default: OMP_NUM_THREADS when set, "
                            "else one per processor)")

    gen = sub.add_parser("generate", help="enumerate circuits into equivalence classes and write them as JSON")
    search_options(gen)
    threads_option(gen)
    gen.add_argument("--out", help="output path (default eccs_<gates>_<qubits>q_<size>.json)")
    export_options(gen)
    gen.add_argument("--naive", action="store_true", help="use the baseline search without qubit relabelling")
    where = gen.add_mutually_exclusive_group()
    where.add_argument("--cluster", metavar="ADDRESS",
                       help="run the search on the Dask cluster of this scheduler, such as tcp://host:8786 (needs "
                            "tandrel[cluster]); the classes are those of the search in this process")
    where.add_argument("--workers", type=int, metavar="N",
                       help="run the search on a new Dask cluster of N worker processes on this machine")
    gen.set_defaults(run=cmd_generate)

    pru = sub.add_parser("prune", help="keep only the rules of a class set that the others do not derive")
    search_options(pru)
    threads_option(pru)
    pru.add_argument("--classes", metavar="FILE", help="load the classes from a binary class file instead of searching")
    pru.add_argument("--out", help="output path of the pruned rule set (default rules_<gates>_<qubits>q_<size>.json)")
    export_options(pru)
    pru.add_argument("--mode", choices=["derive", "optimize"], default="derive",
                     help="derive: drop every rule the others derive by rewriting (default); optimize: keep what a "
                          "cost-bounded optimiser (tandrel optimize) needs, dropping a member when the kept rules "
                          "rewrite it into its class's cheapest member without raising the cost")
    pru.add_argument("--additional-size", type=int, default=3,
                     help="how many instructions longer than a rule a derivation may grow (default 3; 0 keeps every "
                          "rule that cannot be derived without growth)")
    pru.add_argument("--count-limit", type=int, default=50000000,
                     help="identities a derivation may visit before the rule is kept, 0 to 4294967295 (default "
                          "50000000)")
    pru.add_argument("--prover", metavar="FILE", help="also save the prover as a binary file")
    pru.add_argument("--proofs", metavar="FILE",
                     help="write the proof of every dropped member from the kept rules (a member whose proof cannot "
                          "be exported is kept instead)")
    pru.set_defaults(run=cmd_prune)

    ver = sub.add_parser("verify", help="check every class of an ECC-set file (in floating point, or exactly with "
                                        "--exact)")
    ver.add_argument("file", help="the JSON file (Quartz's layout or TKET's)")
    ver.add_argument("--proofs", metavar="PROOFS",
                     help="also check a proof file of `prune`: every step one rewrite of the entry it names with "
                          "the rule entry it names, every assumption a rule of FILE, the entries numbered as a walk "
                          "from the target reaches them")
    ver.add_argument("--full", metavar="FULL",
                     help="with --proofs: the classes FILE was pruned from (an ECC-set file or a binary class "
                          "file); every rule of FULL must be a rule of FILE or the target of a proof that holds")
    ver.add_argument("--exact", action="store_true",
                     help="decide every class in exact arithmetic, with no tolerance (classes with gates that have "
                          "no exact entries are checked in floating point and counted)")
    threads_option(ver)
    ver.set_defaults(run=cmd_verify)

    opt = sub.add_parser("optimize", help="rewrite an OpenQASM 2 circuit with a rule set and write the best found")
    opt.add_argument("circuit", help="the OpenQASM 2 file (qelib1.inc gates)")
    opt.add_argument("--rules", required=True, help="the rule set: an ECC-set JSON file or a binary class file")
    opt.add_argument("--cost", choices=["gates", "cx", "t"], default="gates",
                     help="what to minimise: all gates (default), two-qubit gates or T gates; ties by gate count")
    opt.add_argument("--budget", type=float, default=10.0, help="CPU seconds for the search (default 10)")
    opt.add_argument("--bound", type=float, default=1.05,
                     help="how far above the best cost the search may go (default 1.05)")
    opt.add_argument("--out", help="output path (default <circuit>_optimized.qasm)")
    threads_option(opt)
    opt.set_defaults(run=cmd_optimize)
    return parser


def _set_threads(n):
    """Applies --threads to the whole process."""
    if n is None:
        return
    import tandrel

    if not 1 <= n <= 1024:
        raise UsageProblem(f"--threads must be between 1 and 1024, got {n}")
    tandrel.set_threads(n)


def main(argv=None):
    args = build_parser().parse_args(argv)
    from tandrel.cluster import ClusterError
    from tandrel.quartz_check import FileProblem

    def error(text):
        print(f"tandrel {args.command}: error: {text}", file=sys.stderr)
        return 2

    try:
        _set_threads(args.threads)
        return args.run(args)
    except (UsageProblem, MemoryBound, FileProblem) as e:
        return error(e)
    except ClusterError as e:
        return error(f"{e}; nothing written")
    except KeyboardInterrupt:
        print(f"tandrel {args.command}: interrupted", file=sys.stderr)
        return 130
    except (ValueError, OSError) as e:  # a file the exports cannot write or read ("Failed to ...")
        if str(e).startswith("Failed to "):
            return error(e)
        raise


if __name__ == "__main__":
    sys.exit(main())
