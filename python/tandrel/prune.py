"""Minimal rule sets: the members of equivalence classes whose rules the others derive, dropped.

A class of n members gives n - 1 rules (identities): the inverse of its first member followed by another member,
made canonical over rotations and relabellings. A prover built from the classes keeps as assumptions the
identities it could not derive from shorter ones; every other rule follows from those. `prune` keeps each class's
first member and the members whose identity the prover assumed (an identity that several members give is kept
once), and drops the rest. Identities the prover assumed that no member gives (met during a search and added
first) become classes of their own, so that the pruned set carries every assumption.

    prover = IdentityProver.build_from_eccs(eccs)
    result = prune(eccs, prover)
    result.eccs.dump_quartz("rules.json")
"""

from dataclasses import dataclass, field

from . import ECCs, Circ, IdentityCirc


def _inverse(p):
    out = [0] * len(p)
    for i, v in enumerate(p):
        out[v] = i
    return tuple(out)


def _compose(p, q):
    """(p . q)[i] = p[q[i]]."""
    return tuple(p[i] for i in q)


def member_circuits(ecc):
    """For every member after the first, in member order, the circuit of its identity: the first member's inverse
    followed by the member, permutations taken relative to the first's."""
    members = ecc.members()
    unit = _inverse(members[0][1])
    first_inv = Circ(members[0][0], _compose(unit, members[0][1])).inverse()
    return [first_inv + Circ(instrs, _compose(unit, perm)) for instrs, perm in members[1:]]


def member_identities(ecc):
    """The identity of every member after the first, in member order: `member_circuits` made canonical (as the
    prover forms its candidates)."""
    return [c.rotate_representative() for c in member_circuits(ecc)]


def identity_class(identity):
    """Two circuits whose equivalence is `identity`: with its instructions g1 .. gn and permutation p, the inverse
    of the first half (n // 2 instructions) and the rest followed by p. The first is the shorter, so the class's
    own identity (first's inverse, then the other) is `identity` itself."""
    circ = identity.inner
    instrs, perm = circ.instrs, circ.perm
    k = len(instrs) // 2
    ident = tuple(range(len(perm)))
    first = Circ(instrs[:k], ident).inverse()
    return [(first.instrs, first.perm), (instrs[k:], perm)]


@dataclass
class Dropped:
    """A member whose identity the prover derives: its class (index in the input), member position, identity."""

    cls: int
    member: int
    identity: IdentityCirc


@dataclass
class PruneResult:
    eccs: ECCs
    candidates: int = 0
    assumptions: int = 0
    dropped: list = field(default_factory=list)
    # (Dropped, Proof) for every dropped member, when proofs were asked for.
    proofs: list = field(default_factory=list)
    # Assumptions that no member gives, each written as a class of its own (after the pruned input classes).
    extra: list = field(default_factory=list)


def _widen(members, nqubits):
    """Members of a class made from an identity, on the collection's qubit count (identities are compacted to the
    qubits they use)."""
    out = []
    for instrs, perm in members:
        out.append((instrs, tuple(perm) + tuple(range(len(perm), nqubits))))
    return out


class NoProof(Exception):
    """A dropped member whose proof could not be exported (its `Dropped` is the argument)."""


def prune(eccs, prover, proof_of=None, proofs_of=None):
    """The pruned collection of `eccs` for a prover built from it (see the module's description). With `proof_of`
    (an identity -> Proof or None) or `proofs_of` (a list of identities -> a list of Proof or None, such as
    `lambda ids: prover.export_proofs(ids, 3, 50000000)`, which exports them all in one pass), every dropped
    member's proof is exported; a member without one raises NoProof (a member is kept only when the prover
    assumed its identity)."""
    if proof_of is not None and proofs_of is None:
        proofs_of = lambda ids: [proof_of(i) for i in ids]  # noqa: E731
    assumed = prover.get_assumed()
    assumed_set = set(assumed)
    kept_identities = set()
    classes, dropped, candidates = [], [], 0
    for n, ecc in enumerate(eccs.to_list()):
        members = ecc.members()
        keep = {0}
        for j, identity in enumerate(member_identities(ecc), start=1):
            candidates += len(identity.inner.instrs) > 0
            if identity in assumed_set and identity not in kept_identities:
                kept_identities.add(identity)
                keep.add(j)
                continue
            dropped.append(Dropped(n, j, identity))
        if len(keep) > 1:
            classes.append([members[j] for j in sorted(keep)])
    proofs = []
    if proofs_of is not None:
        wanted = [d for d in dropped if d.identity.inner.instrs]
        for d, proof in zip(wanted, proofs_of([d.identity for d in wanted])):
            if proof is None:
                raise NoProof(d)
            proofs.append((d, proof))
    extra = [a for a in assumed if a not in kept_identities]
    classes += [_widen(identity_class(a), eccs.nqubits) for a in extra]
    pruned = ECCs.from_members(classes, eccs.nqubits)
    return PruneResult(pruned, candidates, len(assumed), dropped, proofs=proofs, extra=extra)


def transformations(eccs, swaps):
    """The rewrites a file of these classes gives an optimiser that reads each class both ways: 2 (m - 1) for a
    written class of m circuits."""
    classes, circuits = eccs.export_counts(swaps)
    return 2 * (circuits - classes)
