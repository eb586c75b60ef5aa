"""The optimiser: known optima are reached, results equal their input (NumPy unitaries), rules that do not apply
change nothing, OpenQASM reads and writes, and the command line's one-line errors."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import tandrel
from tandrel import Evaluator, Gate, Instr, RawECCs, _optimize
from support.circuits import parse
from support.unitary import circuit_unitary

TOFFOLI = ("h2 cx12 tdg2 cx02 t2 cx12 tdg2 cx02 t1 t2 h2 cx01 t0 tdg1 cx01")


def phase_equal(a, b):
    k = np.unravel_index(np.argmax(np.abs(a)), a.shape)
    return np.allclose(a, b * (a[k] / b[k]), atol=1e-9)


@pytest.fixture(scope="module")
def clifford_t_rules():
    """Classes of h, cx, t, tdg, x circuits on 3 qubits up to 4 gates."""
    gates = [Gate.from_name(n) for n in ["h", "cx", "t", "tdg", "x"]]
    raw, _ = RawECCs.generate(Evaluator(3, seed=7), gates, 4)
    return raw.simplify().filter_single()


def run(text, rules, n=3, **kw):
    kw.setdefault("budget", 2.0)
    return tandrel.optimize(parse(text), rules, nqubits=n, **kw)


@pytest.mark.parametrize("text, optimum", [
    ("h0 h0", 0),
    ("t0 t0 t0 t0 t0 t0 t0 t0", 0),
    ("cx01 cx01", 0),
    ("cx01 h1 t0 h1 cx01", 5),
    (TOFFOLI + " cx01 cx01", 15),
    ("h0 h0 " + TOFFOLI, 15),
])
def test_known_optimum_is_reached_and_equals_the_input(clifford_t_rules, text, optimum):
    r = run(text, clifford_t_rules)
    assert r.after[1] == len(r.circuit) <= optimum
    assert phase_equal(circuit_unitary(parse(text), 3), circuit_unitary(r.circuit, 3))
    assert r.check == "exact"


def test_random_circuits_stay_equal_to_their_input(clifford_t_rules):
    rng = np.random.default_rng(5)
    names = ["h", "cx", "t", "tdg", "x"]
    for _ in range(8):
        words = []
        for _ in range(20):
            name = names[rng.integers(len(names))]
            qs = rng.choice(4, size=2 if name == "cx" else 1, replace=False)
            words.append(name + "".join(str(q) for q in qs))
        text = " ".join(words)
        r = run(text, clifford_t_rules, n=4, budget=0.3)
        assert len(r.circuit) <= 20
        assert phase_equal(circuit_unitary(parse(text), 4), circuit_unitary(r.circuit, 4))


@pytest.mark.parametrize("cost, count", [
    ("cx", lambda c: sum(len(i.qargs) == 2 for i in c)),
    ("t", lambda c: sum(str(i.gate) in ("t", "tdg") for i in c)),
])
def test_costs_count_what_they_say(clifford_t_rules, cost, count):
    text = "t0 cx01 t0 cx01 tdg1 t1 h0 h0"
    r = run(text, clifford_t_rules, cost=cost)
    assert r.before[0] == count(parse(text)) and r.after[0] == count(r.circuit) <= r.before[0]


def test_rules_that_do_not_apply_leave_the_circuit_unchanged():
    rules = [[parse("x0 x0"), []], [parse("cx01 cx01"), []]]
    r = run("h0 t1 h0 tdg1 h2", rules)
    assert [str(i) for i in r.circuit] == [str(i) for i in parse("h0 t1 h0 tdg1 h2")]
    assert r.rewrites == 0 and r.before == r.after


def test_rules_match_under_any_qubit_mapping_and_only_convex_regions():
    rules = [[parse("cx01 cx01"), []]]
    # cx(2, 0) twice with a gate in between on another wire: they still cancel.
    assert len(run("cx20 h1 cx20", rules).circuit) == 1
    # A gate on the target wire between them blocks it.
    assert len(run("cx20 h0 cx20", rules).circuit) == 3
    # The pair cx(0,1) cx(0,1) separated by a path through another gate is not convex: cx01 cx12 ... is fine
    assert len(run("cx01 h1 cx01", rules).circuit) == 3


def test_disconnected_members_only_replace():
    # CX (X x I) CX = X x X: the connected side is matched, the disconnected side only written.
    rules = [[parse("cx01 x0 cx01"), parse("x0 x1")]]
    r = run("h2 cx21 x2 cx21", rules)
    assert len(r.circuit) == 3
    assert phase_equal(circuit_unitary(parse("h2 cx21 x2 cx21"), 3), circuit_unitary(r.circuit, 3))
    assert (r.patterns, r.disconnected) == (1, 1)
    assert run("x0 x1", rules).rewrites == 0


def test_ecc_members_with_other_permutations_are_not_mixed():
    # A class whose members differ by a relabelling: each permutation is its own rule group.
    gates = [Gate.from_name(n) for n in ["cx", "h"]]
    raw, _ = RawECCs.generate(Evaluator(2, seed=3), gates, 3)
    eccs = raw.simplify().filter_single()
    r = run("cx01 cx10 cx01 h0 h0", eccs, n=2)
    assert phase_equal(circuit_unitary(parse("cx01 cx10 cx01"), 2), circuit_unitary(r.circuit, 2))


def test_progress_callback_can_stop_the_run(clifford_t_rules):
    seen = []

    def progress(info):
        seen.append(info)
        return False

    r = run(TOFFOLI + " " + TOFFOLI, clifford_t_rules, budget=30, progress=progress)
    assert r.stop == "stopped" and r.seconds < 30


QASM = """OPENQASM 2.0;
include "qelib1.inc";
qreg a[2];
qreg b[1];
creg c[3];
h a[0]; // comment
cx a[0],b[0];
rz(pi/3) a[1];
u1(pi/4) b[0];
barrier a;
id a;
swap a[1], b[0];
"""


def test_qasm_reads_registers_and_maps_gates_up_to_phase():
    n, gates = _optimize.parse_qasm(QASM)
    assert n == 3
    assert [str(g) for g in gates] == ["h(0)", "cx(0, 2)", "rz(pi/3)(1)", "t(2)", "i(0)", "i(1)", "swap(1, 2)"]
    again = _optimize.parse_qasm(_optimize.qasm_text(gates, n))
    assert again[0] == n and [str(g) for g in again[1]] == [str(g) for g in gates]


def test_qasm_writes_gates_without_a_qelib1_name():
    gates = [Instr(Gate.from_name("t1/2"), [0]), Instr(Gate.from_name("cs"), [0, 1]),
             Instr(Gate.from_name("rz(-pi/5)"), [1])]
    n, back = _optimize.parse_qasm(_optimize.qasm_text(gates, 2))
    assert [str(g) for g in back] == [str(g) for g in gates]


def cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True, cwd=cwd,
                          timeout=120)


@pytest.fixture(scope="module")
def rule_file(tmp_path_factory, clifford_t_rules):
    path = tmp_path_factory.mktemp("rules") / "rules.json"
    clifford_t_rules.dump_quartz(str(path), swaps="cx")
    return path


@pytest.mark.parametrize("rules_kind", ["json", "postcard"])
def test_cli_writes_an_equal_smaller_circuit(tmp_path, rule_file, clifford_t_rules, rules_kind):
    rules = rule_file
    if rules_kind == "postcard":
        rules = tmp_path / "rules.bin"
        clifford_t_rules.dump_postcard(str(rules))
    circuit = tmp_path / "c.qasm"
    circuit.write_text(_optimize.qasm_text(parse(TOFFOLI + " h0 h0"), 3))
    out = tmp_path / "out.qasm"
    r = cli("optimize", str(circuit), "--rules", str(rules), "--budget", "1", "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert "cost (gates): 17 -> " in r.stdout
    n, gates = _optimize.parse_qasm(out.read_text())
    assert len(gates) <= 15
    assert phase_equal(circuit_unitary(parse(TOFFOLI), 3), circuit_unitary(gates, n))


@pytest.mark.parametrize("text, message", [
    ("OPENQASM 2.0;\nqreg q[1];\nh q[0]\n", "without a closing ';'"),
    ("qreg q[1];\n", "expected 'OPENQASM 2.0;' first"),
    ("OPENQASM 2.0;\nqreg q[3];\nccx q[0],q[1],q[2];\n", "line 3: gate 'ccx' on 3 qubits"),
    ("OPENQASM 2.0;\nqreg q[1];\nsx q[0];\n", "line 3: gate 'sx' has no registered equivalent"),
    ("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n", "unknown gate 'foo'"),
    ("OPENQASM 2.0;\nqreg q[1];\nh q[1];\n", "beyond the register"),
    ("OPENQASM 2.0;\nqreg q[1];\ncreg c[1];\nmeasure q[0] -> c[0];\n", "'measure' is not supported"),
])
def test_cli_bad_qasm_is_one_line(tmp_path, rule_file, text, message):
    circuit = tmp_path / "c.qasm"
    circuit.write_text(text)
    r = cli("optimize", str(circuit), "--rules", str(rule_file), "--out", str(tmp_path / "o.qasm"))
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and message in r.stderr, r.stderr
    assert not (tmp_path / "o.qasm").exists()


def test_cli_inputs_that_are_not_regular_files(tmp_path, rule_file):
    os.mkfifo(tmp_path / "fifo")  # no writer: opening it would wait for one
    circuit = tmp_path / "c.qasm"
    circuit.write_text("OPENQASM 2.0;\nqreg q[1];\nh q[0];\n")
    for path, rules in [(tmp_path / "fifo", rule_file), ("/dev/zero", rule_file), (circuit, tmp_path / "fifo"),
                        (circuit, "/dev/zero")]:
        r = subprocess.run([sys.executable, "-m", "tandrel", "optimize", str(path), "--rules", str(rules), "--out",
                            str(tmp_path / "o.qasm")], capture_output=True, text=True, timeout=60)
        assert r.returncode == 2 and r.stderr.count("\n") == 1 and "not a regular file" in r.stderr, r.stderr


@pytest.mark.parametrize("content", [b"not a rule set", b"[1, 2, 3]", b"\x00\x01\x02", b""])
def test_cli_non_rule_set_is_one_line(tmp_path, content):
    circuit = tmp_path / "c.qasm"
    circuit.write_text("OPENQASM 2.0;\nqreg q[1];\nh q[0];\n")
    rules = tmp_path / "rules"
    rules.write_bytes(content)
    r = cli("optimize", str(circuit), "--rules", str(rules), "--out", str(tmp_path / "o.qasm"))
    assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr
    assert not (tmp_path / "o.qasm").exists()


def test_ctrl_c_returns_the_best_so_far():
    code = (
        "import signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "import tandrel\n"
        "from tandrel import Evaluator, Gate, RawECCs\n"
        "from support.circuits import parse\n"
        "gates = [Gate.from_name(n) for n in ['h', 'cx', 't', 'tdg', 'x']]\n"
        "rules = RawECCs.generate(Evaluator(3, seed=7), gates, 4)[0].simplify().filter_single()\n"
        f"c = parse({(TOFFOLI + ' ') * 4!r} + 'h0 h0')\n"
        "print('ready', flush=True)\n"
        "r = tandrel.optimize(c, rules, budget=60)\n"
        "print(r.stop, len(c), len(r.circuit))\n"
    )
    tests_dir = Path(__file__).resolve().parent
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         cwd=str(tests_dir))
    try:
        while p.stdout.readline() not in ("ready\n", ""):  # the class search prints progress lines first
            pass
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    stop, before, after = out.split()
    assert stop == "interrupted" and int(after) < int(before), err


def test_prune_for_optimize_keeps_what_the_search_cannot_derive(clifford_t_rules):
    from tandrel.search_prune import prune_for_search

    result = prune_for_search(clifford_t_rules)
    kept = [[[str(i) for i in m] for m, _ in c.members()] for c in result.eccs.to_list()]
    full = {}
    for c in clifford_t_rules.to_list():
        for m, perm in c.members():
            full.setdefault(tuple(perm), set()).add(tuple(str(i) for i in m))
    assert 0 < len(kept) < len(clifford_t_rules) and result.dropped_members > 0
    for cls in kept:
        assert len(cls[0]) == min(len(m) for m in cls)  # the cheapest member leads
    # Every circuit of the full set is optimised by the kept rules, without raising the cost, as far as by
    # the full set (each class's cheapest member).
    for c in clifford_t_rules.to_list()[::7]:
        by_perm = {}
        for m, perm in c.members():
            by_perm.setdefault(tuple(perm), []).append(m)
        for members in by_perm.values():
            cheapest = min(len(m) for m in members)
            for m in members:
                r = tandrel.optimize(m, result.eccs, nqubits=3, bound=1.0, budget=0.5)
                assert len(r.circuit) == cheapest, [str(i) for i in m]


def test_cli_prune_mode_optimize(tmp_path, clifford_t_rules):
    classes = tmp_path / "c.bin"
    clifford_t_rules.dump_postcard(str(classes))
    out = tmp_path / "kept.json"
    r = cli("prune", "--mode", "optimize", "--classes", str(classes), "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert "(mode optimize)" in r.stderr and out.exists()
    v = cli("verify", "--exact", str(out))
    assert v.returncode == 0, v.stderr
    r = cli("prune", "--mode", "optimize", "--classes", str(classes), "--out", str(out), "--proofs",
            str(tmp_path / "p.txt"))
    assert r.returncode == 2 and r.stderr.count("\n") == 1


def test_cli_refuses_to_write_over_its_inputs(tmp_path, rule_file):
    circuit = tmp_path / "c.qasm"
    circuit.write_text("OPENQASM 2.0;\nqreg q[1];\nh q[0];\nh q[0];\n")
    before = rule_file.read_bytes()
    for out in [rule_file, circuit]:
        r = cli("optimize", str(circuit), "--rules", str(rule_file), "--out", str(out))
        assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr
    assert rule_file.read_bytes() == before and circuit.read_text().count("h q[0]") == 2
