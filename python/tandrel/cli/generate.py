"""`tandrel generate`: enumerate the classes of a gate set and write them."""

import os
import sys

from tandrel.cli.common import (_check_distinct_files, _check_output, _check_tket_gates, _export, _export_setup,
                                _print_summary, _randomized_check, _safe_name, _search, _search_setup,
                                _write_outputs)


def cmd_generate(args):
    import tandrel

    names, gates = _search_setup(args)
    swaps = _export_setup(args, names)
    safe = "_".join(_safe_name(n) for n in names)
    out = args.out if args.out is not None else f"eccs_{safe}_{args.qubits}q_{args.size}.json"
    _check_output(out, "--out")
    if args.classes_out is not None:
        _check_output(args.classes_out, "--classes-out")
    _check_distinct_files([], [("--out", out), ("--classes-out", args.classes_out)])
    if args.format == "tket":
        _check_tket_gates(tandrel, gates, args.qubits)
    show = sys.stderr.isatty()

    times, summary = {}, []
    eccs = _search(args, gates, show, times, summary)
    summary.append(f"classes of the search: {len(eccs)}")
    if not _randomized_check(eccs, show, times, "generate"):
        return 1
    writes = [("--out", out, lambda path: _export(args, eccs, path, swaps, show, times, summary, shown=out))]
    if args.classes_out is not None:
        writes.append(("--classes-out", args.classes_out, eccs.dump_postcard))
    if not _write_outputs(writes):
        return 1
    if args.classes_out is not None:
        summary.append(f"classes saved to {os.fsdecode(args.classes_out)}")
    _print_summary(summary, times)
    return 0
