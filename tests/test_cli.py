"""The command line, run in a subprocess: generate writes a file that verify accepts; verify catches faults."""

import json
import os
import subprocess
import sys

import pytest

from tandrel import Gate, Instr
from tandrel import _probe as probe


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True, cwd=cwd)


def sample_file(path):
    h, cx, swap = (Gate.from_name(n) for n in ["h", "cx", "swap"])
    eccs = probe.make_eccs(
        [
            [([Instr(h, [0]), Instr(h, [0])], (0, 1)), ([], (0, 1))],
            [([Instr(cx, [0, 1])], (0, 1)), ([Instr(swap, [0, 1]), Instr(cx, [1, 0])], (1, 0))],
        ],
        2,
    )
    eccs.dump_quartz(str(path))
    return json.loads(path.read_text())


def test_generate_then_verify(tmp_path):
    out = tmp_path / "eccs.json"
    r = run("generate", "--gates", "h,x,cx", "--qubits", "2", "--size", "3", "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n")
    for word in ["instructions:", "explored", "written:", "time:", "peak memory:"]:
        assert word in r.stderr
    doc = json.loads(out.read_text())
    assert doc[0] == [[0], [0]] and len(doc[1]) > 0
    v = run("verify", str(out))
    assert v.returncode == 0, v.stdout + v.stderr
    assert "all equal" in v.stdout.splitlines()[-1]


def test_default_output_name(tmp_path):
    r = run("generate", "--gates", "h", "--qubits", "1", "--size", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "eccs_h_1q_2.json").exists()


def test_verify_accepts_and_rejects(tmp_path):
    path = tmp_path / "s.json"
    doc = sample_file(path)
    assert run("verify", str(path)).returncode == 0
    # foreign conventions: other keys, each circuit with its own width, inputs not repeated
    foreign = [[[2, 0]], {"ecc_a": [[[1, 2], [["h", ["Q0"], ["Q0"]], ["h", ["Q0"], ["Q0"]]]], [[1, 0], []]]}]
    (tmp_path / "f.json").write_text(json.dumps(foreign))
    assert run("verify", str(tmp_path / "f.json")).returncode == 0
    # alter one circuit: the class is named and the status is 1
    key = sorted(doc[1])[-1]
    doc[1][key][1][1][-1][0] = "cz"
    (tmp_path / "bad.json").write_text(json.dumps(doc))
    r = run("verify", str(tmp_path / "bad.json"))
    assert r.returncode == 1 and f"class {key}: circuits 1 differ" in r.stdout


@pytest.mark.parametrize(
    "content, message",
    [
        ("[1,", "is not valid JSON"),
        ('{"a": 1}', "expected a two-element array"),
        ('[[[0],[0]],{"0_0":[[[1,1],[["nosuch",["Q0"],["Q0"]]]]]}]', "unknown gate 'nosuch'"),
        ('[[[0],[0]],{"0_0":[[[1,1],[["h",["Q1"],["Q1"]]]]]}]', "beyond the header's width 1"),
        ('[[[0],[0]],{"0_0":[[[1,1],[["h",["P0"],["P0"]]]]]}]', "is not a qubit"),
        ('[[[0],[0]],{"0_0":[[[2,1],[["cx",["Q0"],["Q0"]]]]]}]', "takes 2 qubits"),
        # nesting beyond the JSON reader's recursion limit
        pytest.param("[" * 100000 + "]" * 100000, "nested too deeply", id="deep-nesting"),
        # gate names that are not strings (unhashable ones among them)
        ('[[[0],[0]],{"0_0":[[[1,1],[[["h"],["Q0"],["Q0"]]]]]}]', "unknown gate ['h']"),
        ('[[[0],[0]],{"0_0":[[[1,1],[[{"h":1},["Q0"],["Q0"]]]]]}]', "unknown gate {'h': 1}"),
        # a qubit number too long for int(), and digits other than 0-9
        pytest.param('[[[0],[0]],{"0_0":[[[1,1],[["h",["Q' + "9" * 5000 + '"],["Q0"]]]]]}]', "beyond any width",
                     id="long-qubit-number"),
        ('[[[0],[0]],{"0_0":[[[2,1],[["h",["Q\u0661"],["Q\u0661"]]]]]}]', "is not a qubit"),
        # widths whose unitaries would not fit in memory, and a boolean where the count belongs
        ('[[[0],[0]],{"0_0":[[[16,1],[["h",["Q0"],["Q0"]]]]]}]', "too wide to verify exactly"),
        ('[[[0],[0]],{"0_0":[[[11,0],[]]]}]', "too wide to verify exactly"),
        ('[[[0],[0]],{"0_0":[[[true,1],[["h",["Q0"],["Q0"]]]]]}]', "must start with the qubit count"),
        # numbers beyond what int() reads, gate names that are lone surrogates
        pytest.param('[[[0],[0]],{"0_0":[[[1,' + "7" * 5000 + '],[]]]}]', "is not valid JSON", id="long-number"),
        ('[[[0],[0]],{"0_0":[[[1,1],[["\\ud800",["Q0"],["Q0"]]]]]}]', "unknown gate '\\ud800'"),
        # a key given twice would hide the first class
        ('[[[0],[0]],{"0_0":[[[1,0],[]]],"0_0":[[[1,0],[]]]}]', "class key '0_0' appears more than once"),
        # gate counts that disagree with the gate list, in both layouts
        ('[[[0],[0]],{"0_0":[[[1,-7],[]]]}]', "the header counts -7 gates but the circuit has 0"),
        ('[[[0],[0]],{"0_0":[[[1,"x"],[]]]}]', "the header counts 'x' gates"),
        ('[[[0],[0]],{"0_0":[[[1,null],[]]]}]', "the header counts None gates"),
        ('[[[0],[0]],{"0_0":[[[1,1' + "0" * 400 + '],[]]]}]', "the header counts 1000"),
        ('[[],{"0_0":[[[1,0,0,2,["0_0"],[]],[["h",["Q0"],["Q0"]]]]]}]', "the header counts 2 gates but the circuit has 1"),
        ('[[],{"0_0":[[[1,0,0],[]]]}]', "a header must be [qubits, gates]"),
    ],
)
def test_verify_bad_files(tmp_path, content, message):
    path = tmp_path / "x.json"
    path.write_text(content)
    r = run("verify", str(path))
    assert r.returncode == 2 and message in r.stderr and "Traceback" not in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (["--gates", "h,nosuch"], "unknown gate 'nosuch'"),
        (["--qubits", "0"], "between 1 and 8"),
        (["--qubits", "9"], "between 1 and 8"),
        (["--size", "-1"], "between 0 and"),
        (["--size", "18446744073709551616"], "between 0 and"),
        (["--seed", "-1"], "--seed must be between"),
        (["--max-memory", "lots"], "--max-memory must be a size"),
        (["--out", "/nonexistent-dir/x.json"], "does not exist"),
        (["--out", "/dev/full"], "not a regular file"),
        (["--out", "/proc/self/x.json"], "virtual file system"),
        (["--out", "/sys/x.json"], "virtual file system"),
        (["--out", "x" * 300 + ".json"], "longer than"),
        (["--out", "dangling"], "symbolic link to a missing file"),
        (["--gates", "cx", "--qubits", "1"], "needs 2 qubits"),
        (["--format", "qasm"], "invalid choice: 'qasm'"),
        (["--swaps", "some"], "invalid choice: 'some'"),
        (["--format", "tket", "--swaps", "gate"], "TKET has no swap gate"),
        (["--format", "tket", "--gates", "h,cz"], "gate cz has no TKET name"),
        (["--format", "tket", "--gates", "h,swap", "--qubits", "2"], "gate swap has no TKET name"),
    ],
)
def test_generate_bad_input(tmp_path, args, message):
    os.symlink(tmp_path / "missing", tmp_path / "dangling")
    r = run("generate", *args, cwd=tmp_path)
    assert r.returncode == 2 and message in r.stderr and "Traceback" not in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and r.stdout == ""
    assert os.listdir(tmp_path) == ["dangling"]


@pytest.mark.parametrize("target", ["/dev/zero", "fifo", "directory"])
def test_verify_refuses_what_is_not_a_regular_file(tmp_path, target):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "directory").mkdir()
    path = target if target.startswith("/") else str(tmp_path / target)
    r = subprocess.run([sys.executable, "-m", "tandrel", "verify", path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "Traceback" not in r.stderr and len(r.stderr.strip().splitlines()) == 1
    assert ("not a regular file" in r.stderr) or ("is a directory" in r.stderr)


def test_verify_bounds_the_size_it_reads(tmp_path, monkeypatch):
    from tandrel import quartz_check

    path = tmp_path / "big.json"
    path.write_text("[" + " " * 2000 + "]")
    monkeypatch.setattr(quartz_check, "MAX_FILE_BYTES", 1000)
    with pytest.raises(quartz_check.FileProblem, match="files up to 0 MB are verified"):
        quartz_check.read_classes(str(path))


def count_file(path):
    doc = json.loads(path.read_text())
    return len(doc[1]), sum(len(v) for v in doc[1].values())


@pytest.mark.parametrize("fmt", ["quartz", "tket"])
@pytest.mark.parametrize("swaps", [None, "gate", "cx", "omit"])
def test_generate_formats_and_swap_modes(tmp_path, fmt, swaps):
    out = tmp_path / "e.json"
    args = ["generate", "--gates", "h,t,cx", "--qubits", "3", "--size", "3", "--format", fmt, "--out", str(out)]
    r = run(*args, *(["--swaps", swaps] if swaps else []))
    if fmt == "tket" and swaps == "gate":
        assert r.returncode == 2 and not out.exists()
        return
    assert r.returncode == 0, r.stderr
    text = out.read_text()
    mode = swaps or "cx"  # the default for a gate set with cx and no swap
    assert ('"swap"' in text) == (mode == "gate")
    classes, circuits = count_file(out)
    assert f"written: {classes} classes, {circuits} circuits to {out} ({fmt} layout, swaps: {mode})" in r.stderr
    doc = json.loads(text)
    header = next(iter(doc[1].values()))[0][0]
    assert doc[0] == ([[0], [0]] if fmt == "quartz" else []) and len(header) == (2 if fmt == "quartz" else 6)
    v = run("verify", str(out))
    assert v.returncode == 0 and "all equal" in v.stdout, v.stdout + v.stderr


@pytest.mark.parametrize("gates, mode", [("h,cx,swap", "gate"), ("h,cx", "cx"), ("h,cz", "omit")])
def test_default_swaps_suit_the_gate_set(tmp_path, gates, mode):
    r = run("generate", "--gates", gates, "--qubits", "2", "--size", "2", "--out", str(tmp_path / "e.json"))
    assert r.returncode == 0 and f"swaps: {mode})" in r.stderr


def test_default_output_name_of_gates_with_slashes(tmp_path):
    r = run("generate", "--gates", "t1/2,rz(-pi/3)", "--qubits", "1", "--size", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert os.listdir(tmp_path) == ["eccs_t1-2_rz_-pi-3_1q_2.json"]


def test_same_seed_same_file(tmp_path):
    args = ["generate", "--gates", "h,t,cx", "--qubits", "3", "--size", "4", "--seed", "42"]
    for name in ["a.json", "b.json"]:
        assert run(*args, "--out", str(tmp_path / name)).returncode == 0
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_closed_stdout_does_not_cost_the_job(tmp_path):
    out = tmp_path / "e.json"
    cmd = [sys.executable, "-m", "tandrel", "generate", "--gates", "h,t,cx", "--size", "5", "--out", str(out)]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.readline()
    p.stdout.close()  # as `| head -1` does
    _, err = p.communicate(timeout=120)
    assert p.returncode == 0 and b"written:" in err and b"Traceback" not in err and out.exists()
    with open("/dev/full", "w") as full:
        r = subprocess.run(cmd, stdout=full, stderr=subprocess.PIPE, text=True)
        assert r.returncode == 0 and "written:" in r.stderr
        v = subprocess.run([sys.executable, "-m", "tandrel", "verify", str(out)], stdout=full, stderr=subprocess.PIPE,
                           text=True)
    assert v.returncode == 0 and "Traceback" not in v.stderr and len(v.stderr.strip().splitlines()) == 1
    assert "standard output failed" in v.stderr and "all equal" in v.stderr


def test_memory_bound_stops_the_search(tmp_path):
    r = run("generate", "--qubits", "3", "--size", "7", "--max-memory", "1M", "--out", str(tmp_path / "e.json"))
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert "reached the --max-memory bound of 1M at size" in r.stderr.splitlines()[-1] and os.listdir(tmp_path) == []


def test_version_and_gate_list():
    import tandrel

    assert run("--version").stdout.strip() == f"tandrel {tandrel.__version__}"
    help_text = " ".join(run("generate", "--help").stdout.split())
    assert "t1/2, tdg1/2, rz(pi/3)" in help_text


def test_verify_compares_every_member_with_the_first(tmp_path):
    # a wide class: ten qubits is the widest width that is checked
    member = [[10, 2], [["h", ["Q9"], ["Q9"]], ["h", ["Q9"], ["Q9"]]]]
    doc = [[[0], [0]], {"0_0": [member, [[10, 0], []], member, [[1, 1], [["x", ["Q0"], ["Q0"]]]]]}]
    path = tmp_path / "wide.json"
    path.write_text(json.dumps(doc))
    r = run("verify", str(path))
    assert r.returncode == 1 and "class 0_0: circuits 3 differ from circuit 0" in r.stdout


def test_generate_writes_a_name_that_is_not_utf8(tmp_path):
    out = os.fsencode(tmp_path) + b"/e\xff.json"
    r = subprocess.run([sys.executable, "-m", "tandrel", "generate", "--gates", "h", "--qubits", "1", "--size", "2",
                        "--out", out], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert os.listdir(os.fsencode(tmp_path)) == [b"e\xff.json"]


def test_ctrl_c_stops_a_long_search():
    import signal

    code = (
        "import tandrel as t\n"
        "g = [t.Gate.from_name(n) for n in ['h', 't', 'cx']]\n"
        "t.RawECCs.generate(t.Evaluator(4), g, 12)\n"
    )
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().startswith("#0 Exploring")
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode != 0 and "KeyboardInterrupt" in err


def test_generate_checks_the_file_exactly_before_writing_it(tmp_path, monkeypatch, capsys):
    from tandrel import __main__ as cli
    from tandrel import exact_check

    out = tmp_path / "e.json"
    r = run("generate", "--gates", "h,t,cx", "--size", "3", "--verify", "exact", "--out", str(out))
    assert r.returncode == 0 and out.exists() and os.listdir(tmp_path) == ["e.json"]
    assert "exact check of the file: verified" in r.stderr and "all equal" in r.stderr
    # a class that fails the check: nothing is written, the previous file stays
    out.write_text("previous")
    real = exact_check.verify_file

    def planted(path):
        for n, report in enumerate(real(path)):
            yield report if n != 2 else exact_check.ClassReport(report.key, report.circuits, exact_check.EXACT,
                                                                 ring=8, differing=(1,))

    monkeypatch.setattr(exact_check, "verify_file", planted)
    args = ["generate", "--gates", "h,t,cx", "--size", "3", "--verify", "exact", "--out", str(out)]
    assert cli.main(args) == 1
    err = capsys.readouterr().err
    assert "circuits 1 differ from circuit 0 (exact, in Z[zeta_8][1/2])" in err and "nothing written" in err
    assert out.read_text() == "previous" and os.listdir(tmp_path) == ["e.json"]
