"""Exact verification of equivalence classes, with no tolerance.

Every built-in gate has entries in a cyclotomic ring Z[zeta_N][1/2] (Clifford+T in the 8th roots of unity, t1/2 in
the 16th, the rz gates in the 6th, 10th and 32nd), so the unitaries of circuits made of them can be built and
compared exactly: the core computes each class in the smallest such ring that covers its gates and decides
whether every circuit equals the first up to a global phase. A class holding a gate without exact entries (a user
gate defined by a numeric matrix) is checked in floating point instead, and reported as such; a class whose exact
numbers outgrow 64 bits is reported as undecided, never passed.

    reports = exact_check.verify_file(path)     # an ECC-set file (Quartz's layout or the older one TKET reads)
    reports = exact_check.verify_eccs(eccs)     # the classes of an ECCs object, their swaps materialized
    tally = exact_check.Tally()
    for r in reports:
        tally.add(r)
        if r.line() is not None:
            print(r.line())
    print(tally.summary())

Both functions yield one `ClassReport` per class, in order, checking each class as it is reached (a file problem
of a later class is raised as `quartz_check.FileProblem` when that class is reached).
"""

from dataclasses import dataclass

import numpy as np

from . import quartz_check as qc

EXACT = "exact"
FLOAT = "float"
UNDECIDED = "undecided"


def ring_name(order):
    """The ring Z[zeta_N][1/2] of root order N, written out: Z[zeta_8][1/2], or Z[1/2] for N = 1."""
    return "Z[1/2]" if order == 1 else f"Z[zeta_{order}][1/2]"


@dataclass(frozen=True)
class ClassReport:
    """How one class was checked and what was found."""

    key: str
    circuits: int
    # EXACT: decided in exact arithmetic; FLOAT: checked in floating point, since `gate` has no exact entries;
    # UNDECIDED: the exact numbers outgrew 64 bits.
    method: str
    # The N of the ring Z[zeta_N][1/2] the class was decided in (EXACT only, else 0).
    ring: int = 0
    # Positions of the circuits that differ from circuit 0.
    differing: tuple = ()
    # The first gate without exact entries (FLOAT only).
    gate: str = ""
    # The largest entry difference after taking out the global phase (FLOAT only).
    worst: float = 0.0

    @property
    def passed(self):
        return self.method != UNDECIDED and not self.differing

    def line(self):
        """The report line of the class, or None for a class decided exactly to hold."""
        if self.method == UNDECIDED:
            return f"class {self.key}: not decided: the exact numbers outgrew 64 bits"
        where = ""
        if self.method == FLOAT:
            where = f"checked in floating point: gate {self.gate!r} has no exact entries"
        if not self.differing:
            return f"class {self.key}: {where}" if where else None
        how = f"largest entry difference {self.worst:.3g}; {where}" if where else f"exact, in {ring_name(self.ring)}"
        return f"class {self.key}: circuits {', '.join(map(str, self.differing))} differ from circuit 0 ({how})"


@dataclass
class Tally:
    """Counts over the reports of one check."""

    classes: int = 0
    circuits: int = 0
    exact: int = 0
    floating: int = 0
    undecided: int = 0
    failing: int = 0

    def add(self, report):
        self.classes += 1
        self.circuits += report.circuits
        self.exact += report.method == EXACT
        self.floating += report.method == FLOAT
        self.undecided += report.method == UNDECIDED
        self.failing += bool(report.differing)

    @property
    def passed(self):
        return self.failing == 0 and self.undecided == 0

    def verdict(self):
        """"all equal", or the failing and undecided counts."""
        if self.passed:
            return "all equal"
        parts = [f"{self.failing} failing"] if self.failing else []
        return ", ".join(parts + ([f"{self.undecided} undecided"] if self.undecided else []))

    def summary(self):
        return (f"verified {self.classes} classes, {self.circuits} circuits: {self.verdict()}; {self.exact} decided "
                f"exactly, {self.floating} checked in floating point")


def check_class(key, circuits, width, matrices=None):
    """The report of one class: `circuits` is a list of circuits on qubits below `width`, each a list of
    (Gate, qubits) pairs. `matrices` caches gate matrices (by gate) for a floating-point check."""
    from . import _exact

    r = _exact.check_class(circuits, width)
    n = len(circuits)
    if r["verdict"] in ("equal", "differ"):
        return ClassReport(key, n, EXACT, ring=r["order"], differing=tuple(r["differing"]))
    if r["verdict"] == "overflow":
        return ClassReport(key, n, UNDECIDED)
    matrices = {} if matrices is None else matrices

    def unitary(circuit):
        gates = []
        for gate, qubits in circuit:
            if gate not in matrices:
                matrices[gate] = np.asarray(gate.matrix, dtype=complex)
            gates.append((matrices[gate], list(qubits)))
        return qc.gates_unitary(gates, width)

    if any(g.angle is not None for c in circuits for g, _ in c):
        parsed = [[(g, matrices.setdefault(g, np.asarray(g.matrix, dtype=complex)), list(q)) for g, q in c]
                  for c in circuits]
        found = qc.compare_at_random_angles(parsed, width)
    else:
        found = qc.compare_unitaries(unitary(c) for c in circuits)
    bad, worst = found if found is not None else ((), 0.0)
    return ClassReport(key, n, FLOAT, differing=tuple(bad), gate=r["gate"], worst=worst)


def verify_classes(classes):
    """Reports for the (key, circuit values) pairs of `quartz_check.read_classes`, each class checked as it is
    reached; its circuits are validated as the floating-point check validates them (FileProblem)."""
    names, matrices = {}, {}
    for key, circuits in classes:
        width = qc.class_width(key, circuits)
        parsed = []
        for ci, c in enumerate(circuits):
            gates = qc.parse_circuit(c, f"class {key}, circuit {ci}", names, c[0][0])
            parsed.append([(g, q) for g, _, q in gates])
        yield check_class(key, parsed, width, matrices)


def verify_file(path):
    """Reports for every class of an ECC-set file; FileProblem when it is not one (raised before any report for
    problems of the whole file)."""
    return verify_classes(qc.read_classes(path))


def verify_eccs(eccs):
    """Reports for every class of an `ECCs` object with at least two members, keyed by the class's index in
    hexadecimal (as the keys of the JSON exports begin). Each class's circuits are its members with their qubit
    permutations materialized as swap gates."""
    width = eccs.nqubits
    matrices = {}
    for index, ecc in enumerate(eccs.to_list()):
        circuits = [[(i.gate, i.qargs) for i in c] for c in ecc.circuits()]
        if len(circuits) >= 2:
            yield check_class(f"{index:x}", circuits, width, matrices)
