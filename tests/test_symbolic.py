"""Symbolic rotation angles: the classes found for the Nam gate set and its relatives, checked against NumPy
unitaries at random angles; the two export layouts; exact verification of parametric files; the command line."""

import json
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tandrel
from tandrel import ECCs, Evaluator, Gate, Instr, RawECCs, exact_check
from support.unitary import instr_unitary

ANGLES = ["p0", "p1", "p0+p0", "p0+p1", "p1+p1"]


def rotation(family, t):
    """The rotation matrices by angle t, written out independently of the library."""
    c, s = np.cos(t / 2), np.sin(t / 2)
    return {
        "rz": np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)]),
        "rx": np.array([[c, -1j * s], [-1j * s, c]]),
        "ry": np.array([[c, -s], [s, c]]),
        "p": np.diag([1, np.exp(1j * t)]),
    }[family]


def gate_matrix(gate, values):
    """A gate's matrix at parameter values: a symbolic rotation from its display name, any other gate as stored."""
    text = str(gate)
    if "(p" not in text:
        return np.asarray(gate.matrix)
    family, angle = text[:-1].split("(")
    return rotation(family, sum(values[int(term[1:])] for term in angle.split("+")))


def unitary(instrs, perm, n, values):
    u = np.eye(1 << n, dtype=complex)
    for i in instrs:
        u = instr_unitary(gate_matrix(i.gate, values), list(i.qargs), n) @ u
    p = np.zeros((1 << n, 1 << n))
    for i in range(1 << n):
        p[sum(1 << perm[q] for q in range(n) if (i >> q) & 1), i] = 1
    return p @ u


def equal_up_to_phase(a, b):
    k = int(np.argmax(np.abs(a)))
    if abs(b.flat[k]) < 1e-9:
        return False
    phase = a.flat[k] / b.flat[k]
    return abs(abs(phase) - 1) < 1e-9 and np.allclose(a, phase * b, atol=1e-9)


def gate_set(names):
    gates = []
    for n in names:
        gates += [Gate.from_name(f"{n}({a})") for a in ANGLES] if n in ("rz", "rx", "ry", "p") else [Gate.from_name(n)]
    return gates


def classes(names, nqubits, size, **kw):
    raw, _ = RawECCs.generate(Evaluator(nqubits, seed=5), gate_set(names), size, **kw)
    return raw.simplify(multi_only=True)


def member_texts(ecc):
    return {" ".join(str(i) for i in instrs) for instrs, _ in ecc.members()}


def class_of(eccs, text):
    found = [e for e in eccs.to_list() if text in member_texts(e)]
    return member_texts(found[0]) if found else set()


def test_every_symbolic_gate_is_a_gate_of_its_own():
    exprs = [f"p{a}" for a in range(8)] + [f"p{a}+p{b}" for a in range(8) for b in range(a, 8)]
    gates = set()
    for family in ["rz", "rx", "ry", "p"]:
        for e in exprs:
            g = Gate.from_name(f"{family}({e})")
            assert str(g) == f"{family}({e})" and g.adjoint().adjoint() == g and g.angle is not None
            values = [0.3 * k + 0.1 for k in range(8)]
            assert np.allclose(g.matrix_at(values), gate_matrix(g, values))
            gates |= {g, g.adjoint()}
    assert len(gates) == 4 * len(exprs) * 2
    # only the canonical names: the sum in order, inputs below 8, an angle
    for name in ["rz(p1+p0)", "rz(p8)", "rz", "rz()", "rz(p0+p1+p1)", "rq(p0)", "rz(x)"]:
        assert Gate.from_name(name) is None


@pytest.fixture(scope="module")
def nam3():
    return classes(["h", "x", "cx", "rz"], 2, 3)


@pytest.fixture(scope="module")
def nam_rx3():
    return classes(["h", "x", "cx", "rz", "rx"], 2, 3)


def test_the_classes_a_user_looks_for(nam3, nam_rx3):
    assert {"rz(p0+p1)(0)", "rz(p0)(0) rz(p1)(0)", "rz(p1)(0) rz(p0)(0)"} <= class_of(nam3, "rz(p0+p1)(0)")
    # rz on the control of cx commutes with it
    assert "rz(p0)(0) cx(0, 1)" in class_of(nam3, "cx(0, 1) rz(p0)(0)")
    # x rz(b) x is rz(-b): the set says it as rz(a) x rz(b) = rz(2a) x rz(a+b)
    assert "rz(p0+p0)(0) x(0) rz(p0+p1)(0)" in class_of(nam3, "rz(p0)(0) x(0) rz(p1)(0)")
    # with rx in the set: h rz h is rx, and x commutes with rx
    assert {"rx(p0)(0)", "h(0) rz(p0)(0) h(0)", "x(0) rx(p0)(0) x(0)"} <= class_of(nam_rx3, "rx(p0)(0)")
    # no angle is ever negated or reused: x rz(p0) x has no partner the set can express at this size
    assert class_of(nam3, "x(0) rz(p0)(0) x(0)") == set()


@pytest.mark.parametrize("names", [["h", "x", "cx", "rz"], ["h", "x", "cx", "rz", "rx"], ["h", "cx", "ry", "p", "t"]])
def test_every_class_holds_at_random_angles(names):
    eccs = classes(names, 2, 3)
    rng = np.random.default_rng(7)
    for _ in range(3):
        values = rng.uniform(0, 4 * np.pi, 2)
        for ecc in eccs.to_list():
            members = ecc.members()
            first = unitary(*members[0], 2, values)
            for instrs, perm in members[1:]:
                assert equal_up_to_phase(first, unitary(instrs, perm, 2, values)), str(ecc)
    assert eccs.check() == []


def test_no_false_merge_of_distinct_unitaries(nam3):
    # members of different classes differ (up to relabelling) at a random angle: the key sees the parameters
    rng = np.random.default_rng(3)
    values = rng.uniform(0, 4 * np.pi, 2)
    seen = {}
    for ecc in nam3.to_list():
        instrs, perm = ecc.members()[0]
        u = unitary(instrs, perm, 2, values)
        for other in seen.values():
            assert not any(equal_up_to_phase(q @ u @ r, other) for q in swaps2() for r in swaps2())
        seen[str(ecc)] = u


def swaps2():
    return [np.eye(4), np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])]


def angle_uses(instrs):
    return [str(i.gate).split("(", 1)[1][:-1] for i in instrs if "(p" in str(i.gate)]


def test_the_parameter_rule():
    default = classes(["h", "cx", "rz"], 2, 3)
    for ecc in default.to_list():
        for instrs, _ in ecc.members():
            uses = angle_uses(instrs)
            assert len(uses) == len(set(uses))  # every angle feeds one rotation
            alone = {u for u in uses if "+" not in u}
            in_sums = {p for u in uses if "+" in u for p in u.split("+")}
            assert not alone & in_sums
            assert len([u for u in uses if "+" in u]) <= 2
    reuse = classes(["h", "cx", "rz"], 2, 3, reuse_params=True)
    assert "rz(p0)(0) rz(p0)(0)" in class_of(reuse, "rz(p0+p0)(0)")


def test_quartz_layout(nam3, tmp_path):
    path = tmp_path / "nam.json"
    nam3.dump_quartz(str(path), swaps="cx", params=[0.75, 1.5])
    doc = json.loads(path.read_text())
    assert doc[0] == [
        [5, "", "", ["add", ["P2"], ["P0", "P0"]], ["add", ["P3"], ["P0", "P1"]], ["add", ["P4"], ["P1", "P1"]]],
        [2, "3/4", "3/2"],
    ]
    circuits = [c for cls in doc[1].values() for c in cls]
    assert all(len(c[0]) == 2 and c[0][1] == len(c[1]) for c in circuits)
    merge = next(cls for cls in doc[1].values() if [[1, 1], [["rz", ["Q0"], ["Q0", "P3"]]]] in cls)
    assert [[1, 2], [["rz", ["Q0"], ["Q0", "P0"]], ["rz", ["Q0"], ["Q0", "P1"]]]] in merge
    # the default table: the inputs the classes read
    nam3.dump_quartz(str(path), swaps="cx")
    assert json.loads(path.read_text())[0][1][0] == 2
    with pytest.raises(ValueError, match="Failed to export"):
        nam3.dump_quartz(str(path), swaps="cx", params=[0.5])


def test_tket_layout(nam3, tmp_path):
    path = tmp_path / "nam_tket.json"
    nam3.dump_tket(str(path), swaps="cx")
    doc = json.loads(path.read_text())
    assert doc[0] == []
    adds = 0
    for cls in doc[1].values():
        order, counts = [], []  # the class's inputs in order of first use; per circuit (used, sums, gates)
        for header, gates in cls:
            defined, used = [], set()
            for gate in gates:
                operands = gate[2] if gate[0] == "add" else gate[2][len(gate[1]):]
                for p in operands:
                    if p in defined:
                        assert gate[0] != "add"  # a sum is one add of two inputs, used after it
                        continue
                    if p not in order:
                        assert p == f"P{len(order)}", "inputs are numbered in order of first use"
                        order.append(p)
                    used.add(p)
                if gate[0] == "add":
                    defined.append(gate[1][0])
            adds += len(defined)
            counts.append((header, len(used), defined, len([x for x in gates if x[0] != "add"])))
        for header, used, defined, quantum in counts:
            assert all(int(d[1:]) >= len(order) for d in defined)
            assert header[1:4] == [used, len(order) + len(defined), quantum]
    assert adds > 0


def tket_rz_rz():
    """The circuit rz(a) rz(b) on one qubit with two rotation inputs, as TKET builds it."""
    from hugr import tys
    from hugr.build.dfg import Dfg
    from hugr.envelope import EnvelopeConfig
    from hugr.package import Package
    import tket.extensions as ext
    from tket._tket.state import CompilationState

    rot = ext.rotation().get_type("rotation").instantiate([])
    rz = ext.quantum().get_op("Rz").instantiate([], tys.FunctionType([tys.Qubit, rot], [tys.Qubit]))
    build = Dfg(tys.Qubit, rot, rot)
    q, a, b = build.inputs()
    first = build.add_op(rz, q, a)
    build.set_outputs(build.add_op(rz, first[0], b)[0])
    package = Package(modules=[build.hugr], extensions=[ext.rotation(), ext.quantum()])
    return CompilationState.from_str(package.to_str(EnvelopeConfig.TEXT))


def test_tket_loads_the_file_and_merges_rotations(nam3, tmp_path):
    tket_rewrite = pytest.importorskip("tket._rewrite")
    path = tmp_path / "nam_tket.json"
    nam3.dump_tket(str(path), swaps="cx")
    rewriter = tket_rewrite.ECCRewriter.compile_eccs(str(path))
    replacements = [r.replacement().to_str() for r in rewriter.get_rewrites(tket_rz_rz())]
    merged = [t for t in replacements if t.count("(tket.quantum.Rz [") == 1 and t.count("(tket.rotation.radd [") == 1]
    assert merged


def test_binary_and_object_forms_carry_symbolic_gates(nam3, tmp_path):
    path = tmp_path / "nam.bin"
    nam3.dump_postcard(str(path))
    assert ECCs.from_postcard(str(path)) == nam3
    # a fresh process reads it: the symbolic gates are made from their names
    code = (f"import tandrel; e = tandrel.ECCs.from_postcard({str(path)!r}); "
            "print(sum(len(x.members()) for x in e.to_list()))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.split()[-1]) == sum(len(x.members()) for x in nam3.to_list())
    identities = nam3.to_identity_circuits()
    assert any("rz" in str(i) for i, _, _ in identities)
    for identity, _, _ in identities:
        back = tandrel.IdentityCirc.from_python(identity.pythonize())
        assert back.hash_value() == identity.hash_value() and str(back.inner) == str(identity.inner)
        assert identity.check()


def test_the_prover_refuses_symbolic_angles(nam3):
    with pytest.raises(ValueError, match="fixed-angle gate sets only; rz"):
        tandrel.IdentityProver.build_from_eccs(nam3)


def write_nam(tmp_path, classes_):
    """A hand-written Nam file in Quartz's layout: two inputs, sums P2 = p0+p0, P3 = p0+p1, P4 = p1+p1 and
    P5 = p1+p0."""
    table = [[6, "", "", ["add", ["P2"], ["P0", "P0"]], ["add", ["P3"], ["P0", "P1"]],
              ["add", ["P4"], ["P1", "P1"]], ["add", ["P5"], ["P1", "P0"]]], [2, "1/2", "3/4"]]
    doc = [table, {f"{k}_0": [[[2, len(c)], c] for c in cls] for k, cls in enumerate(classes_)}]
    path = tmp_path / "hand.json"
    path.write_text(json.dumps(doc))
    return path


def rz(q, p):
    return ["rz", [f"Q{q}"], [f"Q{q}", f"P{p}"]]


def g(name, *qs):
    return [name, [f"Q{q}" for q in qs], [f"Q{q}" for q in qs]]


HAND_CLASSES = [
    [[rz(0, 3)], [rz(0, 0), rz(0, 1)], [rz(0, 1), rz(0, 0)]],
    [[rz(0, 5)], [rz(0, 3)], [rz(0, 1), rz(0, 0)]],
    [[rz(0, 0), g("cx", 0, 1)], [g("cx", 0, 1), rz(0, 0)]],
    [[rz(0, 0), g("x", 0), rz(0, 1)], [rz(0, 2), g("x", 0), rz(0, 3)]],
    [[g("h", 0), rz(0, 4), g("h", 0), g("x", 0)], [g("x", 0), g("h", 0), rz(0, 4), g("h", 0)]],
]

NEAR_MISSES = [
    ("swapped parameter",
     [[rz(0, 0), g("x", 0), rz(0, 1)], [rz(0, 2), g("x", 0), rz(0, 3)], [rz(0, 1), g("x", 0), rz(0, 0)]]),
    ("rz(p0+p1) for rz(p0)", [[rz(0, 0), g("cx", 0, 1)], [g("cx", 0, 1), rz(0, 3)]]),
    ("a missing x", [[rz(0, 0), g("x", 0), rz(0, 1)], [rz(0, 2), rz(0, 3)]]),
    ("rz on the target of cx", [[rz(1, 0), g("cx", 0, 1)], [g("cx", 0, 1), rz(1, 0)]]),
]


def test_exact_check_of_a_hand_written_nam_file(tmp_path):
    reports = list(exact_check.verify_file(write_nam(tmp_path, HAND_CLASSES)))
    assert [r.method for r in reports] == ["exact"] * len(HAND_CLASSES) and all(r.passed for r in reports)


@pytest.mark.parametrize("what, cls", NEAR_MISSES, ids=[n for n, _ in NEAR_MISSES])
def test_exact_and_float_checks_reject_near_misses(tmp_path, what, cls):
    from tandrel import quartz_check as qc

    path = write_nam(tmp_path, HAND_CLASSES + [cls])
    reports = list(exact_check.verify_file(path))
    assert all(r.passed for r in reports[:-1])
    assert reports[-1].method == "exact" and reports[-1].differing == (len(cls) - 1,)
    (key, circuits), = [c for c in qc.read_classes(path) if c[0] == reports[-1].key]
    assert qc.verify_class(key, circuits, {}) is not None


def run(*args):
    return subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True)


def test_generate_and_verify_nam_files(tmp_path):
    quartz, tket = tmp_path / "nam_q.json", tmp_path / "nam_t.json"
    r = run("generate", "--gates", "h,x,cx,rz", "--qubits", "3", "--size", "4", "--out", str(quartz), "--seed", "1",
            "--verify", "exact")
    assert r.returncode == 0, r.stderr
    assert "rz(p0+p1)" in r.stderr
    r = run("generate", "--gates", "h,x,cx,rz", "--size", "4", "--format", "tket", "--out", str(tket))
    assert r.returncode == 0, r.stderr
    for path in (quartz, tket):
        for extra in ([], ["--exact"]):
            v = run("verify", *extra, str(path))
            assert v.returncode == 0 and "all equal" in v.stdout, v.stdout + v.stderr
    assert json.loads(quartz.read_text())[0][0][0] == 5


@pytest.mark.parametrize(
    "args, message",
    [
        (["generate", "--gates", "h,rq"], "unknown gate 'rq'"),
        (["generate", "--gates", "h,rz", "--params", "0"], "--params 0"),
        (["generate", "--gates", "h,rz", "--params", "100"], "--params must be between 1 and 8"),
        (["prune", "--gates", "h,cx,rz", "--size", "2"], "prune works on fixed-angle gate sets only"),
        (["generate", "--gates", "h,rz", "--workers", "1"], "fixed-angle gate sets only"),
    ],
)
def test_bad_input_is_one_line(tmp_path, args, message):
    r = subprocess.run([sys.executable, "-m", "tandrel", *args, "--out", str(tmp_path / "o.json")],
                       capture_output=True, text=True)
    assert r.returncode == 2 and message in r.stderr and r.stderr.count("\n") == 1, r.stderr


ALPHABET = [("h", (0,)), ("x", (1,)), ("cx", (0, 1)), ("cx", (1, 0)), ("t", (0,)), ("rz(p0)", (0,)), ("rz(p1)", (1,)),
            ("rz(p0+p1)", (0,)), ("rx(p0)", (1,)), ("ry(p0+p0)", (0,)), ("p(p1)", (0,)), ("rz(p1)", (0,))]


@settings(max_examples=120, deadline=None)
@given(st.lists(st.sampled_from(ALPHABET), max_size=4), st.lists(st.sampled_from(ALPHABET), max_size=4),
       st.booleans())
def test_exact_decision_agrees_with_numpy_at_random_angles(a, b, swap_ends):
    # b as a rearrangement of a is often equal (commuting gates); otherwise it mostly differs
    if swap_ends and len(a) >= 2:
        b = [a[-1]] + a[1:-1] + [a[0]]
    from tandrel import _exact

    circuits = [[(Gate.from_name(n), q) for n, q in c] for c in (a, b)]
    verdict = _exact.check_class(circuits, 2)["verdict"]
    rng = np.random.default_rng(11)
    same = True
    for _ in range(2):
        values = rng.uniform(0, 4 * np.pi, 2)
        u, v = (unitary([Instr(g, list(q)) for g, q in c], (0, 1), 2, values) for c in circuits)
        same = same and equal_up_to_phase(u, v)
    assert verdict == ("equal" if same else "differ")


def test_cluster_search_refuses_symbolic_angles():
    from tandrel import cluster

    with pytest.raises(ValueError, match="fixed-angle gate sets only"):
        cluster.generate(None, 2, gate_set(["h", "rz"]), 2)


def test_prune_refuses_a_class_file_with_symbolic_angles(nam3, tmp_path):
    path = tmp_path / "nam.bin"
    nam3.dump_postcard(str(path))
    r = run("prune", "--classes", str(path), "--out", str(tmp_path / "o.json"))
    assert r.returncode == 2 and "prune works on fixed-angle gate sets only" in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1


def test_naive_search_keeps_to_the_rule_too(tmp_path):
    out = tmp_path / "naive.json"
    r = run("generate", "--gates", "h,cx,rz", "--qubits", "2", "--size", "3", "--naive", "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert run("verify", "--exact", str(out)).returncode == 0
    for cls in json.loads(out.read_text())[1].values():
        for _, gates in cls:
            params = [g[2][-1] for g in gates if len(g[2]) > len(g[1])]
            assert len(params) == len(set(params))

