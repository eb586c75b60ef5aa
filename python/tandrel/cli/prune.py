"""`tandrel prune`: the rules of a class set that the others do not derive, with their proofs."""

import os
import sys
import time

from tandrel.cli.common import (UsageProblem, _check_output, _check_tket_gates, _export, _export_setup,
                                _print_summary, _randomized_check, _safe_name, _search, _search_setup, _silenced)

def _load_classes(path):
    """A binary class file, with every way it can be wrong as a UsageProblem."""
    import tandrel

    try:
        with _silenced(2):  # an internal failure also prints its message there; the exception carries it
            eccs = tandrel.ECCs.from_postcard(path)
    except (OSError, ValueError) as e:
        raise UsageProblem(f"--classes {os.fsdecode(path)!r}: {e}") from None
    except tandrel.PanicException as e:  # a gate this process does not know
        raise UsageProblem(f"--classes {os.fsdecode(path)!r}: {e}") from None
    if not 1 <= eccs.nqubits <= 8:
        raise UsageProblem(f"--classes {os.fsdecode(path)!r} is not a class file (it gives {eccs.nqubits} qubits)")
    return eccs

def cmd_prune(args):
    import tandrel
    from tandrel import prune as pr

    if args.additional_size < 0 or args.additional_size >= 2**32:
        raise UsageProblem(f"--additional-size must be between 0 and {2**32 - 1}, got {args.additional_size}")
    if args.count_limit < 0 or args.count_limit >= 2**64:
        raise UsageProblem(f"--count-limit must be between 0 and {2**64 - 1}, got {args.count_limit}")
    if args.classes is not None:
        eccs = _load_classes(args.classes)
        names = sorted({str(i.gate) for e in eccs.to_list() for instrs, _ in e.members() for i in instrs})
        stem = os.path.splitext(os.path.basename(os.fsdecode(args.classes)))[0]
        default_out = f"{stem}_rules.json"
    else:
        names, gates = _search_setup(args)
        safe = "_".join(_safe_name(n) for n in names)
        default_out = f"rules_{safe}_{args.qubits}q_{args.size}.json"
    swaps = _export_setup(args, names)
    out = args.out if args.out is not None else default_out
    _check_output(out, "--out")
    for option in ["prover", "classes_out", "proofs"]:
        if getattr(args, option) is not None:
            _check_output(getattr(args, option), "--" + option.replace("_", "-"))
    if args.format == "tket" and args.classes is None:
        _check_tket_gates(tandrel, gates, args.qubits)
    show = sys.stderr.isatty()

    times, summary = {}, []
    if args.classes is None:
        eccs = _search(args, gates, show, times, summary)
        if not _randomized_check(eccs, show, times, "prune"):
            return 1
    else:
        summary.append(f"classes from {os.fsdecode(args.classes)} on {eccs.nqubits} qubits")
    if args.classes_out is not None:
        eccs.dump_postcard(args.classes_out)
    if args.mode == "optimize":
        from tandrel.search_prune import run_prune_for_optimize

        return run_prune_for_optimize(args, eccs, out, swaps, show, times, summary)

    t = time.perf_counter()
    prover = tandrel.IdentityProver.build_from_eccs(eccs, additional_size=args.additional_size,
                                                   count_limit=args.count_limit)
    times["prover"] = time.perf_counter() - t
    t = time.perf_counter()
    proof_of = None
    if args.proofs is not None:
        def proof_of(identity):
            try:
                with _silenced(2):  # an internal failure prints its message there too; it is counted below
                    return prover.export_proof(identity, args.additional_size, args.count_limit)
            except tandrel.PanicException:  # a tracker that cannot rebuild what the search found
                return None
    result = pr.prune(eccs, prover, proof_of)
    times["prune" if proof_of is None else "prune and proofs"] = time.perf_counter() - t
    if args.prover is not None:
        prover.dump_postcard(args.prover)
    if args.proofs is not None:
        from tandrel.proof_file import write_proofs

        write_proofs(args.proofs, [(d.cls, d.member, proof) for d, proof in result.proofs])

    before = pr.transformations(eccs, swaps)
    summary.append(f"classes: {len(eccs)}, candidate identities: {result.candidates}, assumptions: "
                   f"{result.assumptions}, dropped members: {len(result.dropped)}"
                   f"{f', assumptions written as classes of their own: {len(result.extra)}' if result.extra else ''}"
                   f"{f', kept for want of a proof: {len(result.unproved)}' if result.unproved else ''}")
    if not _export(args, result.eccs, out, swaps, show, times, summary):
        return 1
    summary.append(f"transformations: {before} before, {pr.transformations(result.eccs, swaps)} after "
                   f"(additional size {args.additional_size})")
    for label, path in [("prover", args.prover), ("classes", args.classes_out), ("proofs", args.proofs)]:
        if path is not None:
            summary.append(f"{label} saved to {os.fsdecode(path)}")
    _print_summary(summary, times)
    return 0
