"""Rule-based circuit optimisation: a circuit, a rule set (equivalence classes), and the best circuit the rules
reach within a CPU-time budget.

`optimize` rewrites a circuit with the classes of a rule set read both ways (any member of a class may replace any
other): first a greedy pass of cost-reducing rewrites, then a best-first search over rewrites in which the cost may
rise to `bound` times the best found. The result is checked against the input before it is returned (exactly where
every gate has exact entries, on random states otherwise); a failing check raises PanicException.

Rule sets come as an ECC-set JSON file (Quartz's layout or TKET's), a binary class file, an `ECCs` object, or
plain lists of classes. Members of a binary class carry a trailing qubit permutation: a class is used as one rule
group per distinct permutation, so that only members whose permutations agree (identity relative to each other)
replace each other. In JSON files a permutation is already written out as gates.
"""

import os
from dataclasses import dataclass

from . import _optimize

# A circuit file larger than this is refused before it is read.
MAX_QASM_BYTES = 64 << 20


@dataclass
class OptimizeResult:
    """The outcome of `optimize`. Costs are (primary count, total gates): the primary count is every gate for
    cost "gates", two-qubit gates for "cx", t and tdg gates for "t"."""

    circuit: list
    nqubits: int
    before: tuple
    after: tuple
    greedy_rewrites: int
    rewrites: int
    explored: int
    generated: int
    seconds_to_best: float
    seconds: float
    stop: str
    check: str
    patterns: int
    disconnected: int
    transformations: int


def classes_of_eccs(eccs):
    """The rule groups of a class collection: each class split by member permutation, groups of two or more."""
    groups = []
    for ecc in eccs.to_list():
        by_perm = {}
        for instrs, perm in ecc.members():
            by_perm.setdefault(tuple(perm), []).append(list(instrs))
        groups.extend(g for g in by_perm.values() if len(g) >= 2)
    return groups


def _json_classes(path):
    from . import Instr
    from .quartz_check import class_width, parse_circuit, read_classes

    cache, out = {}, []
    for key, circuits in read_classes(path):
        class_width(key, circuits)
        cls = []
        for ci, c in enumerate(circuits):
            gates = parse_circuit(c, f"class {key}, circuit {ci}", cache, c[0][0])
            cls.append([Instr(g, q) for g, _, q in gates])
        out.append(cls)
    return out


def load_rules(path):
    """The classes of a rule file: an ECC-set JSON document or a binary class file. FileProblem (one line) when
    the file is neither."""
    from .quartz_check import FileProblem, file_head

    shown = os.fsdecode(path)
    if file_head(path).lstrip()[:1] == b"[":
        classes = _json_classes(path)
    else:
        classes = _postcard_classes(path, shown)
    if not any(len(c) >= 2 for c in classes):
        raise FileProblem(f"{shown} holds no class of two or more circuits: no rules")
    return classes


def _postcard_classes(path, shown):
    from .quartz_check import FileProblem

    from . import ECCs, PanicException
    from .cli.common import _silenced

    try:
        with _silenced(2):  # an internal failure also prints its message there; the exception carries it
            eccs = ECCs.from_postcard(os.fsdecode(path))
    except (OSError, ValueError, PanicException) as e:
        raise FileProblem(f"{shown} is neither an ECC-set JSON file nor a binary class file ({e})") from None
    if not 1 <= eccs.nqubits <= 8:
        raise FileProblem(f"{shown} is not a class file (it gives {eccs.nqubits} qubits)")
    return classes_of_eccs(eccs)


def read_qasm(path):
    """(number of qubits, list of Instr) of an OpenQASM 2 file; FileProblem (one line) when it cannot be read."""
    from .quartz_check import FileProblem, read_regular_file

    shown = os.fsdecode(path)
    data = read_regular_file(path, MAX_QASM_BYTES,
                             lambda size: f"{shown} is {size >> 20} MB; circuits up to {MAX_QASM_BYTES >> 20} MB are read")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise FileProblem(f"{shown} is not an OpenQASM text file (not UTF-8)") from None
    try:
        return _optimize.parse_qasm(text)
    except ValueError as e:
        raise FileProblem(f"{shown}: {e}") from None


def _circuit_and_width(circuit, nqubits):
    from . import Circ

    if isinstance(circuit, Circ):
        instrs = circuit.instrs_with_swaps()
        width = circuit.nqubits()
    else:
        if isinstance(circuit, (str, bytes)):
            raise TypeError("circuit must be a Circ or a sequence of Instr")
        instrs = list(circuit)
        width = 0
    for i in instrs:
        for q in i.qargs:
            width = max(width, q + 1)
    if nqubits is not None:
        if nqubits < width:
            raise ValueError(f"nqubits {nqubits} is below the {width} qubits the circuit uses")
        width = nqubits
    return instrs, width


def optimize(circuit, classes, *, cost="gates", budget=10.0, bound=1.05, queue_capacity=4096, nqubits=None,
             greedy_only=False, progress=None):
    """Optimises `circuit` (a `Circ` or a sequence of `Instr`) with the rules of `classes` (an `ECCs`, a path of
    a rule file, or a sequence of classes, each a sequence of equivalent circuits given as sequences of `Instr`).

    `cost` is "gates", "cx" or "t"; `budget` is in CPU seconds; `bound` lets the search keep circuits whose cost
    is up to that factor above the best; `progress(info)` is called about every 0.2 CPU seconds with a dict
    (phase, explored, best, queued, seconds) and may return False to stop. Ctrl-C stops the run and returns the
    best circuit so far (with `stop` "interrupted"). Returns an `OptimizeResult`."""
    from . import ECCs

    instrs, width = _circuit_and_width(circuit, nqubits)
    if isinstance(classes, ECCs):
        classes = classes_of_eccs(classes)
    elif isinstance(classes, (str, bytes, os.PathLike)):
        classes = load_rules(classes)
    r = _optimize.optimize(instrs, width, classes, cost=cost, budget=float(budget), bound=float(bound),
                           queue_capacity=queue_capacity, greedy_only=greedy_only, progress=progress)
    return OptimizeResult(nqubits=width, **r)
