"""Proof files: the proofs that justify the members a pruned rule set dropped, and their check.

A proof file is text: one block per dropped member, blocks separated by an empty line. A block starts with a line
naming the class (its index in the pruned run's input, in hexadecimal) and the member (its position in the class),
then holds the member's proof in the text form of `Proof`, one line per entry:

    # class 1a, member 3
    0: Identity { cx(0, 1) t(0) cx(0, 1) tdg(0) cx(0, 1) cx(0, 1) (0 1) } <- 1, 2
    1: Identity { cx(0, 1) t(0) cx(0, 1) tdg(0) (0 1) } <- ASSUME
    2: Identity { cx(0, 1) cx(0, 1) (0 1) } <- ASSUME

Entry 0 is the member's identity; an entry follows from the two entries it names, or is an assumption (ASSUME),
which must be a rule of the pruned file. `check_proofs` checks every block: the numbering (dependencies after
the entry that first reaches them, every entry reached, no cycle), every entry an identity decided exactly, and
every assumption one of the file's rules.
"""

import re

from . import Circ, Gate, Instr, PanicException
from . import quartz_check as qc

_HEADER = re.compile(r"^# class ([0-9a-f]+), member (\d+)$")
_ENTRY = re.compile(r"^(\d+): Identity \{ (.*) \} <- (ASSUME|(\d+), (\d+))$")
# One instruction: the gate's display name (with its parameters in parentheses, as rz(pi/3)), then its qubits.
_PIECE = re.compile(r"([^\s()]+(?:\([^()]*\))?)\((\d+(?:, \d+)*)\)|\((\d+(?: \d+)*)\)")


def write_proofs(path, blocks):
    """Writes (class index, member position, Proof) blocks."""
    with open(path, "w", encoding="utf-8") as f:
        for n, (cls, member, proof) in enumerate(blocks):
            if n:
                f.write("\n")
            f.write(f"# class {cls:x}, member {member}\n{proof}")


def parse_identity(text, where):
    """The circuit of an identity's display text (instructions, then the permutation)."""
    instrs, perm, pos = [], None, 0
    for m in _PIECE.finditer(text):
        if text[pos:m.start()].strip() or perm is not None:
            raise qc.FileProblem(f"{where}: cannot read the identity {text!r}")
        pos = m.end()
        if m.group(3) is not None:
            perm = tuple(int(v) for v in m.group(3).split())
            continue
        gate = None
        try:
            gate = Gate.from_name(m.group(1))
        except (TypeError, UnicodeError):
            pass
        if gate is None:
            raise qc.FileProblem(f"{where}: unknown gate {m.group(1)!r}")
        qubits = [int(q) for q in m.group(2).split(", ")]
        try:
            instrs.append(Instr(gate, qubits))
        except (ValueError, TypeError, OverflowError) as e:
            raise qc.FileProblem(f"{where}: {m.group(0)!r}: {e}") from None
    if text[pos:].strip() or perm is None:
        raise qc.FileProblem(f"{where}: cannot read the identity {text!r}")
    try:
        return Circ(instrs, perm)
    except BaseException as e:  # a permutation that is not one, qubits beyond it
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        raise qc.FileProblem(f"{where}: cannot read the identity {text!r}: {e}") from None


def read_proofs(path):
    """The blocks of a proof file: (class index, member, [(circuit, dependencies or None)])."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise qc.FileProblem(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    blocks, current = [], None
    for number, line in enumerate(lines, start=1):
        where = f"{path}, line {number}"
        if not line.strip():
            current = None
            continue
        header = _HEADER.match(line)
        if header:
            current = (int(header.group(1), 16), int(header.group(2)), [])
            blocks.append(current)
            continue
        entry = _ENTRY.match(line)
        if entry is None or current is None:
            raise qc.FileProblem(f"{where}: expected a block header or a proof entry, got {line[:80]!r}")
        if int(entry.group(1)) != len(current[2]):
            raise qc.FileProblem(f"{where}: entry {entry.group(1)} out of order")
        deps = None if entry.group(3) == "ASSUME" else (int(entry.group(4)), int(entry.group(5)))
        current[2].append((parse_identity(entry.group(2), where), deps))
    for cls, member, entries in blocks:
        if not entries:
            raise qc.FileProblem(f"{path}: the proof of class {cls:x}, member {member} has no entries")
    return blocks


def rules_of_file(path):
    """The rules (canonical identities) an ECC-set file gives: for every class, each circuit's inverse followed by
    each other circuit, with SWAP gates (and CX triples written for swaps) taken as the permutation they are."""
    swap = Gate.from_name("swap")
    names = {}
    rules = set()
    for key, circuits in qc.read_classes(path):
        width = qc.class_width(key, circuits)
        ident = tuple(range(width))
        circs = []
        for ci, c in enumerate(circuits):
            gates = qc.parse_circuit(c, f"class {key}, circuit {ci}", names, c[0][0])
            instrs = [Instr(g, list(q)) for g, _, q in gates]
            circs.append(Circ(_cx_triples_as_swaps(instrs, swap), ident).remove_swaps())
        for a in circs:
            for b in circs:
                if a is not b:
                    try:
                        rules.add((a.inverse() + b).rotate_representative())
                    except PanicException:  # not equivalent: the class check reports that class
                        pass
    return rules


def _cx_triples_as_swaps(instrs, swap):
    """A trailing run of cx(a, b) cx(b, a) cx(a, b) triples (how the "cx" swap mode writes a SWAP) as SWAP gates."""
    out = list(instrs)
    tail = []
    while len(out) >= 3:
        x, y, z = out[-3:]
        if not all(str(i.gate) == "cx" for i in (x, y, z)):
            break
        a, b = x.qargs
        if list(y.qargs) != [b, a] or list(z.qargs) != [a, b]:
            break
        tail.insert(0, Instr(swap, [a, b]))
        del out[-3:]
    return out + tail


def check_proofs(blocks, rules):
    """Problems of the proofs, as lines (an empty list when every proof holds); `rules` are the canonical
    identities the pruned file gives (`rules_of_file`)."""
    from . import exact_check

    problems = []
    for cls, member, entries in blocks:
        name = f"proof of class {cls:x}, member {member}"
        # numbering: a depth-first walk from entry 0 reaches every entry, in index order
        order, stack = [], [0]
        bad_index = False
        while stack:
            i = stack.pop()
            if i >= len(entries):
                bad_index = True
                break
            if i not in order:
                order.append(i)
                if entries[i][1] is not None:
                    stack += reversed(entries[i][1])
        if bad_index or order != list(range(len(entries))):
            problems.append(f"{name}: entries are not numbered as a walk from entry 0 reaches them")
            continue
        held = set()
        while len(held) < len(entries):
            ready = {i for i, (_, d) in enumerate(entries) if i not in held and (d is None or set(d) <= held)}
            if not ready:
                problems.append(f"{name}: the dependencies form a cycle")
                break
            held |= ready
        for i, (circ, deps) in enumerate(entries):
            if not circ.instrs:
                continue  # a relabelling alone: nothing to derive
            width = len(circ.perm)
            circuit = [(g.gate, g.qargs) for g in circ.instrs_with_swaps()]
            report = exact_check.check_class(f"{cls:x}", [circuit, []], width)
            if not report.passed:
                problems.append(f"{name}: entry {i} is not an identity ({report.method})")
            elif deps is None and circ.rotate_representative() not in rules:
                problems.append(f"{name}: entry {i} is assumed but is not a rule of the pruned file")
    return problems
