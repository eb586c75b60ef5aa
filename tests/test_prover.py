"""The identity prover: subcircuit selections and splits, rule application, building from classes, the proof
searches, interruption and bad input. Soundness is checked from outside: every identity the prover holds or makes
is rebuilt as an exact NumPy unitary."""

import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import assume, given, settings, strategies as st

from tandrel import Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, PanicException, RawECCs
from tandrel import _probe as probe
from support.unitary import circuit_unitary
from support.circuits import parse, C, ident
from support.signals import default_ctrl_c

HERE = os.path.dirname(os.path.abspath(__file__))


def is_identity(c, n=None):
    """Exact check: the unitary of the instructions followed by the permutation's SWAPs is a phase times 1."""
    n = max(n or 0, c.nqubits(), 1)
    u = circuit_unitary(c.instrs_with_swaps(), n)
    return abs(abs(u[0, 0]) - 1) < 1e-9 and np.allclose(u, u[0, 0] * np.eye(1 << n), atol=1e-9)


def classes(names, n, size):
    raw, _ = RawECCs.generate(Evaluator(n), [Gate.from_name(x) for x in names], size)
    return raw.simplify().filter_single()


def build(eccs, **limits):
    return IdentityProver.build_from_eccs(eccs, **limits)


def build_candidates(eccs):
    """The candidate identities of a build, formed from the public operations: each class's first member inverted,
    followed by each other member (members relative to the first, as `ECC.circuits` spells them), canonical."""
    out = set()
    for ecc in eccs.to_list():
        circs = ecc.circuits()
        first = Circ(circs[0], list(range(eccs.nqubits))).inverse()
        for c in circs[1:]:
            out.add((first + Circ(c, list(range(eccs.nqubits)))).rotate_representative())
    return out


@pytest.fixture(scope="module")
def eccs_2q():
    return classes(["h", "x", "cx"], 2, 3)


@pytest.fixture(scope="module")
def eccs_3q():
    return classes(["h", "x", "cx"], 3, 3)


@pytest.fixture(scope="module")
def prover_2q(eccs_2q):
    """A built prover that tests only read."""
    return build(eccs_2q)


# A long search: t gates have no rules, so the rewrites of the rest never reach a proved identity, and with 12
# extra instructions allowed there are far too many of them to exhaust.
ENDLESS = ("cx01 t0 cx01 tdg0", 12)


# ---- subcircuits ---------------------------------------------------------------------------------------------------


def reference_split(identity, selected, relabel_back=True):
    """The split, step by step with the public circuit operations. `relabel_back=False` tests the instructions the
    back phase rotates to the front as they stand, not as they arrive next to the block."""
    c = identity.inner
    perm = c.perm
    sel = [i in selected for i in range(len(c))]
    if not any(sel):
        return None
    f = sel.index(True)
    instrs, sel = list(c.rotate(f).instrs), sel[f:] + sel[:f]
    block = []

    def rotate(k):
        nonlocal instrs, sel
        instrs = list(Circ(instrs, list(perm)).rotate(k).instrs)
        sel = sel[k:] + sel[:k]

    def commutes_with_block(i):
        return all(i.disjoint(d) for d in block)

    def swap(a, b):
        instrs[a], instrs[b] = instrs[b], instrs[a]
        sel[a], sel[b] = sel[b], sel[a]

    while True in sel:
        i = sel.index(True)
        if i == 0:
            block.append(instrs.pop(0))
            sel.pop(0)
        elif instrs[i - 1].disjoint(instrs[i]):
            swap(i - 1, i)
        elif all(commutes_with_block(x) for x in instrs[:i]):
            rotate(i)
        else:
            break
    while True in sel:
        j = len(sel) - 1 - sel[::-1].index(True)
        if j == len(instrs) - 1:
            block.insert(0, instrs.pop().permut(list(perm)))
            sel.pop()
        elif instrs[j].disjoint(instrs[j + 1]):
            swap(j, j + 1)
        elif all(commutes_with_block(x.permut(list(perm)) if relabel_back else x) for x in instrs[j + 1:]):
            rotate(-(len(instrs) - 1 - j))
        else:
            return None
    return Circ(block, list(range(len(perm)))), Circ(instrs, list(perm))


def same_split(a, b):
    return (a is None and b is None) or (a is not None and b is not None and a[0] == b[0] and a[1] == b[1])


@st.composite
def identities(draw, min_qubits=2, max_qubits=4):
    """Random identities with non-trivial permutations: c, a SWAP spelled as three CNOTs with the permutation
    that undoes it, c inverted, and d d⁻¹, then rotated and relabelled."""
    n = draw(st.integers(min_qubits, max_qubits))
    names = ["h", "x", "s", "t", "cx", "cz"]

    def circuit(k):
        instrs = []
        for _ in range(k):
            g = Gate.from_name(draw(st.sampled_from(names)))
            instrs.append(Instr(g, draw(st.permutations(range(n)))[: g.nqargs]))
        return Circ(instrs, list(range(n)))

    a, b = draw(st.permutations(range(n)))[:2]
    p = list(range(n))
    p[a], p[b] = b, a
    swap = Circ([Instr(Gate.from_name("cx"), q) for q in ([a, b], [b, a], [a, b])], p)
    c, d = circuit(draw(st.integers(1, 3))), circuit(draw(st.integers(0, 3)))
    full = c + swap + c.inverse() + d + d.inverse()
    full = full.rotate(draw(st.integers(0, len(full) - 1))).permut(draw(st.permutations(range(n))))
    return IdentityCirc(full)


def test_one_instruction_selection():
    i = ident("h0 x0 x0 h0")
    s = probe.subcircuit(i, [1])
    assert s["is_connected"] and s["is_convex"]
    assert s["inputs"] == [(1, 0, 0)] and s["outputs"] == [(1, 0, 0)]
    c1, c2 = s["split"]
    assert c1 == C("x0", [0]) and c2 == C("x0 h0 h0", [0])


def test_disjoint_instructions_are_not_connected():
    s = probe.subcircuit(ident("h0 h1 h1 h0"), [0, 1])
    assert not s["is_connected"] and s["is_convex"]


def test_two_instruction_identity_has_three_splits():
    splits = probe.subcircuit_splits(ident("h0 h0"))
    assert [(len(a), len(b)) for a, b in splits] == [(1, 1), (1, 1), (2, 0)]
    assert splits[2][0] == C("h0 h0", [0]) and splits[2][1] == Circ([], [0])


def test_non_convex_selection():
    s = probe.subcircuit(ident("h0 x0 x0 h0"), [0, 2])
    assert [p[2] for p in s["inputs"]] == [0, 0]
    assert not s["is_convex"] and not s["is_connected"]


def test_empty_selection():
    s = probe.subcircuit(ident("h0 h0"), [])
    assert s["is_connected"] and s["is_convex"] and s["split"] is None and s["inputs"] == []


# The back phase rotates the instructions after the last selected one to the front of the remainder, where they
# meet the block relabelled through the permutation. Tested as they stand, cx(1, 2) passes in the first example
# with the selection {0, 6} although it does not commute with the block once relabelled, and the two parts no
# longer make an identity. The second example is the smallest such identity that random testing found.
MEND_EXAMPLES = [("cx01 cx02 cx20 cx02 x1 x2 cx21 x2", [2, 1, 0]), ("h1 x1 x1 h1 cx10 cx01 cx10", [1, 0])]


def test_back_phase_tests_the_relabelled_instructions():
    text, perm = MEND_EXAMPLES[0]
    i = ident(text, perm)
    unsound = reference_split(i, [0, 6], relabel_back=False)
    assert unsound is not None and not is_identity(unsound[0] + unsound[1], 3)
    s = probe.subcircuit(i, [0, 6])
    assert s["is_connected"] and s["is_convex"]
    assert s["split"] is None and reference_split(i, [0, 6]) is None


@pytest.mark.parametrize("text, perm", MEND_EXAMPLES)
def test_splits_of_identities_with_a_permutation(text, perm):
    i = ident(text, perm)
    unsound = 0
    for selection in probe.combinations(len(i)):
        s = probe.subcircuit(i, selection)
        if not (s["is_connected"] and s["is_convex"]):
            continue
        assert same_split(s["split"], reference_split(i, selection))
        as_written = reference_split(i, selection, relabel_back=False)
        unsound += as_written is not None and not is_identity(as_written[0] + as_written[1], len(perm))
    assert unsound > 0
    for c1, c2 in probe.subcircuit_splits(i):
        assert is_identity(c1 + c2, len(perm))


def test_builds_that_the_unsound_split_broke(eccs_3q):
    # Building from these classes met a split like the one above and failed in the identity check.
    p = build(eccs_3q)
    assert p.get_assumed()


@settings(max_examples=100, deadline=None)
@given(identities())
def test_every_split_is_an_identity(i):
    assume(len(i) < 20)
    n = i.nqubits()
    for c1, c2 in probe.subcircuit_splits(i):
        assert len(c1) + len(c2) == len(i)
        assert is_identity(c1 + c2, n)
        IdentityCirc(c1 + c2)  # the randomized check as well


@settings(max_examples=100, deadline=None)
@given(identities(), st.integers(0, 12))
def test_connected_selections_are_the_connected_table_entries(i, max_size):
    # The rewriting steps walk only the connected selections; they must be exactly the table's, in its order.
    assume(len(i) < 20)
    expected = [s for s in probe.combinations(len(i))
                if len(s) <= max_size and probe.subcircuit(i, s)["is_connected"]]
    assert probe.connected_selections(i, max_size) == expected


@settings(max_examples=60, deadline=None)
@given(identities(), st.data())
def test_split_follows_the_steps(i, data):
    assume(len(i) < 20)
    selection = sorted(data.draw(st.sets(st.integers(0, len(i) - 1), min_size=1, max_size=len(i) // 2 + 1)))
    s = probe.subcircuit(i, selection)
    assert same_split(s["split"], reference_split(i, selection))
    if s["split"] is not None:
        assert len(s["split"][0]) == len(selection)
    if s["is_connected"] and s["is_convex"]:
        assert (s["split"] is not None) == any(same_split(s["split"], t) for t in probe.subcircuit_splits(i))


def test_selection_index_out_of_range():
    with pytest.raises(PanicException) as info:
        probe.subcircuit(ident("h0 h0"), [2])
    assert str(info.value) == "index out of bounds: the len is 2 but the index is 2"


# ---- rule application ----------------------------------------------------------------------------------------------


def reference_apply_rules(prover, identity, additional_size, proved_only=True):
    """Rule application from the public operations: (new identity, rule identity) per alternative, in split
    order and rule-list order."""
    circ_map = dict(probe.prover_circ_map(prover))
    proved = set(probe.prover_proved(prover))
    out = []
    for c1, c2 in probe.subcircuit_splits(identity):
        rep, r = c1.representative_with_perm()
        for alt in circ_map.get(rep, []):
            if len(alt) > len(rep) + additional_size:
                continue
            rule = (alt + rep.inverse()).rotate_representative()
            if rule in proved or not proved_only:
                out.append(((alt + c2.permut(r)).rotate_representative(), rule))
    return out


@pytest.mark.parametrize("additional_size", [0, 1, 3])
def test_apply_rules_follows_the_steps(prover_2q, additional_size):
    for i in probe.prover_proved(prover_2q)[:25] + [ident("cx01 t0 cx01 tdg0")]:
        got = prover_2q.par_apply_rules(i, additional_size)
        assert got == [n for n, _ in reference_apply_rules(prover_2q, i, additional_size)]
        assert all(len(n) <= len(i) + additional_size for n in got)
        assert probe.transition_pairs(prover_2q, i, additional_size) == reference_apply_rules(
            prover_2q, i, additional_size, proved_only=False)


def test_rule_index_changes_no_result(prover_2q):
    plain = probe.prover_without_index(prover_2q)
    for i in probe.prover_proved(prover_2q)[::7] + [ident("cx01 t0 cx01 tdg0"), ident("h0 swap01 h1", [1, 0])]:
        for size in (0, 2):
            assert prover_2q.par_apply_rules(i, size) == plain.par_apply_rules(i, size)
            assert probe.transition_pairs(prover_2q, i, size) == probe.transition_pairs(plain, i, size)


def test_provers_used_in_turn_rewrite_with_their_own_rules(prover_2q):
    # The rewriting steps remember where blocks stand among one prover's rules; a step of another prover (with
    # other rules) in between must not see those answers.
    other = build(classes(["h", "t", "cx"], 2, 3))
    plain = {id(p): probe.prover_without_index(p) for p in (prover_2q, other)}
    ids = probe.prover_proved(prover_2q)[::11] + probe.prover_proved(other)[::11]
    for i in ids:
        for p in (prover_2q, other, prover_2q):
            assert p.par_apply_rules(i, 2) == plain[id(p)].par_apply_rules(i, 2)


def test_loaded_prover_rewrites_as_the_built_one(prover_2q, tmp_path):
    prover_2q.dump_postcard(tmp_path / "p.bin")
    loaded = IdentityProver.from_postcard(tmp_path / "p.bin")
    for i in probe.prover_proved(prover_2q)[::9] + [ident("cx01 t0 cx01 tdg0")]:
        assert loaded.par_apply_rules(i, 2) == prover_2q.par_apply_rules(i, 2)


def test_apply_rules_with_the_largest_bound(prover_2q):
    i = ident("cx01 t0 cx01 tdg0")
    assert prover_2q.par_apply_rules(i, 2**64 - 1) == prover_2q.par_apply_rules(i, 100)


def test_apply_rules_makes_identities(prover_2q):
    i = ident("cx01 t0 cx01 tdg0")
    out = prover_2q.par_apply_rules(i, 2)
    assert out and all(isinstance(n, IdentityCirc) and is_identity(n.inner, 2) for n in out)


def test_apply_rules_without_proved_rules(eccs_2q):
    p = probe.prover_rules_only(eccs_2q)
    assert probe.prover_proved(p) == [] and probe.prover_circ_map(p)
    assert p.par_apply_rules(ident("cx01 t0 cx01 tdg0"), 3) == []


@pytest.mark.parametrize("method", ["par_apply_rules", "prove_identity"])
def test_identity_of_twenty_instructions(prover_2q, method):
    long = ident(" ".join(["h0"] * 20))
    args = (long, 1) if method == "par_apply_rules" else (long, 1, 10)
    with pytest.raises(PanicException) as info:
        getattr(prover_2q, method)(*args)
    assert str(info.value) == "index out of bounds: the len is 20 but the index is 20"
    assert prover_2q.par_apply_rules(ident(" ".join(["h0"] * 18)), 0) is not None


# ---- building ------------------------------------------------------------------------------------------------------


def test_build_is_sound_and_proves_every_candidate(eccs_3q):
    p = build(eccs_3q)
    proved = probe.prover_proved(p)
    assumed = p.get_assumed()
    assert all(is_identity(i.inner, 3) for i in proved)
    assert all(is_identity(i.inner, 3) for i in assumed)
    held = set(proved)
    assert build_candidates(eccs_3q) <= held and set(assumed) <= held


def test_build_writes_its_two_headings(eccs_2q, capsys):
    build(eccs_2q)
    err = capsys.readouterr().err
    assert err.startswith(f"Building identity prover from {len(eccs_2q)} ECCs\n")
    assert "\nProving Identities\n" in err


def test_build_progress_callback(eccs_3q, capfd):
    # With a callback, the build writes nothing; the callback sees both phases and the long searches in between.
    capfd.readouterr()
    calls = []
    p = build(eccs_3q, progress=lambda d: calls.append(dict(d)))
    assert capfd.readouterr().err == ""
    phases = [[c for c in calls if c["phase"] == k] for k in (1, 2)]
    assert [c["phase"] for c in calls] == [1] * len(phases[0]) + [2] * len(phases[1])
    assert [c["done"] for c in phases[0]] == list(range(len(eccs_3q) + 1))
    assert phases[0][0]["heading"] == f"Building identity prover from {len(eccs_3q)} ECCs"
    assert phases[1][0]["heading"] == "Proving Identities" and phases[1][-1]["done"] == phases[1][0]["total"]
    within = [c for c in phases[1] if c["search_steps"]]
    assert within and all(c["search_steps"] % 256 == 0 for c in within)
    assert p.get_assumed() == build(eccs_3q).get_assumed()


def test_an_exception_of_the_callback_stops_the_build_within_a_search(eccs_3q):
    class Stop(Exception):
        pass

    seen = []

    def stop(d):
        seen.append(d["search_steps"])
        if d["search_steps"]:
            raise Stop

    with pytest.raises(Stop):
        build(eccs_3q, progress=stop)
    assert seen[-1] > 0 and seen.count(seen[-1]) == 1


def test_assumptions_in_the_order_their_searches_failed(eccs_2q, prover_2q):
    # Replayed one candidate at a time on a prover with the same rules: each call that returns True adds one
    # assumption, at the end.
    replay = probe.prover_rules_only(eccs_2q)
    for cand in sorted(build_candidates(eccs_2q)):
        before = replay.get_assumed()
        assumed = replay.add_identity(cand, 3, 50000000)
        after = replay.get_assumed()
        assert after[: len(before)] == before and len(after) == len(before) + assumed
    assert replay.get_assumed() == prover_2q.get_assumed()
    assert len(probe.prover_proved(replay)) == len(probe.prover_proved(prover_2q))


BUILD_IN_A_PROCESS = """
import json, os, sys
if sys.argv[2] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from tandrel import Gate, Instr, IdentityProver
from tandrel import _probe as probe
data = json.load(open(sys.argv[1]))
members = [[([Instr(Gate.from_name(g), q) for g, q in instrs], perm) for instrs, perm in c] for c in data["classes"]]
p = IdentityProver.build_from_eccs(probe.make_eccs(members, data["nqubits"]))
proved = sorted(i.hash_value() for i in probe.prover_proved(p))
print(json.dumps([probe.pool_threads(), [str(a) for a in p.get_assumed()], proved]))
"""


def test_builds_in_other_processes_agree(eccs_3q, tmp_path):
    # Two processes with the pool, and one on a single processor (whose searches take one step at a time instead
    # of computing steps ahead): the same assumptions in the same order, the same proved set.
    path = tmp_path / "classes.json"
    members = [[([(i.gate.name, list(i.qargs)) for i in instrs], list(perm)) for instrs, perm in c]
               for c in probe.eccs_members(eccs_3q)]
    path.write_text(json.dumps({"classes": members, "nqubits": eccs_3q.nqubits}))
    runs = [json.loads(subprocess.run([sys.executable, "-c", BUILD_IN_A_PROCESS, str(path), cores],
                                      capture_output=True, text=True, check=True).stdout)
            for cores in ("all", "all", "one")]
    assert runs[2][0] == 1
    assert runs[0][1:] == runs[1][1:] == runs[2][1:] and runs[0][1]


def eccs_of(*classes_, nqubits=2):
    return probe.make_eccs([[(parse(text), perm) for text, perm in c] for c in classes_], nqubits)


def test_single_member_classes():
    p = build(eccs_of([("h0", [0, 1])], [("cx01", [0, 1])], [("h0 x0", [0, 1])]))
    assert p.get_assumed() == [] and probe.prover_proved(p) == []
    assert [(k, v) for k, v in probe.prover_circ_map(p)] == [(C("h0"), []), (C("cx01"), []), (C("h0 x0"), [])]


def test_members_with_equal_instruction_lists():
    p = build(eccs_of([("h0", [0, 1]), ("h0", [0, 1])]))
    assert probe.prover_circ_map(p) == [(C("h0"), [])]
    assert p.get_assumed() == [ident("h0 h0").inner.rotate_representative()]


def test_later_class_wins_a_shared_representative():
    # cx(0, 1) and cx(1, 0) have the same representative; the second class's rule is kept, relabelled as it.
    p = build(eccs_of([("cx01", [0, 1]), ("x1 cx01 x1", [0, 1])], [("cx10", [0, 1]), ("h0 h0 cx10", [0, 1])]))
    rules = dict(probe.prover_circ_map(p))
    assert rules[C("cx01")] == [C("h1 h1 cx01", [0, 1])]


def test_empty_class():
    with pytest.raises(PanicException) as info:
        build(eccs_of([]))
    assert str(info.value) == "index out of bounds: the len is 0 but the index is 0"


# ---- searches ------------------------------------------------------------------------------------------------------


@pytest.fixture
def prover(eccs_2q):
    """A built prover of its own, for tests that change it."""
    return build(eccs_2q)


def test_add_identity_of_nothing_or_a_proved_identity(prover):
    before = (prover.get_assumed(), probe.prover_proved(prover))
    assert prover.add_identity(ident(""), 3, 100) is False
    assert prover.add_identity(probe.prover_proved(prover)[0], 3, 100) is False
    assert (prover.get_assumed(), probe.prover_proved(prover)) == before


def test_add_identity_without_proved_rules(eccs_2q):
    p = probe.prover_rules_only(eccs_2q)
    i = ident("cx01 h0 h0 cx01").inner.rotate_representative()
    assert p.add_identity(i, 3, 100) is True
    assert p.get_assumed() == [i] and probe.prover_proved(p) == [i]


def test_prove_identity_of_a_proved_identity_without_rules(eccs_2q):
    p = probe.prover_rules_only(eccs_2q)
    i = ident(ENDLESS[0]).inner.rotate_representative()
    p.add_identity(i, 3, 100)
    assert i in probe.prover_proved(p) and p.par_apply_rules(i, 3) == []
    assert p.prove_identity(i, 3, 100) == i


def test_an_identity_without_instructions_is_derivable(eccs_2q):
    # h h rewrites into the empty identity with the rule it is itself; that ends the search as derivable, for the
    # search that changes the prover as for the one that does not.
    p = probe.prover_rules_only(eccs_2q)
    i = ident("h0 h0").inner.rotate_representative()
    assert p.add_identity(i, 3, 100) is True
    empty = ident("", [0, 1])
    assert p.par_apply_rules(i, 0) == [empty]
    assert p.prove_identity(i, 3, 100) is None and p.prove_identity(empty, 3, 100) is None
    assert p.prove_identity_with_visited(i, 3, 100) == (None, {i, empty})
    assert p.add_identity(empty, 3, 100) is False


def test_derivable_and_underivable_identities(prover):
    proved = probe.prover_proved(prover)
    derived = [x for x in proved if x not in prover.get_assumed()][0]
    assert prover.prove_identity(derived, 3, 1000) is None
    result, visited = prover.prove_identity_with_visited(derived, 3, 1000)
    assert result is None and derived in visited and all(is_identity(v.inner, 2) for v in visited)

    text, _ = ENDLESS
    i = ident(text).inner.rotate_representative()
    result, visited = prover.prove_identity_with_visited(i, 2, 1000)
    assert result == i and len(visited) > 1 and all(is_identity(v.inner, 2) for v in visited)
    assert set(prover.par_apply_rules(i, 2)) <= visited


def test_count_limit_zero(prover):
    i = ident(ENDLESS[0]).inner.rotate_representative()
    result, visited = prover.prove_identity_with_visited(i, 3, 0)
    assert result == i and len(visited) == 2
    before = prover.get_assumed()
    visited, assumed = prover.add_identity_search(i, 3, 0)
    assert assumed is True and len(visited) == 2 and i in visited
    assert prover.get_assumed() == before + [i] and i not in probe.prover_proved(prover)


def test_add_identity_proves_what_it_visits(prover):
    i = ident(ENDLESS[0]).inner.rotate_representative()
    result, visited = prover.prove_identity_with_visited(i, 1, 1000)
    assert result == i and len(visited) > 1
    assert prover.add_identity(i, 1, 1000) is True
    assert visited <= set(probe.prover_proved(prover)) and prover.get_assumed()[-1] == i


def test_search_results_are_python_values(prover_2q):
    i = ident("cx01 t0 cx01 tdg0").inner.rotate_representative()
    result, visited = prover_2q.prove_identity_with_visited(i, 1, 10)
    assert isinstance(visited, set) and all(isinstance(v, IdentityCirc) for v in visited)
    assert isinstance(prover_2q.get_assumed(), list)


# ---- interruption and borrows --------------------------------------------------------------------------------------


class Alarm:
    """Calls `handler` from a SIGALRM handler every 50 ms, starting after 200 ms (well inside the long call that
    the block makes), until the block ends."""

    def __init__(self, handler):
        self.handler = handler

    def __enter__(self):
        self.old = signal.signal(signal.SIGALRM, lambda *_: self.handler())
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.05)

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.old)


def interrupt():
    raise KeyboardInterrupt


@pytest.mark.parametrize("method", ["prove_identity", "prove_identity_with_visited", "add_identity",
                                    "add_identity_search"])
def test_a_signal_stops_a_long_search(prover, method):
    text, size = ENDLESS
    i = ident(text).inner.rotate_representative()
    before = (prover.get_assumed(), probe.prover_proved(prover))
    with pytest.raises(KeyboardInterrupt), Alarm(interrupt):
        getattr(prover, method)(i, size, 2**32 - 1)
    # The interrupted identity is neither proved nor assumed.
    assert (prover.get_assumed(), probe.prover_proved(prover)) == before


def test_a_prover_in_use_refuses_other_calls(prover):
    text, size = ENDLESS
    i = ident(text).inner.rotate_representative()
    errors = []

    def meddle(call):
        def handler():
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
            raise KeyboardInterrupt
        return handler

    with pytest.raises(KeyboardInterrupt), Alarm(meddle(lambda: prover.add_identity(i, 1, 1))):
        prover.prove_identity(i, size, 2**32 - 1)
    with pytest.raises(KeyboardInterrupt), Alarm(meddle(lambda: prover.get_assumed())):
        prover.add_identity(i, size, 2**32 - 1)
    assert errors == ["Already borrowed", "Already mutably borrowed"]


def test_ctrl_c_stops_a_build():
    code = (
        "import tandrel as t\n"
        "raw, _ = t.RawECCs.generate(t.Evaluator(2), [t.Gate.from_name(n) for n in ['h', 'x', 'cx']], 3)\n"
        "t.IdentityProver.build_from_eccs(raw.simplify().filter_single(), additional_size=8)\n"
        "print('finished')\n"
    )
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=default_ctrl_c)
    try:
        line = ""
        while "Proving Identities" not in line:
            line = p.stderr.readline()
            assert line, "the build ended before its second phase"
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode != 0 and "KeyboardInterrupt" in err and "finished" not in out


# ---- bad input -----------------------------------------------------------------------------------------------------


def test_no_constructor():
    with pytest.raises(TypeError):
        IdentityProver()


@pytest.mark.parametrize(
    "call",
    [lambda p, i: IdentityProver.build_from_eccs("eccs"),
     lambda p, i: IdentityProver.build_from_eccs(None),
     lambda p, i: p.add_identity(i.inner, 1, 1),
     lambda p, i: p.add_identity(i, "1", 1),
     lambda p, i: p.prove_identity(i, 1, 1.5),
     lambda p, i: p.par_apply_rules([], 1),
     lambda p, i: p.add_identity_search(i, 1),
     lambda p, i: p.prove_identity_with_visited(identity=i, additional_size=1, limit=1)],
)
def test_wrong_types(prover_2q, call):
    with pytest.raises(TypeError):
        call(prover_2q, ident("h0 h0"))


def test_build_limits_are_keyword_only(eccs_2q):
    with pytest.raises(TypeError):
        IdentityProver.build_from_eccs(eccs_2q, 3)


@pytest.mark.parametrize(
    "method, args, name",
    [("add_identity", (-1, 1), "additional_size"), ("add_identity", (1, 2**32), "count_limit"),
     ("add_identity_search", (2**32, 1), "additional_size"), ("prove_identity", (1, -1), "count_limit"),
     ("prove_identity_with_visited", (2**64, 1), "additional_size")],
)
def test_integers_out_of_range(prover_2q, method, args, name):
    with pytest.raises(OverflowError) as info:
        getattr(prover_2q, method)(ident("h0 h0"), *args)
    assert str(info.value) == "out of range integral type conversion attempted"
    assert info.value.__notes__ == [f"argument '{name}'"]


@pytest.mark.parametrize("limits, name", [({"additional_size": -1}, "additional_size"),
                                          ({"count_limit": 2**32}, "count_limit")])
def test_build_limits_out_of_range(eccs_2q, limits, name):
    with pytest.raises(OverflowError) as info:
        build(eccs_2q, **limits)
    assert info.value.__notes__ == [f"argument '{name}'"]


def test_apply_rules_size_out_of_range(prover_2q):
    with pytest.raises(OverflowError):
        prover_2q.par_apply_rules(ident("h0 h0"), -1)


def test_docstrings():
    assert IdentityProver.__doc__ == (
        "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, and "
        "can then:\n- check whether a target identity is derivable,\n- produce visited states for diagnostics,\n"
        "- export explicit proof traces.")
    first_lines = {
        "build_from_eccs": "Python entrypoint: builds a prover from generated ECCs.",
        "add_identity": "Inserts one identity into the prover, deriving it when possible.\n\n"
                        "Returns `true` when this identity must be kept as an assumption.",
        "add_identity_search": "Internal bounded search used by [`Self::add_identity`].\n\n"
                               "Returns `(visited, assumed)` where `assumed=true` means the identity\n"
                               "could not be derived within `count_limit`.",
        "prove_identity": "Attempts to prove one identity.\n\n"
                          "Returns `None` if proved, or `Some(identity)` if the search exceeded limits.",
        "prove_identity_with_visited": "Same as [`Self::prove_identity`] but also returns visited identities.",
        "get_assumed": "Returns current assumptions as a cloned list (Python helper).",
        "par_apply_rules": "Applies one round of parallel rule rewriting bounded by `additional_size`.",
    }
    for name, doc in first_lines.items():
        assert getattr(IdentityProver, name).__doc__.startswith(doc)
    assert IdentityProver.build_from_eccs.__text_signature__ == (
        "(eccs, *, additional_size=3, count_limit=50000000, progress=None)")
    assert IdentityProver.add_identity.__text_signature__ == "($self, identity, additional_size, count_limit)"
