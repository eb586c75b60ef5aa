"""`tandrel prune`: the rules of a class set that the others do not derive, with their proofs."""

import os
import sys
import time

from tandrel.cli.common import (ProverWatch, UsageProblem, _available_memory, _check_distinct_files, _check_output,
                                _check_tket_gates, _export, _export_setup, _parse_memory, _print_summary,
                                _randomized_check, _refuse_symbolic, _safe_name, _search, _search_setup, _silenced,
                                _write_outputs)

# The longest identity a rewriting step of the prover takes: a derivation never passes through a longer one.
LONGEST_REWRITTEN = 19


def _load_classes(path):
    """A binary class file, with every way it can be wrong as a UsageProblem."""
    import tandrel

    try:
        with _silenced(2):  # an internal failure also prints its message there; the exception carries it
            eccs = tandrel.ECCs.from_postcard(path)
    except (OSError, ValueError) as e:
        if _is_json(path):
            raise UsageProblem(f"--classes {os.fsdecode(path)!r} is an ECC-set JSON file, not a binary class file "
                               f"(such as --classes-out of generate writes)") from None
        raise UsageProblem(f"--classes {os.fsdecode(path)!r}: {e}") from None
    if not 1 <= eccs.nqubits <= 8:
        raise UsageProblem(f"--classes {os.fsdecode(path)!r} is not a class file (it gives {eccs.nqubits} qubits)")
    return eccs


def _is_json(path):
    """Whether a file that failed to load as classes is a JSON document (such as an ECC-set file)."""
    import json

    try:
        with open(path, "rb") as f:
            if not f.read(64).lstrip().startswith(b"["):
                return False
            f.seek(0)
            json.load(f)
        return True
    except (OSError, ValueError, RecursionError):
        return False


class _ProofBar:
    """The progress of the proof export: one bar on a terminal (standard error), and the --max-memory bound."""

    def __init__(self, show, max_memory, total):
        from tandrel.cli.common import _rss_bytes

        self.rss, self.max_memory, self.bar = _rss_bytes, max_memory, None
        if show:
            from tqdm import tqdm

            self.bar = tqdm(total=total, desc="proofs", unit=" proofs", file=sys.stderr, leave=False,
                            dynamic_ncols=True)

    def update(self, done, total):
        if self.bar is not None:
            self.bar.total = total
            self.bar.update(done - self.bar.n)
        if self.max_memory is not None and self.rss() > self.max_memory:
            from tandrel.cli.common import MemoryBound, _mb

            raise MemoryBound(f"the proof export reached the --max-memory bound of {_mb(self.max_memory)}; "
                              f"the rules and proofs are not written")

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _check_additional_size(args, eccs):
    """Refuses a growth bound that no candidate identity can use: a candidate of n instructions meets identities
    of at most 19 (and no more than n + --additional-size), so the bound is useful up to 19 minus the shortest
    candidate's length."""
    from tandrel.prune import member_identities

    lengths = [len(i.inner.instrs) for e in eccs.to_list() for i in member_identities(e)]
    shortest = min((n for n in lengths if n), default=None)
    if shortest is None or args.additional_size <= LONGEST_REWRITTEN - shortest:
        return
    if shortest >= LONGEST_REWRITTEN:
        raise UsageProblem(f"the shortest candidate identity of these classes has {shortest} instructions; the "
                           f"prover rewrites identities of at most {LONGEST_REWRITTEN}")
    raise UsageProblem(f"--additional-size {args.additional_size} is more than any identity of these classes can use: "
                       f"a derivation passes only through identities of at most {LONGEST_REWRITTEN} instructions and "
                       f"the shortest candidate identity has {shortest}, so at most "
                       f"{LONGEST_REWRITTEN - shortest} is useful")


def cmd_prune(args):
    import tandrel
    from tandrel import prune as pr

    if args.additional_size < 0 or args.additional_size >= 2**32:
        raise UsageProblem(f"--additional-size must be between 0 and {2**32 - 1}, got {args.additional_size}")
    if args.count_limit < 0 or args.count_limit >= 2**32:
        raise UsageProblem(f"--count-limit must be between 0 and {2**32 - 1}, got {args.count_limit}")
    if args.classes is not None:
        args.max_memory_bytes = _parse_memory(args.max_memory) if args.max_memory is not None else _available_memory()
        eccs = _load_classes(args.classes)
        _refuse_symbolic([i.gate for e in eccs.to_list() for instrs, _ in e.members() for i in instrs], "prune")
        names = sorted({str(i.gate) for e in eccs.to_list() for instrs, _ in e.members() for i in instrs})
        stem = os.path.splitext(os.path.basename(os.fsdecode(args.classes)))[0]
        default_out = f"{stem}_rules.json"
    else:
        names, gates = _search_setup(args)
        _refuse_symbolic(gates, "prune")
        safe = "_".join(_safe_name(n) for n in names)
        default_out = f"rules_{safe}_{args.qubits}q_{args.size}.json"
    swaps = _export_setup(args, names)
    out = args.out if args.out is not None else default_out
    _check_output(out, "--out")
    for option in ["prover", "classes_out", "proofs"]:
        if getattr(args, option) is not None:
            _check_output(getattr(args, option), "--" + option.replace("_", "-"))
    _check_distinct_files([("--classes", args.classes)],
                          [("--out", out), ("--prover", args.prover), ("--classes-out", args.classes_out),
                           ("--proofs", args.proofs)])
    if args.format == "tket" and args.classes is None:
        _check_tket_gates(tandrel, gates, args.qubits)
    show = sys.stderr.isatty()

    times, summary = {}, []
    if args.classes is None:
        if sys.stdout.isatty():
            eccs = _search(args, gates, show, times, summary)
        else:
            with _silenced(1):  # the search's progress lines: prune writes nothing else there
                eccs = _search(args, gates, show, times, summary)
        if not _randomized_check(eccs, show, times, "prune"):
            return 1
    else:
        summary.append(f"classes from {os.fsdecode(args.classes)} on {eccs.nqubits} qubits")
    if args.mode == "optimize":
        from tandrel.search_prune import run_prune_for_optimize

        return run_prune_for_optimize(args, eccs, out, swaps, show, times, summary)
    _check_additional_size(args, eccs)

    t = time.perf_counter()
    watch = ProverWatch(args.max_memory_bytes, show)
    try:
        prover = tandrel.IdentityProver.build_from_eccs(eccs, additional_size=args.additional_size,
                                                       count_limit=args.count_limit, progress=watch)
    finally:
        watch.close()
    times["prover"] = time.perf_counter() - t
    t = time.perf_counter()
    proofs_of = None
    if args.proofs is not None:
        def proofs_of(identities):
            bar = _ProofBar(show, getattr(args, "max_memory_bytes", None), len(identities))
            try:
                with _silenced(2):  # an internal failure prints its message there too; it is reported below
                    return prover.export_proofs(identities, args.additional_size, args.count_limit, bar.update)
            except tandrel.PanicException:  # a tracker that cannot rebuild what the search found
                return [None] * len(identities)
            finally:
                bar.close()
    try:
        result = pr.prune(eccs, prover, proofs_of=proofs_of)
    except pr.NoProof as e:
        d = e.args[0]
        raise UsageProblem(f"no proof of class {d.cls:x}, member {d.member} could be exported within "
                           f"--count-limit {args.count_limit}") from None
    times["prune" if proofs_of is None else "prune and proofs"] = time.perf_counter() - t

    before = pr.transformations(eccs, swaps)
    source = "search" if args.classes is None else "file"
    summary.append(f"classes of the {source}: {len(eccs)}, candidate identities: {result.candidates}, assumptions: "
                   f"{result.assumptions}, dropped members: {len(result.dropped)}"
                   f"{f', assumptions written as classes of their own: {len(result.extra)}' if result.extra else ''}")
    # Every output at the end, together: an interrupted or failed job leaves none of them.
    writes = [("--out", out, lambda path: _export(args, result.eccs, path, swaps, show, times, summary, shown=out))]
    if args.prover is not None:
        writes.append(("--prover", args.prover, prover.dump_postcard))
    if args.classes_out is not None:
        writes.append(("--classes-out", args.classes_out, eccs.dump_postcard))
    if args.proofs is not None:
        from tandrel.proof_file import write_proofs

        blocks = [(d.cls, d.member, proof) for d, proof in result.proofs]
        writes.append(("--proofs", args.proofs, lambda path: write_proofs(path, blocks)))
    if not _write_outputs(writes):
        return 1
    summary.append(f"transformations: {before} before, {pr.transformations(result.eccs, swaps)} after "
                   f"(additional size {args.additional_size})")
    for label, path in [("prover", args.prover), ("classes", args.classes_out), ("proofs", args.proofs)]:
        if path is not None:
            summary.append(f"{label} saved to {os.fsdecode(path)}")
    _print_summary(summary, times)
    return 0
