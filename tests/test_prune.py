"""Pruned rule sets: the members whose identities the prover assumed, kept; the rest dropped; on the command line."""

import json
import os
import re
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
                          ("odd.bin", "gate 'oddgate' is not registered in this process"), ("missing.bin", "--classes")]:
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


@pytest.mark.parametrize("gates, qubits, size, swaps, seed", [
    ("h,t,cx", 2, 3, "cx", 7), ("h,t,cx", 2, 4, "gate", 7), ("h,t,cx", 3, 3, "cx", 7), ("h,t,cx", 3, 4, "gate", 7),
    ("h,x,cx", 3, 3, "cx", 7), ("h,t,cx", 3, 5, "cx", 1), ("h,x,cx", 3, 4, "cx", 1),
])
def test_pruned_file_and_its_proofs_verify(tmp_path, gates, qubits, size, swaps, seed):
    # Every step of every proof holds, and every rule of the full classes (the class file, and the ECC-set file
    # of the same search) is a rule of the pruned file or proved; only the prover's assumptions are kept.
    out, proofs, full = tmp_path / "rules.json", tmp_path / "proofs.txt", tmp_path / "full.bin"
    search = ["--gates", gates, "--qubits", str(qubits), "--size", str(size), "--seed", str(seed)]
    r = run("prune", *search, "--swaps", swaps, "--out", str(out), "--proofs", str(proofs), "--classes-out", str(full))
    assert r.returncode == 0, r.stderr
    assert "for want of a proof" not in r.stderr
    # standard output is not a terminal: no line per proof; nor is standard error: no bar of the proofs
    assert not re.search(r"^Exploring [0-9a-f]+ ", r.stdout, re.M) and not re.search(r"(^|\r)proofs:", r.stderr, re.M)
    summary = summary_number(r.stderr, "classes of the search:")
    dropped = int(summary.split("dropped members: ")[1].split(",")[0])
    candidates = int(summary.split("candidate identities: ")[1].split(",")[0])
    assert proofs.read_text().count("# class ") == dropped > 0
    eccs = ECCs.from_postcard(full)
    kept = sum(len(e.members()) - 1 for e in eccs.to_list()) - dropped
    assert kept <= int(summary.split("assumptions: ")[1].split(",")[0]) and kept + dropped >= candidates
    assert run("generate", *search, "--swaps", swaps, "--out", str(tmp_path / "full.json")).returncode == 0
    for given in [full, tmp_path / "full.json"]:
        v = run("verify", "--exact", str(out), "--proofs", str(proofs), "--full", str(given))
        assert v.returncode == 0, v.stdout + v.stderr
        assert f"verified {dropped} proofs" in v.stdout and "all hold, every rule of" in v.stdout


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
    # an entry that is not an identity follows from nothing: its proof is named
    header, first = next((text.splitlines()[i - 1], line) for i, line in enumerate(text.splitlines())
                         if line.startswith("0: ") and "t(0)" in line and not line.endswith("ASSUME"))
    (tmp_path / "false.txt").write_text(text.replace(first, first.replace("t(0)", "h(0)", 1), 1))
    v = run("verify", str(out), "--proofs", str(tmp_path / "false.txt"))
    cls = header.removeprefix("# ")
    assert v.returncode == 1 and f"proof of {cls}: entry 0 does not follow from entries" in v.stdout


HH_FILE = '[[[0],[0]],{"0_0":[[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]],[[1,0],[]]]}]'


def test_forged_proofs_fail(tmp_path):
    # Every entry a true identity, but t^8 is no rewrite of h h with h h.
    rules = tmp_path / "hh.json"
    rules.write_text(HH_FILE)
    (tmp_path / "t8.txt").write_text("# class 0, member 1\n0: Identity { t(0) t(0) t(0) t(0) t(0) t(0) t(0) t(0) (0) } "
                                     "<- 1, 1\n1: Identity { h(0) h(0) (0) } <- ASSUME\n")
    v = run("verify", str(rules), "--proofs", str(tmp_path / "t8.txt"))
    assert v.returncode == 1 and "proof of class 0, member 1: entry 0 does not follow from entries 1 and 1" in v.stdout
    # Blocks that prove nothing the full classes need, and no blocks at all: the dropped rules are named.
    out, proofs, full = tmp_path / "rules.json", tmp_path / "proofs.txt", tmp_path / "full.bin"
    assert run("prune", "--gates", "h,t,cx", "--qubits", "2", "--size", "4", "--seed", "7", "--out", str(out),
               "--proofs", str(proofs), "--classes-out", str(full)).returncode == 0
    blocks = proofs.read_text().split("\n\n")
    forged = "\n".join(b.splitlines()[0] + "\n0: Identity { h(0) h(0) (0) } <- ASSUME\n" for b in blocks)
    (tmp_path / "forged.txt").write_text(forged)
    (tmp_path / "empty.txt").write_text("")
    # (a dropped member whose rule the pruned file gives anyway, by two of its circuits, is covered all the same)
    named = []
    for name in ["forged.txt", "empty.txt"]:
        v = run("verify", str(out), "--proofs", str(tmp_path / name), "--full", str(full))
        assert v.returncode == 1, v.stdout + v.stderr
        named.append([line for line in v.stdout.splitlines() if "is neither given by a class of" in line])
    assert named[0] == named[1] and len(named[0]) > len(blocks) // 2 and named[0][0].startswith("class ")
    assert run("verify", str(out), "--proofs", str(proofs), "--full", str(full)).returncode == 0


def test_proofs_and_failing_classes_give_no_internal_text(tmp_path):
    # A class whose circuits differ fails the run; nothing but the verdicts is printed on the way.
    bad = tmp_path / "bad.json"
    bad.write_text(HH_FILE.replace('"h",["Q0"],["Q0"]]]', '"t",["Q0"],["Q0"]]]'))
    (tmp_path / "p.txt").write_text("# class 0, member 1\n0: Identity { h(0) t(0) (0) } <- ASSUME\n")
    v = run("verify", str(bad), "--proofs", str(tmp_path / "p.txt"))
    assert v.returncode == 1 and "panicked" not in v.stdout + v.stderr and "1 failing" in v.stdout


@pytest.mark.parametrize("content, message", [
    ("0: Identity { h(0) h(0) (0) } <- ASSUME\n", "expected a block header"),
    ("# class 1, member 1\n0: Identity { nosuch(0) (0) } <- ASSUME\n", "unknown gate 'nosuch'"),
    ("# class 1, member 1\n1: Identity { h(0) h(0) (0) } <- ASSUME\n", "out of order"),
    ("# class 1, member 1\n0: Identity { h(0) h(0) } <- ASSUME\n", "cannot read the identity"),
    ("# class 1, member 1\n", "has no entries"),
    ("# class 1, member 1\n0: Identity { h(0) (0 1 2 3 4 5 6 7 8 9) } <- ASSUME\n", "more than 8 qubits"),
    ("# class 1, member 1\n0: Identity { h(0) (0) } <- " + "7" * 5000 + ", 1\n", "5000 digits"),
    ("/dev/zero", "not a regular file"),
    ("fifo", "not a regular file"),
])
def test_verify_bad_proof_files(tmp_path, content, message):
    out = tmp_path / "rules.json"
    out.write_text(HH_FILE)
    proofs = tmp_path / "p.txt"
    if content == "fifo":
        os.mkfifo(proofs)  # no writer: reading must not wait for one
    elif content.startswith("/"):
        proofs = content
    else:
        proofs.write_text(content)
    v = run("verify", str(out), "--proofs", str(proofs))
    assert v.returncode == 2 and message in v.stderr and len(v.stderr.strip().splitlines()) == 1
    assert "panicked" not in v.stdout + v.stderr


def test_proofs_bar_on_a_terminal(tmp_path):
    # Standard error a terminal (of 100 columns): a bar of the proofs, done of total.
    import fcntl
    import pty
    import struct
    import termios

    main, side = pty.openpty()
    fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
    p = subprocess.Popen([sys.executable, "-m", "tandrel", "prune", "--gates", "h,t,cx", "--qubits", "2", "--size",
                          "4", "--seed", "1", "--out", str(tmp_path / "r.json"), "--proofs", str(tmp_path / "p.txt")],
                         stderr=side, stdout=subprocess.DEVNULL)
    os.close(side)
    out = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        out += chunk
    os.close(main)
    assert p.wait() == 0
    dropped = (tmp_path / "p.txt").read_text().count("# class ")
    # (a bar that fills in less than tqdm's refresh interval is drawn at its start only)
    assert re.search(rf"proofs: +\d+%\|[^|]*\| \d+/{dropped} ", out.decode(errors="replace"))
