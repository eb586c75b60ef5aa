"""Proof files: the proofs that justify the members a pruned rule set dropped, and their check.

A proof file is text: one block per dropped member, blocks separated by an empty line. A block starts with a line
naming, for people, the class (its index in the pruned run's input, in hexadecimal) and the member (its position
in the class), then holds the member's proof in the text form of `Proof`, one line per entry:

    # class 1a, member 3
    0: Identity { cx(0, 1) t(0) cx(0, 1) tdg(0) cx(0, 1) cx(0, 1) (0 1) } <- 1, 2
    1: Identity { cx(0, 1) t(0) cx(0, 1) tdg(0) (0 1) } <- ASSUME
    2: Identity { cx(0, 1) cx(0, 1) (0 1) } <- ASSUME

Entry 0 is the member's rule (the identity of the class's first member's inverse followed by the member, in
canonical form); an entry follows from the two entries it names by one rewriting step, or is an assumption
(ASSUME), which must be a rule of the pruned file. `check_proof_file` reads and checks a file in the compiled
module: the numbering (a walk from entry 0 meets the entries in order, no cycle), every assumption one of the
pruned file's rules, and every step (the entry is the other entry with one block replaced by a circuit the rule
entry says equals it), decided from the identities alone. With the rules of the full class set, it also tells
which of them are neither rules of the pruned file nor proved by a block.
"""

import os

from . import ECCs, Circ, Gate, Instr, PanicException
from . import quartz_check as qc


def write_proofs(path, blocks):
    """Writes (class index, member position, Proof) blocks."""
    with open(path, "w", encoding="utf-8") as f:
        for n, (cls, member, proof) in enumerate(blocks):
            if n:
                f.write("\n")
            f.write(f"# class {cls:x}, member {member}\n{proof}")


def _class_circuits(path):
    """(key, circuits) of an ECC-set file, each circuit a list of readings (a `Circ` with SWAP gates folded into
    its permutation; a trailing run of CX triples, which is how the "cx" swap mode writes a SWAP, also read as
    that SWAP)."""
    swap = Gate.from_name("swap")
    names = {}
    for key, circuits in qc.read_classes(path):
        width = qc.class_width(key, circuits)
        ident = tuple(range(width))
        readings = []
        for ci, c in enumerate(circuits):
            gates = qc.parse_circuit(c, f"class {key}, circuit {ci}", names, c[0][0])
            instrs = [Instr(g, list(q)) for g, _, q in gates]
            forms = [instrs]
            as_swaps = _cx_triples_as_swaps(instrs, swap)
            if len(as_swaps) != len(instrs):
                forms.append(as_swaps)
            readings.append([Circ(f, ident).remove_swaps() for f in forms])
        yield key, readings


def rules_of_file(path):
    """The rules an ECC-set file gives, as circuits (their canonical forms are the rules): for every class, each
    circuit's inverse followed by each other circuit."""
    rules = []
    for _, circs in _class_circuits(path):
        for i, a in enumerate(circs):
            for j, b in enumerate(circs):
                if i != j:
                    rules += [x.inverse() + y for x in a for y in b]
    return rules


def full_rules(path):
    """The rules of the full class set a pruned file came from, as (name, circuit) pairs: for every class and every
    member after the first, the first member's inverse followed by the member (a name may come with several
    readings of its circuits). `path` is an ECC-set file (either layout) or a binary class file."""
    if _is_json(path):
        out = []
        for key, circs in _class_circuits(path):
            for m, member in enumerate(circs[1:], start=1):
                out += [(f"class {key}, member {m}", f.inverse() + x) for f in circs[0] for x in member]
        return out
    shown = os.fsdecode(path)
    try:
        eccs = ECCs.from_postcard(path)
    except (OSError, ValueError) as e:
        raise qc.FileProblem(f"--full {shown!r}: {e}") from None
    except PanicException as e:  # a gate this process does not know
        raise qc.FileProblem(f"--full {shown!r}: {e}") from None
    from .prune import member_circuits

    return [(f"class {n:x}, member {m}", c) for n, ecc in enumerate(eccs.to_list())
            for m, c in enumerate(member_circuits(ecc), start=1)]


def _is_json(path):
    """Whether a file starts like JSON (else it is taken for a binary class file); reads a regular file only."""
    return qc.file_head(path).lstrip()[:1] in (b"[", b"{")


def check_proof_file(proofs, rules_path, full_path=None):
    """The check of a proofs file against the pruned file `rules_path` and, when given, the full class set: a dict
    with `proofs`, `entries`, `problems` (lines), `uncovered` (names of full rules neither given nor proved)."""
    from ._proofs import check_proof_file as check

    targets = full_rules(full_path) if full_path is not None else []
    return check(proofs, rules_of_file(rules_path), targets)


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
