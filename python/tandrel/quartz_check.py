"""Verification of Quartz ECC-set files in floating point: every circuit's unitary rebuilt with NumPy from the
gate matrices, and the circuits of each class compared up to global phase within TOLERANCE (tandrel.exact_check
decides the same classes in exact arithmetic, reading them with the functions here).

Accepted layout: a two-element array whose second element maps class keys to lists of circuits; a circuit is
[header, [[gate name, [qubits...], [inputs...]], ...]] with qubits written "Q<index>", and the header either
[width, gate count] (Quartz's layout) or [width, input params, total params, gate count, [id], [fingerprint]]
(the older layout TKET reads). The input list repeats the qubits, followed by the parameter of a rotation with
a symbolic angle: ["rz", ["Q0"], ["Q0", "P3"]]. Parameters are input parameters or sums of two of them, named
by the document's parameter table (element 0 of Quartz's layout: [[n, "", ..., ["add", ["P2"], ["P0", "P1"]],
...], [m, values...]]) or, in the older layout, by "add" gates inside the circuit (any other parameter name there
is an input). Such a gate is read as tandrel's symbolic rotation (rz(p0+p1)) and the class checked at several
random parameter values (exactly, for every value, by tandrel.exact_check).
"""

import json
import os
import re
import stat

import numpy as np

TOLERANCE = 1e-9
# A circuit's unitary takes 16 * 4^width bytes (16 MiB at 10 qubits) and every gate touches all of it.
MAX_WIDTH = 10
_QUBIT = re.compile(r"^Q([0-9]+)$")
# Longer qubit numbers are beyond every width anyway (and int() refuses very long digit strings).
_MAX_QUBIT_DIGITS = 9
# The largest file read: JSON takes about ten times its size in memory once parsed.
MAX_FILE_BYTES = 1 << 30
_PARAM = re.compile(r"^P([0-9]{1,4})$")
# The most input parameters a symbolic rotation may read, and the random parameter values of a floating-point check.
MAX_INPUTS = 8
PARAM_TRIALS = 3


class FileProblem(Exception):
    """The file cannot be read as an ECC set (malformed JSON, unknown gate, qubit beyond the width...)."""


def _gate(name, cache):
    """The gate of a display name and its matrix, as (gate, matrix)."""
    if not isinstance(name, str):  # also keeps unhashable values away from the cache
        raise FileProblem(f"unknown gate {name!r}")
    if name not in cache:
        from . import Gate

        try:
            gate = Gate.from_name(name)
        except (UnicodeError, TypeError):  # a lone surrogate cannot name a gate
            gate = None
        if gate is None:
            raise FileProblem(f"unknown gate {name!r}")
        cache[name] = (gate, np.asarray(gate.matrix, dtype=complex))
    return cache[name]


def _qubits(names, where):
    if not isinstance(names, list):
        raise FileProblem(f"{where}: qubit list is not an array")
    out = []
    for q in names:
        m = _QUBIT.match(q) if isinstance(q, str) else None
        if m is None:
            raise FileProblem(f"{where}: {q!r} is not a qubit of the form Q<index>")
        digits = len(m.group(1).lstrip("0"))
        if digits > _MAX_QUBIT_DIGITS:
            raise FileProblem(f"{where}: a qubit index of {digits} digits is beyond any width this check can verify")
        out.append(int(m.group(1)))
    return out


def _apply(u, matrix, qubits, n):
    """Applies a gate (first qubit argument most significant in its matrix) to the rows of u (2^n x 2^n)."""
    k = len(qubits)
    dim = 1 << n
    t = u.reshape((2,) * n + (dim,))
    axes = [n - 1 - q for q in qubits]  # bit q of an index is qubit q
    g = matrix.reshape((2,) * (2 * k))
    t = np.tensordot(g, t, axes=(list(range(k, 2 * k)), axes))
    # tensordot puts the gate's output axes first; move them back to where the qubits were
    t = np.moveaxis(t, list(range(k)), axes)
    return t.reshape(dim, dim)


def parse_circuit(circuit, where, cache, bound):
    """The gates of one circuit value as (gate, matrix, qubits), every qubit below `bound` (its header's width)."""
    if not (isinstance(circuit, list) and len(circuit) == 2 and isinstance(circuit[1], list)):
        raise FileProblem(f"{where}: a circuit must be [header, gates]")
    out = []
    for gi, gate in enumerate(circuit[1]):
        here = f"{where}, gate {gi}"
        if not (isinstance(gate, list) and len(gate) >= 2):
            raise FileProblem(f"{here}: a gate must be [name, qubits, inputs]")
        g, matrix = _gate(gate[0], cache)
        qubits = _qubits(gate[1], here)
        if len(gate) > 2 and gate[2] != gate[1]:
            _qubits(gate[2], here)  # inputs other than the qubits themselves are not supported
            raise FileProblem(f"{here}: inputs {gate[2]!r} differ from the qubits {gate[1]!r}")
        if matrix.shape[0] != 1 << len(qubits):
            raise FileProblem(f"{here}: gate {gate[0]!r} takes {matrix.shape[0].bit_length() - 1} qubits")
        if len(set(qubits)) != len(qubits):
            raise FileProblem(f"{here}: repeated qubit in {gate[1]!r}")
        for q in qubits:
            if q >= bound:
                raise FileProblem(f"{here}: qubit Q{q} is beyond the header's width {bound}")
        out.append((g, matrix, qubits))
    return out


def gates_unitary(gates, width):
    """The unitary on `width` qubits of a list of (matrix, qubits), applied in order."""
    u = np.eye(1 << width, dtype=complex)
    for matrix, qubits in gates:
        u = _apply(u, matrix, qubits, width)
    return u


def circuit_unitary(circuit, width, where, cache, bound=None):
    """The unitary of one circuit value on `width` qubits; its qubits must be below `bound` (its header's width)."""
    gates = parse_circuit(circuit, where, cache, width if bound is None else bound)
    return gates_unitary([(m, q) for _, m, q in gates], width)


def phase_distance(a, b):
    """The largest entry difference between a and b after the best global phase is taken out of b."""
    flat_a, flat_b = a.ravel(), b.ravel()
    k = int(np.argmax(np.abs(flat_a)))
    if abs(flat_b[k]) < 1e-12:
        return float(np.max(np.abs(flat_a - flat_b)))
    phase = flat_a[k] / flat_b[k]
    phase /= abs(phase)
    return float(np.max(np.abs(a - phase * b)))


def _unique_keys(pairs):
    """An object of the document, refusing a key given twice (json would keep only the last)."""
    out = {}
    for key, value in pairs:
        if key in out:
            raise FileProblem(f"class key {key!r} appears more than once")
        out[key] = value
    return out


def read_regular_file(path, max_bytes, too_large):
    """At most `max_bytes` + 1 bytes of a regular file (one more than allowed, so that a caller sees a file that
    grew while it was read). A file whose size exceeds `max_bytes` is refused with the message `too_large(size)`
    (with `too_large` None, only the first bytes are read); anything but a regular file, and any read failure, is a FileProblem too. The kind is checked before opening:
    opening a FIFO would wait for a writer, and a device never ends."""
    shown = os.fsdecode(path)
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            kind = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
            raise FileProblem(f"cannot read {shown}: it is {kind}")
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise FileProblem(f"cannot read {shown}: it is not a regular file")
            if too_large is not None and st.st_size > max_bytes:
                raise FileProblem(too_large(st.st_size))
            return f.read(max_bytes + 1)
    except IsADirectoryError:
        raise FileProblem(f"cannot read {shown}: it is a directory") from None
    except OSError as e:
        raise FileProblem(f"cannot read {shown}: {e.strerror or e}") from None


def file_head(path):
    """The first bytes of a regular file (enough to tell JSON from a binary file); FileProblem as
    `read_regular_file` gives it."""
    return read_regular_file(path, 64, None)


def read_classes(path):
    """The classes of a file as (key, circuits); FileProblem when it is not an ECC set."""
    shown = os.fsdecode(path)
    data = read_regular_file(path, MAX_FILE_BYTES, lambda size: f"{shown} is {size / 2**20:,.0f} MB; files up to "
                                                                f"{MAX_FILE_BYTES >> 20:,} MB are verified")
    if len(data) > MAX_FILE_BYTES:  # it grew while we read it
        raise FileProblem(f"{shown} is larger than {MAX_FILE_BYTES >> 20:,} MB")
    try:
        doc = json.loads(data.decode("utf-8"), object_pairs_hook=_unique_keys)
    except UnicodeDecodeError as e:
        raise FileProblem(f"{shown} is not valid JSON: {e}") from None
    except RecursionError:
        raise FileProblem(f"{shown} is nested too deeply to be an ECC set") from None
    except ValueError as e:  # malformed JSON, or a number too long to read
        raise FileProblem(f"{shown} is not valid JSON: {e}") from None
    if not (isinstance(doc, list) and len(doc) == 2 and isinstance(doc[1], dict)):
        raise FileProblem(f"{shown}: expected a two-element array whose second element maps keys to classes")
    table = _param_table(doc[0], shown)
    classes = []
    for key, circuits in doc[1].items():
        if not isinstance(circuits, list):
            raise FileProblem(f"class {key}: not an array of circuits")
        resolved = [_resolve_params(c, table, f"class {key}, circuit {ci}") for ci, c in enumerate(circuits)]
        classes.append((key, resolved))
    return classes


def _param_name(name, where):
    m = _PARAM.match(name) if isinstance(name, str) else None
    if m is None:
        raise FileProblem(f"{where}: {name!r} is not a parameter of the form P<index>")
    return name


def _add_gate(gate, where):
    """The (defined name, [operand names]) of ["add", ["P<k>"], ["P<a>", "P<b>"]]."""
    if not (isinstance(gate, list) and len(gate) == 3 and isinstance(gate[1], list) and len(gate[1]) == 1
            and isinstance(gate[2], list) and len(gate[2]) == 2):
        raise FileProblem(f"{where}: a parameter sum must be [\"add\", [\"P<k>\"], [\"P<a>\", \"P<b>\"]]")
    return _param_name(gate[1][0], where), [_param_name(p, where) for p in gate[2]]


def _define(defs, name, operands, where):
    """Records name = the sum of the operands, each an input or an earlier sum, as the sorted tuple of inputs."""
    inputs = []
    for p in operands:
        inputs += list(defs.get(p, (p,)))
    if len(inputs) > 2:
        raise FileProblem(f"{where}: parameter {name} sums {len(inputs)} inputs; an angle is an input or the sum of "
                          f"two")
    defs[name] = tuple(sorted(inputs, key=lambda p: int(p[1:])))


def _param_table(header, shown):
    """The sums the document's parameter table defines, {name: (input names)}; inputs stand for themselves."""
    defs = {}
    if not (isinstance(header, list) and header and isinstance(header[0], list) and len(header[0]) > 1):
        return defs  # [[0],[0]], [] or a table without parameters
    for i, entry in enumerate(header[0][1:]):
        where = f"{shown}: parameter table, entry {i + 1}"
        if not (isinstance(entry, list) and entry and entry[0] == "add"):
            continue  # an input ("") or a field of another convention; only the sums name anything
        name, operands = _add_gate(entry, where)
        _define(defs, name, operands, where)
    return defs


def _resolve_params(circuit, table, where):
    """The circuit with every rotation by a parameter written as tandrel's symbolic gate (["rz(p0+p1)", qubits,
    qubits]) and the circuit's own "add" gates dropped (the header's gate count then counts the others)."""
    if not (isinstance(circuit, list) and len(circuit) == 2 and isinstance(circuit[1], list)):
        return circuit  # reported by the checks that follow
    gates, defs, out, adds, rotations = circuit[1], dict(table), [], 0, 0
    for gi, gate in enumerate(gates):
        if isinstance(gate, list) and gate and gate[0] == "add":
            name, operands = _add_gate(gate, f"{where}, gate {gi}")
            _define(defs, name, operands, f"{where}, gate {gi}")
            adds += 1
            continue
        if not (isinstance(gate, list) and len(gate) == 3 and isinstance(gate[2], list) and isinstance(gate[1], list)
                and len(gate[2]) > len(gate[1])):
            out.append(gate)
            continue
        rotations += 1
        here = f"{where}, gate {gi}"
        if len(gate[2]) != len(gate[1]) + 1 or gate[2][: len(gate[1])] != gate[1] or not isinstance(gate[0], str):
            raise FileProblem(f"{here}: inputs {gate[2]!r} must be the qubits {gate[1]!r} followed by one parameter")
        inputs = defs.get(_param_name(gate[2][-1], here), (gate[2][-1],))
        indices = [int(p[1:]) for p in inputs]
        if any(k >= MAX_INPUTS for k in indices):
            raise FileProblem(f"{here}: input parameter P{max(indices)} is beyond the {MAX_INPUTS} inputs this check "
                              f"reads")
        angle = "+".join(f"p{k}" for k in sorted(indices))
        out.append([f"{gate[0]}({angle})", gate[1], gate[1]])
    if adds == 0 and rotations == 0:
        return circuit
    header = circuit[0]
    if isinstance(header, list) and len(header) in (2, 6):
        at = 1 if len(header) == 2 else 3
        if header[at] == len(gates):  # a count that includes the parameter gates
            header = header[:at] + [len(out)] + header[at + 1 :]
    return [header, out]


def _check_gate_count(key, ci, circuit):
    """The header's gate count must be the length of the gate list (at [1] of Quartz's two-field header, at [3]
    of the older six-field one)."""
    header = circuit[0]
    if len(header) not in (2, 6):
        raise FileProblem(f"class {key}, circuit {ci}: a header must be [qubits, gates] or "
                          f"[qubits, input params, total params, gates, [id], [fingerprint]]")
    count = header[1] if len(header) == 2 else header[3]
    gates = circuit[1] if len(circuit) == 2 else None
    if not isinstance(gates, list):
        raise FileProblem(f"class {key}, circuit {ci}: a circuit must be [header, gates]")
    if not (isinstance(count, int) and not isinstance(count, bool)) or count != len(gates):
        shown = repr(count) if len(repr(count)) <= 24 else repr(count)[:20] + "..."
        raise FileProblem(f"class {key}, circuit {ci}: the header counts {shown} gates but the circuit has "
                          f"{len(gates)}")


def class_width(key, circuits):
    """The widest header of a class (at least 1), after checking every circuit's header."""
    width = 1
    for ci, c in enumerate(circuits):
        header = c[0] if isinstance(c, list) and c else None
        count = header[0] if isinstance(header, list) and header else None
        if not (isinstance(count, int) and not isinstance(count, bool) and count >= 0):
            raise FileProblem(f"class {key}, circuit {ci}: a header must start with the qubit count")
        if count > MAX_WIDTH:
            raise FileProblem(f"class {key}, circuit {ci}: {count} qubits is too wide to verify exactly")
        _check_gate_count(key, ci, c)
        width = max(width, count)
    return width


def compare_unitaries(unitaries):
    """None when every unitary equals the first up to global phase within the tolerance, else (indices of the
    disagreeing ones, the largest entry difference). Takes an iterable, so that only two are held at once."""
    first = None
    bad, worst = [], 0.0
    for ci, u in enumerate(unitaries):
        if first is None:
            first = u
            continue
        d = phase_distance(first, u)
        if d > TOLERANCE:
            bad.append(ci)
            worst = max(worst, d)
    return (bad, worst) if bad else None


def verify_class(key, circuits, cache):
    """None when the class holds, else (indices of the disagreeing circuits, the largest entry difference). A
    class with symbolic angles is checked at PARAM_TRIALS random parameter values."""
    width = class_width(key, circuits)
    parsed = [parse_circuit(c, f"class {key}, circuit {ci}", cache, c[0][0]) for ci, c in enumerate(circuits)]
    return compare_at_random_angles(parsed, width)


def compare_at_random_angles(parsed, width, rng=None):
    """`compare_unitaries` of circuits of (gate, matrix, qubits), at several random parameter values when a gate has
    a symbolic angle (the worst of the trials)."""
    symbolic = any(g.angle is not None for c in parsed for g, _, _ in c)
    if not symbolic:
        # The unitaries are built one at a time against the first, so that a large class holds two at once.
        return compare_unitaries(gates_unitary([(m, q) for _, m, q in c], width) for c in parsed)
    rng = np.random.default_rng() if rng is None else rng
    bad, worst = set(), 0.0
    for _ in range(PARAM_TRIALS):
        values = list(rng.uniform(0.0, 4 * np.pi, MAX_INPUTS))
        found = compare_unitaries(
            gates_unitary([(g.matrix_at(values) if g.angle is not None else m, q) for g, m, q in c], width)
            for c in parsed
        )
        if found is not None:
            bad.update(found[0])
            worst = max(worst, found[1])
    return (sorted(bad), worst) if bad else None
