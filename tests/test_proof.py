"""Proofs: the keyed table under them, the proof tracker's steps, exported proofs of real provers (checked as
derivations with exact NumPy unitaries and rewriting steps rebuilt from the public operations), the progress
output, the `Proof` class, interruption and bad input."""

import re

import pytest

from tandrel import IdentityProver, PanicException, Proof
from tandrel import _probe as probe
from support.siphash_ref import python_hash_of_bytes, reduce_hash
from test_prover import Alarm, build, build_candidates, classes, ident, interrupt, is_identity
from test_prover import reference_apply_rules

FAILED = "Failed to export proof for proved identity"
EXPLORING = re.compile(r"\nExploring ([0-9a-f]+) (\d+) (Identity \{.*\}) \((\d+) queued\)\n")


@pytest.fixture(scope="module", params=[(["h", "x", "cx"], 2, 3), (["h", "t", "cx"], 2, 4)], ids=["hxcx", "htcx"])
def built(request):
    """(classes, prover) that tests only read."""
    eccs = classes(*request.param)
    return eccs, build(eccs)


@pytest.fixture(scope="module")
def prover(built):
    return built[1]


def canonical(text, perm=None):
    return ident(text, perm).inner.rotate_representative()


# ---- the keyed table -----------------------------------------------------------------------------------------------
# probe.hash_table64 runs operations on a table whose keys are (number, tag) and whose address is the SipHash of
# the number alone: keys that differ only in their tag collide.


def address(number):
    return probe.hash_table64([("insert", number, "", 0)])[0][0]


def test_address_is_the_siphash_of_the_hash_stream():
    numbers = [0, 1, 2**63 + 5]
    expected = python_hash_of_bytes([n.to_bytes(8, "little") for n in numbers])
    assert [reduce_hash(address(n)) for n in numbers] == expected


def test_same_key_twice():
    a = address(7)
    assert probe.hash_table64([("insert", 7, "k", 1), ("insert", 7, "k", 2), ("size",), ("address", a)]) == [
        (a, None), (a, 1), 1, ((7, "k"), 2)]


def test_collision_fails_and_changes_nothing():
    a = address(7)
    assert probe.hash_table64([("insert", 7, "k", 1), ("try_insert", 7, "other", 2), ("size",), ("address", a)]) == [
        (a, None), "Hash collision detected in HashTable64", 1, ((7, "k"), 1)]
    with pytest.raises(PanicException, match="^Hash collision detected in HashTable64$"):
        probe.hash_table64([("insert", 7, "k", 1), ("insert", 7, "other", 2)])


def test_lookups_by_address():
    a, b = address(1), address(2)
    assert probe.hash_table64([
        ("address", a),                      # never inserted
        ("set", a, 5),
        ("insert", 1, "one", 10),
        ("address_or", a, 1, "not looked at", 20),  # occupied: the stored pair, whatever the default's key
        ("set", a, 11),
        ("address", a),
        ("address_or", b, 3, "trusted", 30),  # free: the default is stored, its key's address not checked
        ("address", b),
        ("size",),
    ]) == [None, False, (a, None), ((1, "one"), 10), True, ((1, "one"), 11), ((3, "trusted"), 30),
           ((3, "trusted"), 30), 2]


# ---- the tracker's steps -------------------------------------------------------------------------------------------
# probe.proof_tracker runs operations on one tracker whose nodes are numbered identity circuits.


def run(ops):
    return probe.proof_tracker(ops)


def test_tracker_steps():
    out = run([
        ("assume", 1),
        ("wait", 0, 9, 100),  # the target, so that it exists and waits
        ("wait", 2, 1, 0),    # 2 and the assumption 1 together prove 0; 2 is new and needs expanding
        ("wait", 1, 2, 0),    # 1 is proved: nothing to record
        ("notify", 1, 2, 0),  # 2 is still waiting
        ("prune", 2, 0), ("prune", 1, 0), ("prune", 0, 0), ("prune", 5, 0),
        ("assume", 2),
        ("notify", 2, 1, 0),
        ("notify", 2, 1, 0),  # already proved
        ("prune", 2, 0),
        ("export", 0),
    ])
    assert out[2:] == [True, False, False, True, False, True, False, None, True, False, False,
                       [(0, (1, 2)), (2, None), (1, None)]]


def test_a_proof_passes_to_every_waiting_target():
    # 3 and 4 wait for 2 (with the assumptions 5 and 6), 7 waits for 3 (with 5), and 8, which does not exist, for
    # 2. Proving 2 proves 3, 7 and 4; each node proved through a waiting list names the node proved last first.
    out = run([
        ("assume", 5), ("assume", 6), ("assume", 1),
        ("wait", 3, 9, 99), ("wait", 4, 9, 99), ("wait", 7, 9, 99),
        ("wait", 2, 5, 3), ("wait", 2, 6, 4), ("wait", 3, 5, 7),
        ("wait", 2, 1, 8),  # 8 does not exist: nothing to prove there
        ("notify", 1, 1, 2),
        ("node", 2), ("node", 3), ("node", 4), ("node", 7), ("node", 8),
        ("export", 7),
    ])
    a = {n: address_of_node(n) for n in (1, 2, 3, 5, 6)}
    assert out[:10] == [None] * 3 + [True] * 7
    assert out[10:16] == [True, f"Result(Some(({a[1]}, {a[1]})))", f"Result(Some(({a[2]}, {a[5]})))",
                          f"Result(Some(({a[2]}, {a[6]})))", f"Result(Some(({a[3]}, {a[5]})))", None]
    assert out[16] == [(7, (1, 4)), (3, (2, 4)), (2, (3, 3)), (1, None), (5, None)]


def address_of_node(n):
    return run([("address", n)])[0]


def test_node_states_display():
    out = run([("wait", 0, 1, 2), ("wait", 0, 3, 4), ("assume", 1), ("node", 0), ("node", 1)])
    a = [address_of_node(n) for n in range(5)]
    assert out[3:] == [f"Waiting {{ expanded: false, notify: [({a[1]}, {a[2]}), ({a[3]}, {a[4]})] }}",
                       "Result(None)"]


@pytest.mark.parametrize("depth", [300_000])
def test_a_deep_chain(depth):
    # Node i follows from node i+1 and the assumption P; proving the last node proves all of them in one
    # cascade, pruning walks the whole chain upwards and the export walks it downwards: each would need a call
    # frame per node if done by recursion.
    p = depth + 1
    ops = [("assume", p), ("wait", 0, p, depth + 5)]
    ops += [("wait", i + 1, p, i) for i in range(depth)]
    ops += [("prune", depth, 0), ("assume", depth), ("notify", depth, p, depth - 1), ("prune", depth - 1, 0),
            ("node", 0), ("export", 0)]
    out = run(ops)
    waits, (reach, _, proved, reach_after, node0, proof) = out[2:2 + depth], out[2 + depth:]
    assert all(waits) and reach and proved and not reach_after
    assert node0.startswith("Result(Some((")
    assert len(proof) == depth + 2
    assert proof[:depth] == [(i, (i + 1, depth + 1)) for i in range(depth)]
    assert proof[depth:] == [(depth, None), (p, None)]


# ---- exported proofs -----------------------------------------------------------------------------------------------


def rewriting_steps(prover, identity, bound, cache={}):
    """The (new identity, rule identity) pairs of one rewriting step, from the public operations."""
    key = (id(prover), identity, bound)
    if key not in cache:
        cache[key] = {(n, r) for n, r in reference_apply_rules(prover, identity, bound, proved_only=False)}
    return cache[key]


def check_proof(prover, target, proof, additional_size):
    """An exported proof is a derivation of `target`: entry 0 is the target; every identity occurs once and is an
    identity (exact unitary); the entries are numbered depth first from entry 0 (so a dependency first reached
    from entry i has an index above i); every entry follows, without a cycle, from leaves that are assumptions
    (or identities without instructions); and every derived entry is one rewriting step of the prover (within
    the size bound) applied to its two dependencies, new identity and rule identity in either order."""
    raw = proof.raw
    ids = [e[0] for e in raw]
    assert ids[0] == target and len(set(ids)) == len(ids)
    assert all(is_identity(i.inner, target.nqubits()) for i in ids)

    order, stack = [], [0]
    while stack:
        i = stack.pop()
        if i not in order:
            order.append(i)
            if raw[i][1] is not None:
                stack += reversed(raw[i][1])
    assert order == list(range(len(raw)))

    held = set()
    while len(held) < len(raw):
        ready = {i for i, (_, deps) in enumerate(raw) if i not in held and (deps is None or set(deps) <= held)}
        assert ready, "a cycle"
        held |= ready

    assumed = set(prover.get_assumed())
    max_len = len(target) + additional_size
    for identity, deps in raw:
        if deps is None:
            assert identity in assumed or len(identity) == 0
        else:
            j, k = deps
            steps = rewriting_steps(prover, identity, max(0, max_len - len(identity)))
            assert (ids[j], ids[k]) in steps or (ids[k], ids[j]) in steps


def test_proofs_of_the_candidates(built):
    eccs, prover = built
    proved = set(probe.prover_proved(prover))
    exported = derived = 0
    for candidate in sorted(build_candidates(eccs) & proved):
        proof = prover.export_proof(candidate, 3, 50000)
        if proof is None:
            assert prover.prove_identity(candidate, 3, 50000) == candidate
            continue
        check_proof(prover, candidate, proof, 3)
        exported += 1
        derived += len(proof.raw) > 1
    assert exported and derived


def test_an_underivable_identity_has_no_proof(prover, capfd):
    # Neither prover has a rule for s.
    i = canonical("cx01 s0 cx01 sdg0")
    assert prover.prove_identity(i, 1, 1000) == i
    assert prover.export_proof(i, 1, 1000) is None
    assert capfd.readouterr().out == ""


def test_an_assumption_is_its_own_proof(prover):
    for a in prover.get_assumed():
        if prover.prove_identity(a, 3, 1000) is None:
            proof = prover.export_proof(a, 3, 1000)
            assert str(proof) == f"0: {a} <- ASSUME\n" and repr(proof) == "1" and proof.raw == [(a, None)]
            break
    else:
        pytest.fail("no assumption whose search succeeds")


def rules_of(*members, nqubits=1):
    """The rules of one class with these members (texts, identity permutation)."""
    return probe.make_eccs([[(ident(t, list(range(nqubits))).inner.instrs, list(range(nqubits))) for t in members]],
                           nqubits)


HH_XX_ZZ = ("", "h0 h0", "x0 x0", "z0 z0")


def test_identities_without_instructions_hold_without_a_step():
    # h h is the assumption; h(1) h(1) (not canonical) rewrites into the empty identity with it, which holds as it
    # stands. The empty identity itself is its own proof.
    hh = canonical("h0 h0")
    p = probe.prover_with(rules_of(*HH_XX_ZZ), [hh], [hh])
    empty = ident("", [0, 1])
    target = ident("h1 h1", [0, 1])
    assert p.prove_identity(target, 0, 100) is None
    proof = p.export_proof(target, 0, 100)
    raw = proof.raw
    assert raw[0][0] == target and {raw[1], raw[2]} == {(hh, None), (empty, None)}
    assert p.export_proof(empty, 3, 100).raw == [(empty, None)]


def test_a_rule_identity_longer_than_the_bound_is_expanded_with_bound_zero():
    # The target x x (no room to grow: additional size 0) follows from the assumption h h and the rule identity
    # h h x x, two instructions longer than the target. h h x x in turn follows from the assumptions x x z z and
    # h h z z by replacing h h with z z, a step of the same size: found only with a size bound of 0 for it (a
    # bound computed as 2 - 4 without saturating would allow no step of that size).
    hh, xx = canonical("h0 h0"), canonical("x0 x0")
    hhxx, xxzz, hhzz = canonical("h0 h0 x0 x0"), canonical("x0 x0 z0 z0"), canonical("h0 h0 z0 z0")
    p = probe.prover_with(rules_of(*HH_XX_ZZ), [hh, xxzz, hhzz], [hh, xxzz, hhzz, hhxx])
    searched, proved, nodes, steps, expansions, proof = probe.track_proof(p, xx, 0, 100, [xx])
    assert proved and expansions == [(xx, 0), (hhxx, 0)]
    check_proof(p, xx, proof, 0)
    assert {e[0] for e in proof.raw} == {xx, hh, hhxx, xxzz, hhzz}


def exploring_lines(out):
    return EXPLORING.findall(out)


def test_limit_of_zero_nodes(prover, capfd):
    assumed = set(prover.get_assumed())
    for i in probe.prover_proved(prover):
        if i not in assumed and prover.prove_identity(i, 3, 0) is None:
            capfd.readouterr()
            with pytest.raises(PanicException, match=f"^{FAILED}$"):
                prover.export_proof(i, 3, 0)
            assert capfd.readouterr().out == "Proof search exceeded limit of 0 states.\n"
            break
    else:
        pytest.fail("no derived identity whose search succeeds at once")


def test_the_first_progress_line(prover, capfd):
    for i in probe.prover_proved(prover):
        if i not in prover.get_assumed() and prover.export_proof(i, 3, 1000) is not None:
            break
    capfd.readouterr()
    prover.export_proof(i, 3, 1000)
    out = capfd.readouterr().out
    assert out.startswith(f"\nExploring {i.hash_value():x} {len(i)} {i} (0 queued)\n")


@pytest.fixture(scope="module")
def prover_3q():
    return build(classes(["h", "x", "cx"], 3, 3))


# Two proved identities of the prover of (h, x, cx; 3 qubits; size 3) one after the other, canonical: its proof
# takes over a hundred steps.
LONG = ("cx01 cx02 cx10 cx02 x2 x2 cx12 cx01 cx10 x0 cx12 cx20 x0 cx02 cx12 cx20", [2, 0, 1])


def test_progress_lines_every_fifty_steps(prover_3q, capfd):
    target = ident(*LONG).inner.rotate_representative()
    searched, proved, nodes, steps, expansions, _ = probe.track_proof(prover_3q, target, 1, 100000)
    assert searched and proved and steps > 100
    lines = exploring_lines(capfd.readouterr().out)
    assert len(lines) == (steps + 49) // 50
    known = {str(i): i for i, _ in expansions} | {str(target): target}
    for address, length, text, queued in lines:
        # The node of each line: its address, length and display form agree.
        assert int(address, 16) == known[text].hash_value() and int(length) == len(known[text])
    assert lines[0][2] == str(target) and lines[0][3] == "0"
    check_proof(prover_3q, target, prover_3q.export_proof(target, 1, 100000), 1)


# ---- the Proof class -----------------------------------------------------------------------------------------------

# Parameters name identities ("A" < "B") rather than hold them: objects held by the parameter lists would outlive
# the module at exit.
def made(value, a=None, b=None):
    """`value` with the names "A" and "B" (and A.inner as "A.inner") replaced by identity circuits, recursively."""
    a, b = a or ident("h0 h0"), b or ident("x0 x0")
    if isinstance(value, str):
        return {"A": a, "B": b, "A.inner": a.inner}.get(value, value)
    if isinstance(value, (list, tuple)):
        return type(value)(made(v, a, b) for v in value)
    return value


def test_empty_proof():
    p = Proof([])
    assert repr(p) == "0" and str(p) == "" and p.raw == []


def test_entries_are_kept_as_given():
    # No validation: indices need not refer to entries.
    A, B = made(("A", "B"))
    data = [(A, (1, 7)), (B, None)]
    p = Proof(data)
    assert p.raw == data and all(isinstance(e, tuple) for e in p.raw) and repr(p) == "2"
    assert str(p) == f"0: {A} <- 1, 7\n1: {B} <- ASSUME\n"
    assert Proof([[A, [0, 0]]]).raw == [(A, (0, 0))]  # any sequences
    assert p.raw[0][0] is not p.raw[0][0]  # new objects each time


def entry_key(entry):
    identity, deps = entry
    return identity, (0,) if deps is None else (1, *deps)


ORDERED = [[], [("A", None)], [("A", None), ("A", None)], [("A", (0, 0))], [("A", (0, 1))], [("A", (1, 0))],
           [("B", None)]]


@pytest.mark.parametrize("x", ORDERED)
@pytest.mark.parametrize("y", ORDERED)
def test_comparisons(x, y):
    # Lexicographic over the entries: identity first, then None before any pair, then the pairs.
    x, y = made(x), made(y)
    assert ident("h0 h0") < ident("x0 x0")
    kx, ky = [entry_key(e) for e in x], [entry_key(e) for e in y]
    px, py = Proof(x), Proof(y)
    assert (px == py, px != py, px < py, px <= py, px > py, px >= py) == (
        kx == ky, kx != ky, kx < ky, kx <= ky, kx > ky, kx >= ky)


def test_foreign_operands_and_hash():
    p = Proof([])
    assert (p == []) is False and (p != 5) is True
    with pytest.raises(TypeError):
        p < []
    with pytest.raises(TypeError):
        hash(p)


@pytest.mark.parametrize(
    "data",
    ["ab", None, 5, ["A"], [("A",)], [("A", None, None)], [("A.inner", None)], [("A", (1,))], [("A", (1, 2, 3))],
     [("A", (-1, 0))], [("A", (2**64, 0))], [("A", (1.5, 0))], [("A", "ab")], [(None, None)]],
)
def test_data_of_the_wrong_shape(data):
    with pytest.raises(TypeError, match="data"):
        Proof(made(data))


def test_docstrings():
    assert Proof.__doc__ == (
        "Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n"
        "- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.")
    assert Proof.__text_signature__ == "(data)"
    assert Proof.__init__.__doc__ == "Creates a proof from raw `(identity, dependency)` entries."
    assert Proof.raw.__doc__ == "Returns raw proof entries."
    assert IdentityProver.export_proof.__doc__.startswith(
        "Exports a proof DAG when `identity` is derivable under the given limits.")
    assert IdentityProver.export_proof.__text_signature__ == "($self, identity, additional_size, count_limit)"


# ---- export_proof: interruption and bad input ----------------------------------------------------------------------


def test_a_signal_stops_an_export(prover):
    # A search without end: no rule removes the s gate, and twelve more instructions are allowed.
    with pytest.raises(KeyboardInterrupt), Alarm(interrupt):
        prover.export_proof(canonical("cx01 s0 cx01 sdg0"), 12, 2**32 - 1)


@pytest.mark.parametrize("args, error", [(("A.inner", 1, 1), TypeError), (("A", "1", 1), TypeError),
                                         (("A", 1), TypeError), (("A", -1, 1), OverflowError),
                                         (("A", 1, 2**32), OverflowError)])
def test_export_proof_bad_arguments(prover, args, error):
    with pytest.raises(error):
        prover.export_proof(*made(args))


# ---- export_proofs: every proof in one pass -------------------------------------------------------------------------


def test_one_pass_exports_every_proof(built, capfd):
    # Every identity that gets a proof one by one gets one (in a different shape, sharing sub-derivations), and
    # so do assumptions whose own search fails; each is a derivation of its identity; nothing is printed; the
    # progress runs from 0 to the number of identities.
    eccs, prover = built
    assumed = set(prover.get_assumed())
    targets = sorted(build_candidates(eccs)) + [canonical("cx01 s0 cx01 sdg0")]
    seen = []
    capfd.readouterr()
    proofs = prover.export_proofs(targets, 3, 50000, lambda done, total: seen.append((done, total)))
    assert capfd.readouterr().out == ""
    assert len(proofs) == len(targets) and proofs[-1] is None
    for target, proof in zip(targets, proofs):
        single = prover.export_proof(target, 3, 50000)
        assert proof is not None or single is None
        if proof is not None:
            check_proof(prover, target, proof, 3)
            assert target not in assumed or str(proof) == f"0: {target} <- ASSUME\n"
    dones = [d for d, _ in seen]
    assert dones == sorted(dones) and seen[0] == (0, len(targets)) and seen[-1] == (len(targets), len(targets))


def test_one_pass_stops_when_its_progress_raises(prover):
    # A search without end (no rule removes the s gate, and twelve more instructions are allowed): the progress
    # is called within it, and what it raises ends the export.
    class Stop(Exception):
        pass

    calls = []

    def progress(done, total):
        calls.append((done, total))
        if len(calls) == 3:
            raise Stop

    with pytest.raises(Stop):
        prover.export_proofs([canonical("cx01 s0 cx01 sdg0")], 12, 2**32 - 1, progress)
    assert calls == [(0, 1)] * 3
