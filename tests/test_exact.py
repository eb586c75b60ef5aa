"""Exact verification: the exact gate entries against the stored matrices, exact unitaries against NumPy, the
exact verdicts against the floating-point check on generated files, near misses and planted faults, classes that
fall back to floating point or outgrow 64 bits, and `verify --exact` on the command line."""

import cmath
import json
import math
import random
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tandrel import Gate, Instr, RawECCs, _exact, exact_check
from tandrel import _probe as probe
from tandrel import quartz_check as qc
from support.unitary import circuit_unitary

BUILTIN = probe.builtin_gate_names()
G = {name: Gate.from_name(name) for name in BUILTIN}
QUARTZ_FIXTURE = Path(__file__).parent / "data" / "quartz_clifford_t.json"


def root(num, den):
    return cmath.exp(2j * math.pi * num / den)


def entry_value(halvings, terms):
    return sum(c * root(num, den) for c, num, den in terms) / 2**halvings


def ring_value(order, k, coefs):
    return 0 if k == -1 else sum(c * root(j, order) for j, c in enumerate(coefs)) / 2**k


def run(*args):
    return subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True)


def gate_value(name, *qubits):
    q = [f"Q{i}" for i in qubits]
    return [name, q, q]


def circuit_value(gates):
    """A circuit in Quartz's layout from (name, qubits) pairs: its own width in the header."""
    width = max([q for _, qs in gates for q in qs], default=0) + 1
    return [[width, len(gates)], [gate_value(name, *qs) for name, qs in gates]]


def write_doc(path, classes):
    """Writes {key: [circuit as (name, qubits) pairs, ...]} as an ECC-set file."""
    doc = [[[0], [0]], {key: [circuit_value(c) for c in circuits] for key, circuits in classes.items()}]
    path.write_text(json.dumps(doc))
    return path


# ---------------------------------------------------------------------------------------------------------------
# The exact entries of the gate table

# The smallest N whose ring holds the gate's entries.
ORDERS = {"i": 1, "h": 8, "x": 1, "z": 1, "y": 4, "s": 4, "sdg": 4, "t": 8, "tdg": 8, "cx": 1, "cz": 1, "cy": 4,
          "cs": 4, "csdg": 4, "swap": 1, "t1/2": 16, "tdg1/2": 16, "rz(pi/3)": 6, "rz(-pi/3)": 6, "rz(pi/5)": 10,
          "rz(-pi/5)": 10, "rz(pi/16)": 32, "rz(-pi/16)": 32}


@pytest.mark.parametrize("name", BUILTIN)
def test_exact_entries_are_the_stored_matrix(name):
    gate = G[name]
    entries = probe.exact_gate_entries(gate)
    n = len(gate.matrix)
    exact = np.array([entry_value(h, terms) for h, terms in entries]).reshape(n, n)
    assert np.max(np.abs(exact - gate.matrix)) < 1e-15
    assert probe.exact_gate_order(gate) == ORDERS[name]


def test_user_gates_have_exact_entries_only_with_a_builtin_matrix():
    t_alias = Gate("p", ["pi/4"], np.asarray(G["t"].matrix))  # registered as t itself
    assert probe.exact_gate_entries(t_alias) == probe.exact_gate_entries(G["t"])
    sx = Gate("sx", [], np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2)
    assert probe.exact_gate_entries(sx) is None and probe.exact_gate_entries(sx.adjoint()) is None


@pytest.mark.parametrize("order", [n for n in range(1, 481) if 480 % n == 0])
def test_cyclotomic_polynomials(order):
    # The monic integer polynomial of degree phi(N) that vanishes at every primitive N-th root of unity.
    coefs = probe.cyclotomic_polynomial(order)
    primitive = [k for k in range(order) if math.gcd(k, order) == 1]
    assert len(coefs) - 1 == len(primitive) and coefs[-1] == 1
    for k in primitive:
        z = root(k, order)
        assert abs(sum(c * z**j for j, c in enumerate(coefs))) < 1e-6 * sum(map(abs, coefs))


# ---------------------------------------------------------------------------------------------------------------
# Exact unitaries against NumPy

instr_lists = st.integers(1, 3).flatmap(
    lambda n: st.tuples(
        st.just(n),
        st.lists(
            st.sampled_from([g for g in BUILTIN if G[g].nqargs <= n]).flatmap(
                lambda g: st.tuples(st.just(g), st.permutations(range(n)).map(lambda p: p[: G[g].nqargs]))
            ),
            max_size=10,
        ),
    )
)


@settings(max_examples=150, deadline=None)
@given(instr_lists)
def test_exact_unitary_is_the_numpy_unitary(case):
    n, gates = case
    instrs = [Instr(G[g], list(q)) for g, q in gates]
    order, dim, overflow, entries = probe.exact_unitary(instrs, n)
    assert not overflow and order == math.lcm(1, *(ORDERS[g] for g, _ in gates))
    exact = np.array([ring_value(order, k, c) for k, c in entries]).reshape(1 << n, 1 << n).T  # column by column
    assert np.max(np.abs(exact - circuit_unitary(instrs, n)), initial=0) < 1e-9
    # normalised: zero is k = -1, else the denominator 2^k is the smallest one
    for k, c in entries:
        assert (k == -1) == (not any(c)) and (k <= 0 or any(x % 2 for x in c))


def test_hadamard_squared_is_the_integer_identity():
    order, dim, _, entries = probe.exact_unitary([Instr(G["h"], [0])] * 2, 1)
    assert (order, dim) == (8, 4) and entries == [(0, [1, 0, 0, 0]), (-1, [0] * 4), (-1, [0] * 4), (0, [1, 0, 0, 0])]


# ---------------------------------------------------------------------------------------------------------------
# The exact check against NumPy on random pairs


def numpy_equal(a, b, n):
    u = circuit_unitary([Instr(G[g], list(q)) for g, q in a], n)
    v = circuit_unitary([Instr(G[g], list(q)) for g, q in b], n)
    return qc.phase_distance(u, v) < 1e-9


pairs = instr_lists.flatmap(
    lambda case: st.tuples(
        st.just(case),
        # the second circuit: the first with g g-dagger pairs inserted, and maybe one gate changed or added
        st.lists(st.tuples(st.integers(0, 10), st.sampled_from(range(len(BUILTIN)))), max_size=3),
        st.sampled_from(["same", "added", "replaced"]),
        st.sampled_from(range(len(BUILTIN))),
    )
)


@settings(max_examples=200, deadline=None)
@given(pairs)
def test_exact_verdict_agrees_with_numpy(pair):
    (n, first), inserts, change, extra = pair
    second = list(first)
    for pos, gi in inserts:
        name = BUILTIN[gi]
        if G[name].nqargs > n:
            continue
        q = list(range(G[name].nqargs))
        adj = str(G[name].adjoint())
        second[pos:pos] = [(name, q), (adj, q)]
    name = BUILTIN[extra]
    if G[name].nqargs <= n and change == "added":
        second.append((name, list(range(G[name].nqargs))))
    elif change == "replaced" and second and G[name].nqargs == len(second[0][1]):
        second[0] = (name, second[0][1])
    r = _exact.check_class([first, second], n)
    assert r["verdict"] == ("equal" if numpy_equal(first, second, n) else "differ")
    assert r["differing"] == ([] if r["verdict"] == "equal" else [1])


@pytest.mark.parametrize(
    "circuits, verdict",
    [
        # global phases: -1, e^(i pi / 4), i
        ([[("x", [0]), ("z", [0]), ("x", [0]), ("z", [0])], []], "equal"),
        ([[("x", [0]), ("t", [0]), ("x", [0]), ("t", [0])], []], "equal"),
        ([[("x", [1]), ("t", [1]), ("x", [1])], [("tdg", [1])]], "equal"),
        ([[("y", [0])], [("x", [0]), ("z", [0])]], "equal"),
        # rings mixed: 8 and 6 make 24, 16 and 10 make 80, all of them 480
        ([[("h", [0]), ("rz(pi/3)", [0])] * 6, [("h", [0]), ("rz(pi/3)", [0])] * 6], "equal"),
        ([[("rz(pi/3)", [0])] * 6 + [("t1/2", [1]), ("rz(pi/5)", [0])], [("rz(pi/5)", [0]), ("t1/2", [1])]], "equal"),
        ([[("rz(pi/16)", [0]), ("rz(pi/3)", [1]), ("rz(pi/5)", [0])], [("rz(pi/5)", [0]), ("rz(pi/16)", [0])]],
         "differ"),
    ],
)
def test_exact_check_examples(circuits, verdict):
    assert _exact.check_class(circuits, 2)["verdict"] == verdict


def test_mixed_rings_are_the_least_common_multiple():
    r = _exact.check_class([[("h", [0]), ("rz(pi/3)", [0])], [("rz(pi/16)", [0]), ("rz(pi/5)", [0])]], 1)
    assert r["order"] == 480 and r["verdict"] == "differ"
    assert _exact.check_class([[("h", [0]), ("rz(-pi/3)", [0])], []], 1)["order"] == 24


# ---------------------------------------------------------------------------------------------------------------
# Agreement with the floating-point check on the benchmark's workloads


def generated_file(tmp_path, n, names, size, swaps="cx", fmt="quartz"):
    raw, _ = RawECCs.generate(probe.seeded_evaluator(7, n), [G[x] for x in names], size)
    eccs = raw.simplify().filter_single()
    path = tmp_path / "eccs.json"
    (eccs.dump_tket if fmt == "tket" else eccs.dump_quartz)(str(path), swaps=swaps)
    return path, eccs


def float_verdicts(path):
    cache = {}
    return {key: qc.verify_class(key, circuits, cache) is None for key, circuits in qc.read_classes(path)}


@pytest.mark.parametrize(
    "n, names, size, swaps, fmt",
    [
        # the search benchmark's workloads up to size 6, with each swap form and both layouts
        (3, ["h", "t", "cx"], 4, "cx", "quartz"),
        (3, ["h", "t", "cx"], 5, "gate", "quartz"),
        (3, ["h", "t", "cx"], 6, "cx", "quartz"),
        (2, ["h", "x", "cx"], 6, "cx", "tket"),
        (2, ["t1/2", "rz(pi/3)", "cz"], 4, "gate", "quartz"),
    ],
)
def test_exact_agrees_with_floating_point(tmp_path, n, names, size, swaps, fmt):
    path, eccs = generated_file(tmp_path, n, names, size, swaps, fmt)
    reports = list(exact_check.verify_file(path))
    assert {r.key: r.passed for r in reports} == float_verdicts(path)
    assert all(r.method == exact_check.EXACT and r.passed for r in reports)
    from_object = list(exact_check.verify_eccs(eccs))
    assert len(from_object) == len(eccs) and all(r.passed and r.method == exact_check.EXACT for r in from_object)


def test_quartz_fixture(tmp_path):
    reports = list(exact_check.verify_file(QUARTZ_FIXTURE))
    assert len(reports) == 12 and {r.key: r.passed for r in reports} == float_verdicts(QUARTZ_FIXTURE)
    assert all(r.passed and r.method == exact_check.EXACT for r in reports)
    assert {r.key: r.ring for r in reports}["ecc_9"] == 8


# ---------------------------------------------------------------------------------------------------------------
# Near misses and planted faults


def tiny_rotations():
    """Classes whose members differ by an rz(pi/16) (or agree only after full turns), at several depths."""
    rng = random.Random(3)
    classes = {}
    for depth in [0, 4, 16, 40]:
        body = [(rng.choice(["h", "t", "tdg"]), [rng.randrange(2)]) if rng.random() < 0.7
                else ("cx", rng.sample(range(2), 2)) for _ in range(depth)]
        inverse = [(str(G[g].adjoint()), q) for g, q in reversed(body)]
        q = [depth % 2]
        classes[f"d{depth}_turn"] = [body + [("rz(pi/16)", q)] * 32 + inverse, []]  # a full turn: equal
        classes[f"d{depth}_one"] = [body + [("rz(pi/16)", q)] + inverse, []]
        classes[f"d{depth}_31"] = [body + [("rz(pi/16)", q)] * 31 + inverse, []]
        classes[f"d{depth}_33"] = [body + [("rz(pi/16)", q)] * 33 + inverse, body + [("rz(pi/16)", q)] + inverse]
        classes[f"d{depth}_other_qubit"] = [body + [("rz(pi/16)", q)] + inverse, [("rz(pi/16)", [1 - q[0]])]]
    return classes


PLANTS = {
    "x for z": lambda g, q: ("x", q) if g == "z" else None,
    "t for tdg": lambda g, q: ("t", q) if g == "tdg" else None,
    "qubit swapped": lambda g, q: (g, q[::-1]) if g == "cx" else None,
}


def planted(doc, plant):
    """The classes of `doc` with the first gate of their last member that `plant` changes, changed."""
    out = {}
    for key, circuits in doc[1].items():
        last = circuits[-1][1]
        for i, (name, qubits, _) in enumerate(last):
            change = plant(name, qubits)
            if change is not None:
                circuits = json.loads(json.dumps(circuits))
                circuits[-1][1][i] = [change[0], change[1], change[1]]
                out[key] = circuits
                break
    return out


@pytest.mark.parametrize("plant", sorted(PLANTS))
def test_planted_members_fail_with_their_key(tmp_path, plant):
    path, _ = generated_file(tmp_path, 2, ["h", "z", "t", "cx"], 4)
    classes = planted(json.loads(path.read_text()), PLANTS[plant])
    bad = tmp_path / "planted.json"
    bad.write_text(json.dumps([[[0], [0]], classes]))
    expected = float_verdicts(bad)
    assert sum(not ok for ok in expected.values()) >= 10
    reports = {r.key: r for r in exact_check.verify_file(bad)}
    assert {k: r.passed for k, r in reports.items()} == expected
    r = run("verify", "--exact", str(bad))
    assert r.returncode == 1
    for key, ok in expected.items():
        line = (f"class {key}: circuits {len(classes[key]) - 1} differ from circuit 0 (exact, in "
                f"{exact_check.ring_name(reports[key].ring)})")
        assert (line in r.stdout.splitlines()) == (not ok)


def test_tiny_rotations_fail_with_their_key(tmp_path):
    classes = tiny_rotations()
    path = write_doc(tmp_path / "near.json", classes)
    expected = float_verdicts(path)
    assert [k for k, ok in expected.items() if ok] == [k for k in classes if k.endswith(("_turn", "_33"))]
    assert {r.key: r.passed for r in exact_check.verify_file(path)} == expected
    r = run("verify", "--exact", str(path))
    assert r.returncode == 1
    failing = sorted(line.split(":")[0].removeprefix("class ") for line in r.stdout.splitlines()[:-1])
    assert failing == sorted(k for k, ok in expected.items() if not ok)
    assert r.stdout.splitlines()[-1].startswith(
        f"verified {len(classes)} classes, {2 * len(classes)} circuits: {len(failing)} failing; "
        f"{len(classes)} decided exactly, 0 checked in floating point (")


# ---------------------------------------------------------------------------------------------------------------
# Classes not decided exactly


def test_user_gates_are_checked_in_floating_point(tmp_path):
    sx = Gate("sx", [], np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2)
    path = write_doc(tmp_path / "user.json", {
        "sx_twice": [[("sx", [0]), ("sx", [0])], [("x", [0])]],
        "sx_wrong": [[("sx", [0])], [("x", [0])]],
        "plain": [[("h", [0]), ("h", [0])], []],
    })
    reports = {r.key: r for r in exact_check.verify_file(path)}
    assert [(r.method, r.passed) for r in reports.values()] == [("float", True), ("float", False), ("exact", True)]
    assert reports["sx_twice"].line() == "class sx_twice: checked in floating point: gate 'sx' has no exact entries"
    assert reports["sx_wrong"].line().startswith("class sx_wrong: circuits 1 differ from circuit 0 (largest entry "
                                                 "difference ")
    assert reports["plain"].line() is None
    tally = exact_check.Tally()
    for r in reports.values():
        tally.add(r)
    assert tally.summary() == ("verified 3 classes, 6 circuits: 1 failing; 1 decided exactly, 2 checked in floating "
                               "point")
    # the same through an ECCs object
    eccs = probe.make_eccs([[([Instr(sx, [0]), Instr(sx, [0])], (0,)), ([Instr(G["x"], [0])], (0,))]], 1)
    assert [(r.key, r.method, r.passed, r.gate) for r in exact_check.verify_eccs(eccs)] == [("0", "float", True, "sx")]


def test_numbers_beyond_64_bits_are_not_passed(tmp_path):
    deep = [("h", [0]), ("t", [0])] * 300
    path = write_doc(tmp_path / "deep.json", {"deep": [deep, deep], "short": [[("h", [0]), ("h", [0])], []]})
    assert float_verdicts(path) == {"deep": True, "short": True}
    r = run("verify", "--exact", str(path))
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        "class deep: not decided: the exact numbers outgrew 64 bits",
        r.stdout.splitlines()[-1],
    ]
    assert "verified 2 classes, 4 circuits: 1 undecided; 1 decided exactly, 0 checked in floating point (" in r.stdout
    # 250 layers of h and t still fit, and a difference there is found
    deep = [("h", [0]), ("t", [0])] * 240
    assert _exact.check_class([deep, deep + [("t", [0])], deep + [("z", [0]), ("x", [0]), ("z", [0]), ("x", [0])]],
                              1)["differing"] == [1]


# ---------------------------------------------------------------------------------------------------------------
# The command line and the binding's arguments


def test_verify_exact_on_a_generated_file(tmp_path):
    path, _ = generated_file(tmp_path, 3, ["h", "t", "cx"], 4)
    r = run("verify", "--exact", str(path))
    doc = json.loads(path.read_text())
    classes, circuits = len(doc[1]), sum(len(v) for v in doc[1].values())
    assert r.returncode == 0 and r.stdout.startswith(
        f"verified {classes} classes, {circuits} circuits: all equal; {classes} decided exactly, 0 checked in "
        f"floating point (")
    assert len(r.stdout.splitlines()) == 1


@pytest.mark.parametrize(
    "content, message",
    [
        ("[1,", "is not valid JSON"),
        ('[[[0],[0]],{"0_0":[[[1,1],[["nosuch",["Q0"],["Q0"]]]]]}]', "unknown gate 'nosuch'"),
        ('[[[0],[0]],{"0_0":[[[1,1],[["h",["Q1"],["Q1"]]]]]}]', "beyond the header's width 1"),
        ('[[[0],[0]],{"0_0":[[[2,1],[["cx",["Q0"],["Q0"]]]]]}]', "takes 2 qubits"),
        ('[[[0],[0]],{"0_0":[[[2,1],[["cx",["Q1","Q1"],["Q1","Q1"]]]]]}]', "repeated qubit"),
        ('[[[0],[0]],{"0_0":[[[11,0],[]]]}]', "too wide to verify exactly"),
        ('[[[0],[0]],{"0_0":[[[1,3],[]]]}]', "the header counts 3 gates but the circuit has 0"),
        ('[[[0],[0]],{"0_0":[[[1,0],[]]],"1_0":[[[1,1],[["h",["P0"],["P0"]]]]]}]', "is not a qubit"),
    ],
)
def test_verify_exact_bad_files(tmp_path, content, message):
    path = tmp_path / "x.json"
    path.write_text(content)
    r = run("verify", "--exact", str(path))
    assert r.returncode == 2 and message in r.stderr and "Traceback" not in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize(
    "circuits, width, error, message",
    [
        ([[("nosuch", [0])]], 1, ValueError, "unknown gate 'nosuch'"),
        ([[("cx", [0])]], 2, ValueError, "gate cx takes 2 qubits, not 1"),
        ([[("cx", [1, 1])]], 2, ValueError, "gate cx has a repeated qubit"),
        ([[("h", [2])]], 2, ValueError, "qubit 2 is beyond the width 2"),
        ([[("h", [0])]], 0, ValueError, "width must be between 1 and 12, got 0"),
        ([[("h", [0])]], 13, ValueError, "width must be between 1 and 12, got 13"),
        ("abc", 1, TypeError, "not str"),
        ([[("h", "0")]], 1, TypeError, "not str"),
        ([[(3, [0])]], 1, TypeError, "a gate must be a Gate or a gate name"),
        ([[("h", [0], [0])]], 1, TypeError, "(gate, qubits) pair"),
        ([[("h", [-1])]], 1, OverflowError, ""),
    ],
)
def test_check_class_arguments(circuits, width, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        _exact.check_class(circuits, width)


def test_check_class_takes_gates_and_bytes():
    h = G["h"]
    r = _exact.check_class([[(h, b"\x00"), ("h", bytes([0]))], [], ()], 1)
    assert r == {"verdict": "equal", "order": 8, "differing": [], "gate": None}
    assert _exact.check_class([], 1)["verdict"] == "equal"
