"""Pruned rule sets: the members whose identities the prover assumed, kept; the rest dropped; on the command line."""

import json
import subprocess
import sys

import numpy as np
import pytest

import tandrel
from tandrel import ECCs, Gate, IdentityProver, Instr
from tandrel.prune import identity_class, member_identities, prune, transformations


def classes(gates, n, size, seed=1):
    raw, _ = tandrel.RawECCs.generate(tandrel.Evaluator(n, seed=seed), [Gate.from_name(g) for g in gates], size)
    return raw.simplify().filter_single()


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True, cwd=cwd)


@pytest.fixture(scope="module")
def pruned():
    eccs = classes(["h", "t", "cx"], 2, 4)
    prover = IdentityProver.build_from_eccs(eccs)
    return eccs, prover, prune(eccs, prover)


def test_pruned_rules_are_the_assumptions(pruned):
    eccs, prover, result = pruned
    assumed = prover.get_assumed()
    # every class keeps its first member; the kept members' identities are the assumptions, each once
    kept = [i for e in result.eccs.to_list() for i in member_identities(e)]
    assert sorted(kept, key=str) == sorted(assumed, key=str) and len(set(kept)) == len(kept)
    originals = {(str(e.members()[0])) for e in eccs.to_list()}
    assert all(str(e.members()[0]) in originals for e in result.eccs.to_list()[: len(result.eccs) - len(result.extra)])
    # every member is kept or dropped, never both
    total = sum(len(e.members()) - 1 for e in eccs.to_list())
    kept_members = sum(len(e.members()) - 1 for e in result.eccs.to_list()) - len(result.extra)
    assert kept_members + len(result.dropped) == total
    assert result.eccs.check() == [] and result.assumptions == len(assumed)
    assert transformations(result.eccs, "cx") < transformations(eccs, "cx")


def test_dropped_members_are_derived(pruned):
    _, prover, result = pruned
    assumed = set(prover.get_assumed())
    for d in result.dropped:
        if d.identity.inner.instrs:
            assert d.identity in assumed or prover.prove_identity(d.identity, 3, 10**6) is None


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_an_identity_becomes_a_class_whose_rule_it_is(seed):
    rng = np.random.default_rng(seed)
    eccs = classes(["h", "x", "cx"], 3, 3, seed=seed)
    ids = [i for e in eccs.to_list() for i in member_identities(e) if i.inner.instrs]
    for identity in [ids[k] for k in rng.choice(len(ids), size=5, replace=False)]:
        members = identity_class(identity)
        nq = len(members[1][1])
        cls = ECCs.from_members([members], nq)
        assert cls.check() == [] and member_identities(cls.to_list()[0]) == [identity]
        assert len(members[0][0]) <= len(members[1][0])


def test_from_members_and_members_round_trip():
    h, cx = Gate.from_name("h"), Gate.from_name("cx")
    members = [([Instr(cx, [0, 1])], (0, 1)), ([Instr(h, [0]), Instr(h, [0]), Instr(cx, [0, 1])], (0, 1))]
    e = ECCs.from_members([members], 2)
    shown = [(list(map(str, i)), p) for i, p in members]  # Instr compares by identity, so by text here
    assert [(list(map(str, i)), p) for i, p in e.to_list()[0].members()] == shown
    for bad, error in [
        ([[]], ValueError),
        ([[([Instr(h, [2])], (0, 1))]], ValueError),
        ([[([], (0, 1, 2))]], ValueError),
        ([[(["h"], (0, 1))]], TypeError),
        ("h", TypeError),
        ([[([],)]], TypeError),
    ]:
        with pytest.raises(error):
            ECCs.from_members(bad, 2)


def count_file(path):
    doc = json.loads(path.read_text())
    return len(doc[1]), sum(len(v) for v in doc[1].values())


def summary_number(stderr, label):
    line = next(x for x in stderr.splitlines() if x.startswith(label))
    return line


def test_prune_command(tmp_path):
    out, prover, cls = tmp_path / "rules.json", tmp_path / "p.bin", tmp_path / "c.bin"
    r = run("prune", "--gates", "h,x,cx", "--qubits", "3", "--size", "3", "--seed", "4", "--out", str(out),
            "--prover", str(prover), "--classes-out", str(cls))
    assert r.returncode == 0, r.stderr
    classes_written, circuits = count_file(out)
    assert f"written: {classes_written} classes, {circuits} circuits to {out}" in r.stderr
    before, after = (int(w) for w in summary_number(r.stderr, "transformations:").split()[1:4:2])
    assert after == 2 * (circuits - classes_written) and after < before
    v = run("verify", "--exact", str(out))
    assert v.returncode == 0 and "all equal" in v.stdout
    # the saved classes and prover load; pruning the saved classes again gives the same file
    loaded = IdentityProver.from_postcard(prover)
    assert len(loaded.get_assumed()) > 0 and len(ECCs.from_postcard(cls)) > 0
    again = tmp_path / "again.json"
    r2 = run("prune", "--classes", str(cls), "--out", str(again))
    assert r2.returncode == 0, r2.stderr
    assert again.read_bytes() == out.read_bytes()


def test_generate_saves_the_classes(tmp_path):
    r = run("generate", "--gates", "h,cx", "--qubits", "2", "--size", "3", "--seed", "2", "--out",
            str(tmp_path / "e.json"), "--classes-out", str(tmp_path / "c.bin"))
    assert r.returncode == 0 and "classes saved to" in r.stderr
    eccs = ECCs.from_postcard(tmp_path / "c.bin")
    assert eccs.export_counts("cx") == count_file(tmp_path / "e.json")


def test_prune_bad_class_files(tmp_path):
    eccs = classes(["h", "cx"], 2, 3)
    eccs.dump_postcard(tmp_path / "c.bin")
    IdentityProver.build_from_eccs(eccs).dump_postcard(tmp_path / "p.bin")
    data = (tmp_path / "c.bin").read_bytes()
    (tmp_path / "short.bin").write_bytes(data[: len(data) // 2])
    # a class file of a gate that a new process has not registered
    # (a matrix no other test registers: a gate with the same matrix would keep its own name)
    odd = Gate("oddgate", [], np.array([[0, np.exp(0.7j)], [np.exp(0.7j), 0]]))
    ECCs.from_members([[([Instr(odd, [0]), Instr(odd, [0])], (0, 1)), ([], (0, 1))]], 2).dump_postcard(
        tmp_path / "odd.bin")
    for name, message in [("p.bin", "--classes"), ("short.bin", "Hit the end of buffer"),
                          ("odd.bin", "Failed to deserialize Gate16 from oddgate"), ("missing.bin", "--classes")]:
        r = run("prune", "--classes", str(tmp_path / name), "--out", str(tmp_path / "out.json"))
        assert r.returncode == 2 and message in r.stderr and "Traceback" not in r.stderr, (name, r.stderr)
        assert len(r.stderr.strip().splitlines()) == 1 and not (tmp_path / "out.json").exists()


def test_prune_is_quiet_when_redirected(tmp_path):
    # Standard output and standard error are files here: no progress lines, no bars.
    r = subprocess.run([sys.executable, "-m", "tandrel", "prune", "--gates", "h,t,cx", "--qubits", "3", "--size", "4",
                        "--seed", "1", "--out", str(tmp_path / "rules.json")], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) <= 2 and b"\r" not in r.stderr
    assert len(r.stderr.splitlines()) <= 10


@pytest.fixture(scope="module")
def class_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("classes") / "c.bin"
    classes(["h", "x", "cx"], 3, 3).dump_postcard(path)
    return path


def test_prover_stops_at_the_memory_bound(tmp_path, class_file):
    outputs = [tmp_path / name for name in ("rules.json", "c.bin", "p.bin")]
    r = run("prune", "--classes", str(class_file), "--max-memory", "1M", "--out", str(outputs[0]),
            "--classes-out", str(outputs[1]), "--prover", str(outputs[2]))
    assert r.returncode == 2 and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "the prover reached the --max-memory bound of 1 MB" in r.stderr and "nothing written" in r.stderr
    assert not any(p.exists() for p in outputs)


def test_prune_refuses_a_growth_no_identity_can_use(tmp_path, class_file):
    # The shortest candidate identity of these classes has 2 instructions (g g for a self-inverse g).
    r = run("prune", "--classes", str(class_file), "--additional-size", "18", "--out", str(tmp_path / "r.json"))
    assert r.returncode == 2 and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "--additional-size 18 is more than any identity of these classes can use" in r.stderr
    assert "at most 17 is useful" in r.stderr and not (tmp_path / "r.json").exists()


@pytest.mark.parametrize("gates, qubits, size, swaps", [
    ("h,t,cx", 2, 3, "cx"), ("h,t,cx", 2, 4, "gate"), ("h,t,cx", 3, 3, "cx"), ("h,t,cx", 3, 4, "gate"),
    ("h,x,cx", 3, 3, "cx"),
])
def test_pruned_file_and_its_proofs_verify(tmp_path, gates, qubits, size, swaps):
    out, proofs = tmp_path / "rules.json", tmp_path / "proofs.txt"
    r = run("prune", "--gates", gates, "--qubits", str(qubits), "--size", str(size), "--seed", "7", "--swaps", swaps,
            "--out", str(out), "--proofs", str(proofs))
    assert r.returncode == 0, r.stderr
    dropped = int(summary_number(r.stderr, "classes:").split("dropped members: ")[1].split(",")[0])
    assert proofs.read_text().count("# class ") == dropped > 0
    v = run("verify", "--exact", str(out), "--proofs", str(proofs))
    assert v.returncode == 0, v.stdout + v.stderr
    assert f"verified {dropped} proofs" in v.stdout and "all hold" in v.stdout


def test_verify_finds_a_missing_rule_and_a_false_entry(tmp_path):
    out, proofs = tmp_path / "rules.json", tmp_path / "proofs.txt"
    assert run("prune", "--gates", "h,t,cx", "--qubits", "2", "--size", "4", "--seed", "7", "--out", str(out),
               "--proofs", str(proofs)).returncode == 0
    text = proofs.read_text()
    # a rule taken out of the pruned file: the proofs that assume it fail, named
    doc = json.loads(out.read_text())
    assumed = [line for line in text.splitlines() if line.endswith("<- ASSUME")]
    target = next(k for k in sorted(doc[1]) if any("t(0)" in line for line in assumed) and
                  any(g[0] == "t" for c in doc[1][k] for g in c[1]))
    del doc[1][target]
    (tmp_path / "fewer.json").write_text(json.dumps(doc))
    v = run("verify", str(tmp_path / "fewer.json"), "--proofs", str(proofs))
    assert v.returncode == 1 and "is assumed but is not a rule of the pruned file" in v.stdout
    # an entry that is not an identity: its proof is named
    header, first = next((text.splitlines()[i - 1], line) for i, line in enumerate(text.splitlines())
                         if line.startswith("0: ") and "t(0)" in line)
    (tmp_path / "false.txt").write_text(text.replace(first, first.replace("t(0)", "h(0)", 1), 1))
    v = run("verify", str(out), "--proofs", str(tmp_path / "false.txt"))
    cls = header.removeprefix("# ")
    assert v.returncode == 1 and f"proof of {cls}: entry 0 is not an identity" in v.stdout


@pytest.mark.parametrize("content, message", [
    ("0: Identity { h(0) h(0) (0) } <- ASSUME\n", "expected a block header"),
    ("# class 1, member 1\n0: Identity { nosuch(0) (0) } <- ASSUME\n", "unknown gate 'nosuch'"),
    ("# class 1, member 1\n1: Identity { h(0) h(0) (0) } <- ASSUME\n", "out of order"),
    ("# class 1, member 1\n0: Identity { h(0) h(0) } <- ASSUME\n", "cannot read the identity"),
    ("# class 1, member 1\n", "has no entries"),
])
def test_verify_bad_proof_files(tmp_path, content, message):
    out = tmp_path / "rules.json"
    out.write_text('[[[0],[0]],{"0_0":[[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]],[[1,0],[]]]}]')
    (tmp_path / "p.txt").write_text(content)
    v = run("verify", str(out), "--proofs", str(tmp_path / "p.txt"))
    assert v.returncode == 2 and message in v.stderr and len(v.stderr.strip().splitlines()) == 1
