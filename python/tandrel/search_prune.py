"""Pruning a class set for a cost-bounded search (the `cost-search` mode of `tandrel prune`).

An optimiser that reads each class both ways and searches with a cost bound (`tandrel optimize`) needs, of each
class, the rewrites it cannot already make with the other rules without ever raising the cost. Classes are taken
from the cheapest upwards; in each, the cheapest member stays, and every other member is dropped when the rules
kept so far turn it into the cheapest one (or something cheaper) in at most `max_depth` rewrites, none of which
raises the cost, visiting at most `max_nodes` circuits. A class left with one member is dropped. Members whose
trailing permutations differ are never mixed: a class is split by permutation first (so permutation members,
which a file would spell as SWAP gates or CX triples, are not kept).
"""

from dataclasses import dataclass

from . import _optimize


@dataclass
class SearchPruneResult:
    """The kept classes as an ECCs collection, and what was dropped."""

    eccs: object
    dropped_members: int
    dropped_classes: int


def prune_for_search(eccs, *, cost="gates", max_nodes=1000, max_depth=6, progress=None):
    """The classes of `eccs` (an `ECCs`) that a cost-bounded search under `cost` needs (see the module)."""
    from . import ECCs
    from .optimizer import classes_of_eccs

    kept, members, classes = _optimize.prune_for_search(classes_of_eccs(eccs), cost=cost, max_nodes=max_nodes,
                                                        max_depth=max_depth, progress=progress)
    identity = list(range(eccs.nqubits))
    out = ECCs.from_members([[(m, identity) for m in cls] for cls in kept], eccs.nqubits)
    return SearchPruneResult(out, members, classes)


def run_prune_for_optimize(args, eccs, out, swaps, show, times, summary):
    """The rest of `tandrel prune --mode optimize` once the classes are at hand: prune, write, summarise."""
    import time

    from .cli.common import UsageProblem, _export, _print_summary, _write_outputs
    from .prune import transformations

    for option in ["prover", "proofs"]:
        if getattr(args, option) is not None:
            raise UsageProblem(f"--{option} is not available with --mode optimize (it keeps no proofs)")
    t = time.perf_counter()
    result = prune_for_search(eccs)
    times["prune for optimize"] = time.perf_counter() - t
    summary.append(f"classes: {len(eccs)}, kept: {len(result.eccs)}, dropped members: {result.dropped_members}, "
                   f"dropped classes: {result.dropped_classes} (derived without raising the cost)")
    # Every output at the end, together: an interrupted or failed job leaves none of them.
    writes = [("--out", out, lambda path: _export(args, result.eccs, path, swaps, show, times, summary, shown=out))]
    if args.classes_out is not None:
        writes.append(("--classes-out", args.classes_out, eccs.dump_postcard))
    if not _write_outputs(writes):
        return 1
    summary.append(f"transformations: {transformations(eccs, swaps)} before, "
                   f"{transformations(result.eccs, swaps)} after (mode optimize)")
    _print_summary(summary, times)
    return 0
