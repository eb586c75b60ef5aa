"""Checking proofs without a prover: the step relation against the prover's own rewriting steps (every step of
every exported proof holds; steps re-pointed at other entries hold exactly when the prover relates those
entries), the normal form of identities, and the proofs text read safely."""

import itertools
import os
import random

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from tandrel import _probe as probe
from tandrel import _proofs
from test_prover import build, build_candidates, classes, ident

follows = _proofs.follows


@pytest.fixture(scope="module", params=[(["h", "t", "cx"], 2, 4), (["h", "x", "cx"], 3, 3)], ids=["htcx2", "hxcx3"])
def proofs(request):
    """(prover, [proof raw entries]) for the candidates and proved identities of a built prover that export a
    derived proof."""
    eccs = classes(*request.param)
    prover = build(eccs)
    out = []
    targets = sorted(build_candidates(eccs)) + sorted(probe.prover_proved(prover))[::7]
    for target in targets:
        if prover.prove_identity(target, 3, 50000) is None:
            proof = prover.export_proof(target, 3, 50000)
            if len(proof.raw) > 1:
                out.append(proof.raw)
    return prover, out


def steps_of(raw):
    return [(i, deps) for i, (_, deps) in enumerate(raw) if deps is not None]


def same(c):
    """A circuit's identity up to rotation, relabelling and the order of commuting neighbours."""
    return str(_proofs.normal_form(c))


def arrangements(gates, nqubits):
    """Every circuit with these gates (names with their qubit counts), in every order, on every qubits below
    `nqubits`, with every permutation: the circuits a step's alternative can be."""
    from tandrel import Circ, Gate, Instr

    perms = list(itertools.permutations(range(nqubits)))
    for order in set(itertools.permutations(gates)):
        places = [itertools.permutations(range(nqubits), arity) for _, arity in order]
        for qubits in itertools.product(*[list(p) for p in places]):
            instrs = [Instr(Gate.from_name(g), list(q)) for (g, _), q in zip(order, qubits)]
            for perm in perms:
                yield Circ(instrs, perm)


def genuine_step(x, n, k):
    """Whether x is n with one of the prover's blocks c1 of x replaced by a circuit a such that k is a followed by
    c1's inverse (each identity up to rotation, relabelling and commuting order), found by trying every circuit a
    with the gates k has beside c1's inverse."""
    from collections import Counter

    twice = len(k) + len(x) - len(n)
    if twice <= 0 or twice % 2:
        return False
    m = twice // 2
    target_n, target_k = same(n.inner), same(k.inner)
    nq = max(x.nqubits(), k.nqubits(), n.nqubits())
    for c1, c2 in probe.subcircuit_splits(x):
        if len(c1) != m:
            continue
        rep, r = c1.representative_with_perm()
        inv = rep.inverse()
        rest = Counter(str(i.gate) for i in k.inner) - Counter(str(i.gate) for i in inv)
        if sum(rest.values()) != len(k) - m:
            continue
        gates = [(g, 2 if g == "cx" else 1) for g, c in rest.items() for _ in range(c)]
        for a in arrangements(gates, nq):
            if same(a + inv) == target_k and same(a + c2.permut(r)) == target_n:
                return True
    return False


def test_every_exported_step_holds(proofs):
    prover, raws = proofs
    steps = 0
    for raw in raws:
        for i, (j, k) in steps_of(raw):
            x, a, b = raw[i][0], raw[j][0], raw[k][0]
            assert follows(x, a, b) or follows(x, b, a), (x, a, b)
            steps += 1
    assert steps > 100


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_re_pointed_steps_hold_exactly_when_they_are_steps(proofs, data):
    # A derived entry pointed at two other entries of its proof (true identities all): the check passes exactly
    # when a search through every possible alternative finds the step.
    prover, raws = proofs
    raw = data.draw(st.sampled_from([r for r in raws if len(r) > 3 and r[0][0].nqubits() <= 2]))
    i, (j, k) = data.draw(st.sampled_from(steps_of(raw)))
    j2 = data.draw(st.integers(0, len(raw) - 1).filter(lambda v: v != i))
    k2 = data.draw(st.integers(0, len(raw) - 1).filter(lambda v: v != i))
    x, a, b = raw[i][0], raw[j2][0], raw[k2][0]
    decided = 0
    for n, k in [(a, b), (b, a)]:
        if len(k) - (len(k) + len(x) - len(n)) // 2 <= 4:  # few enough alternatives to try them all
            assert follows(x, n, k) == genuine_step(x, n, k), (x, n, k)
            decided += 1
    assume(decided)


def test_the_forged_step_fails():
    # Every entry is a true identity, but t^8 is no rewrite of h h with h h.
    t8, hh = ident("t0 t0 t0 t0 t0 t0 t0 t0"), ident("h0 h0")
    assert not follows(t8, hh, hh)
    # h h x x from x x with the rule h h (the block h h replaced by nothing): a step; from h h with x x as well.
    hhxx, xx = ident("h0 h0 x0 x0").inner.rotate_representative(), ident("x0 x0")
    assert follows(hhxx, xx, hh) and follows(hhxx, hh, xx)
    assert not follows(hhxx, hh, hh) and not follows(hh, hhxx, xx)


def test_normal_form_ignores_rotation_relabelling_and_commuting_order():
    rng = random.Random(5)
    base = ident("cx01 t0 h2 cx01 tdg0 h2 cx12 cx12", [0, 1, 2]).inner
    forms = {str(_proofs.normal_form(base))}
    for _ in range(20):
        c = base
        for _ in range(rng.randrange(5)):
            c = c.rotate(1) if rng.random() < 0.5 else c.permut(tuple(rng.sample(range(3), 3)))
        forms.add(str(_proofs.normal_form(c)))
    assert len(forms) == 1
    # t(0) and h(1) commute: the two orders have one form, a different circuit does not
    assert str(_proofs.normal_form(ident("t0 h1 tdg0 h1").inner)) == str(_proofs.normal_form(ident("h1 t0 tdg0 h1").inner))
    assert str(_proofs.normal_form(ident("h0 h0").inner)) != str(_proofs.normal_form(ident("x0 x0").inner))


def check(path, rules=(), targets=()):
    return _proofs.check_proof_file(path, list(rules), list(targets))


@pytest.mark.parametrize("content, message", [
    ("0: Identity { h(0) h(0) (0) } <- ASSUME\n", "expected a block header"),
    ("# class 1, member 1\n0: Identity { nosuch(0) (0) } <- ASSUME\n", "unknown gate 'nosuch'"),
    ("# class 1, member 1\n1: Identity { h(0) h(0) (0) } <- ASSUME\n", "out of order"),
    ("# class 1, member 1\n0: Identity { h(0) h(0) } <- ASSUME\n", "cannot read the identity"),
    ("# class 1, member 1\n", "has no entries"),
    ("# class 1, member 1\n0: Identity { h(0) (0 1 2 3 4 5 6 7 8 9) } <- ASSUME\n", "more than 8 qubits"),
    ("# class 1, member 1\n0: Identity { h(9) (0) } <- ASSUME\n", "beyond 8 qubits"),
    ("# class 1, member 1\n0: Identity { h(1) (0) } <- ASSUME\n", "beyond the permutation"),
    ("# class 1, member 1\n0: Identity { cx(0) (0 1) } <- ASSUME\n", "takes 2 qubits"),
    ("# class 1, member 1\n0: Identity { h(0) (1 1) } <- ASSUME\n", "is not one"),
    ("# class 1, member 1\n0: Identity { h(0) (0) } <- " + "9" * 5000 + ", 1\n", "5000 digits"),
    ("# class " + "f" * 3000 + ", member 1\n", "3000 digits"),
    ("# class 1, member 1\n" + "9" * 4000 + ": Identity { h(0) (0) } <- ASSUME\n", "4000 digits"),
    ("# class 1, member 1\n0: Identity { h(0) (0) } <- ASSUME\x00\n", "not a text file"),
])
def test_bad_proofs_text(tmp_path, content, message):
    (tmp_path / "p.txt").write_text(content)
    with pytest.raises(ValueError, match=message) as e:
        check(tmp_path / "p.txt")
    assert str(e.value).startswith(f"Failed to read proofs {tmp_path / 'p.txt'}")


def test_files_that_are_not_regular(tmp_path):
    os.mkfifo(tmp_path / "fifo")  # no writer: opening it must not wait
    for path, message in [(tmp_path / "fifo", "not a regular file"), ("/dev/zero", "not a regular file"),
                          (tmp_path, "Is a directory"), (tmp_path / "missing", "No such file")]:
        with pytest.raises(OSError, match=message):
            check(path)


def test_checking_is_linear_in_the_entries(tmp_path):
    # A chain of 20,000 entries, each h h following from the next and the assumption h h (one h replaced by the
    # other): the walks over the entries are linear, and the one step is decided once.
    n = 20000
    hh = "Identity { h(0) h(0) (0) }"
    lines = ["# class 0, member 1"]
    for i in range(n):
        lines.append(f"{i}: {hh} <- {i + 1}, {n + 1}")
    lines += [f"{n}: {hh} <- ASSUME", f"{n + 1}: {hh} <- ASSUME"]
    (tmp_path / "p.txt").write_text("\n".join(lines) + "\n")
    out = check(tmp_path / "p.txt", [ident("h0 h0").inner])
    assert out["entries"] == n + 2 and out["problems"] == [] and out["steps"] == 1
