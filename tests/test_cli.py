"""The command line, run in a subprocess: generate writes a file that verify accepts; verify catches faults."""

import json
import os
import subprocess
import sys

import pytest

from tandrel import Gate, Instr
from tandrel import _probe as probe
from support.signals import default_ctrl_c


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
        ("[" * 100000 + "]" * 100000, "nested too deeply"),
        # gate names that are not strings (unhashable ones among them)
        ('[[[0],[0]],{"0_0":[[[1,1],[[["h"],["Q0"],["Q0"]]]]]}]', "unknown gate ['h']"),
        ('[[[0],[0]],{"0_0":[[[1,1],[[{"h":1},["Q0"],["Q0"]]]]]}]', "unknown gate {'h': 1}"),
        # a qubit number too long for int(), and digits other than 0-9
        ('[[[0],[0]],{"0_0":[[[1,1],[["h",["Q' + "9" * 5000 + '"],["Q0"]]]]]}]', "beyond any width"),
        ('[[[0],[0]],{"0_0":[[[2,1],[["h",["Q\u0661"],["Q\u0661"]]]]]}]', "is not a qubit"),
        # widths whose unitaries would not fit in memory, and a boolean where the count belongs
        ('[[[0],[0]],{"0_0":[[[16,1],[["h",["Q0"],["Q0"]]]]]}]', "too wide to verify exactly"),
        ('[[[0],[0]],{"0_0":[[[11,0],[]]]}]', "too wide to verify exactly"),
        ('[[[0],[0]],{"0_0":[[[true,1],[["h",["Q0"],["Q0"]]]]]}]', "must start with the qubit count"),
        # numbers beyond what int() reads, gate names that are lone surrogates
        ('[[[0],[0]],{"0_0":[[[1,' + "7" * 5000 + '],[]]]}]', "is not valid JSON"),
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
        (["--threads", "0"], "--threads must be between 1 and 1024"),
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
    for name, threads in [("a.json", []), ("b.json", ["--threads", "1"])]:  # the same file on one thread
        assert run(*args, *threads, "--out", str(tmp_path / name)).returncode == 0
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
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=default_ctrl_c)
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


# ---------------------------------------------------------------------------------------------------------------
# What a hostile user tries: every refusal is one line on standard error, and no file is destroyed or left behind.


def tree(path):
    """Every file under `path` with its bytes (hard links and all)."""
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def hostile_inputs(tmp_path_factory):
    """A class file and its ECC-set JSON, class files made inconsistent or naming an unknown gate, and previous
    versions of the outputs the cases write."""
    d = tmp_path_factory.mktemp("inputs")
    r = run("generate", "--gates", "h,t,cx", "--qubits", "3", "--size", "4", "--seed", "3",
            "--out", str(d / "e.json"), "--classes-out", str(d / "c.bin"))
    assert r.returncode == 0, r.stderr
    data = (d / "c.bin").read_bytes()
    assert data[-1] == 3  # the qubit count byte
    (d / "count.bin").write_bytes(data[:-1] + b"\x02")
    # the first instruction of the first member: counts 1 (classes, in one byte or two), name "h" or "t" or "cx"
    first = data.index(b"\x01h") if b"\x01h" in data[:12] else data.index(b"\x01t")
    qubit = first + 2
    (d / "qubit.bin").write_bytes(data[:qubit] + b"\x05" + data[qubit + 1:])
    (d / "name.bin").write_bytes(data[:first + 1] + b"q" + data[first + 2:])
    for name, text in [("rules.json", "previous rules"), ("p.bin", "previous prover"), ("proofs.txt", "previous")]:
        (d / name).write_text(text)
    return d


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count()


def run_limited(args, cwd, file_size):
    """The command line with files limited to `file_size` bytes (as a full disk fails a write)."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True, cwd=cwd,
                          preexec_fn=limit)


def run_interrupted(args, cwd, when):
    """The command line in a session of its own, sent Ctrl-C (to its whole process group, as a terminal does) once
    `when(process)` holds; returns (status, standard error, the processes of the session left after it)."""
    import signal
    import time

    p = subprocess.Popen([sys.executable, "-m", "tandrel", *args], cwd=cwd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, start_new_session=True, preexec_fn=default_ctrl_c)
    try:
        deadline = time.monotonic() + 120
        while not when(p):
            assert p.poll() is None and time.monotonic() < deadline, "the job ended before it was interrupted"
            time.sleep(0.02)
        os.killpg(p.pid, signal.SIGINT)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
    left = session(p.pid)
    for _ in range(100):  # a process on its way out may take a moment
        if not left:
            break
        time.sleep(0.1)
        left = session(p.pid)
    return p.returncode, err, left


def session(sid):
    """The processes of session `sid`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                out.append(int(entry))
    return out


def children_with(pid, word):
    """Whether a child of `pid` has `word` in its command line."""
    kids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):  # each thread's children (the cluster starts on a thread)
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += f.read().split()
    except OSError:
        pass
    for kid in kids:
        try:
            with open(f"/proc/{kid}/cmdline", "rb") as f:
                if word.encode() in f.read():
                    return True
        except OSError:
            pass
    return False


def running_for(seconds):
    """A `when` for run_interrupted: the job has run this long (a job that prints nothing on the way, such as prune
    with its standard error not a terminal)."""
    import time

    start = time.monotonic()
    return lambda p: time.monotonic() - start > seconds


HOSTILE = [
    # 1: an output that is an input
    ("prune --classes c.bin --out c.bin", 2, "--classes and --out name the same file 'c.bin'"),
    ("prune --classes c.bin --prover ./c.bin", 2, "--classes and --prover name the same file './c.bin'"),
    ("prune --classes c.bin --proofs c.bin", 2, "--classes and --proofs name the same file 'c.bin'"),
    ("prune --classes c.bin --classes-out hard.bin", 2, "--classes and --classes-out name the same file 'hard.bin'"),
    # 2: two outputs in one file
    ("prune --classes c.bin --out x.json --proofs x.json", 2, "--out and --proofs name the same file 'x.json'"),
    ("prune --classes c.bin --out x.bin --prover ../inputs/x.bin", 2, "--out and --prover name the same file"),
    ("prune --classes c.bin --prover p.bin --classes-out link.bin", 2, "--prover and --classes-out name the same"),
    ("generate --size 2 --out x --classes-out x", 2, "--out and --classes-out name the same file 'x'"),
    # 3: a class file whose qubit count byte or a qubit byte was changed
    ("prune --classes count.bin", 2, "permutation (0 1 2) is on 3 qubits, but the file's qubit count is 2"),
    ("prune --classes qubit.bin", 2, "on qubit 5, but the file's qubit count is 3"),
    # 4: gate-name bytes corrupted
    ("prune --classes name.bin", 2, "gate 'q' is not registered in this process"),
    # 5: a count limit beyond what the prover takes
    ("prune --classes c.bin --count-limit 4294967296", 2, "--count-limit must be between 0 and 4294967295"),
    ("prune --classes c.bin --count-limit 18446744073709551615", 2, "--count-limit must be between 0 and"),
    # 6: Ctrl-C while --workers starts its local cluster
    ("generate --size 8 --seed 1 --workers 1 --out w.json", 130, "interrupted", "cluster"),
    # 7: more workers than cores
    (f"generate --size 3 --workers {cores() + 1}", 2, f"is more than the {cores()} cores"),
    # 8 and 9: a full disk (a file-size limit here) while --proofs, --prover or --classes-out is written
    ("prune --classes c.bin --out /dev/null --proofs proofs.txt", 2,
                 "--proofs 'proofs.txt': File too large; nothing written", "limit"),
    ("prune --classes c.bin --out /dev/null --prover p.bin", 2,
                 "--prover 'p.bin': Failed to write postcard data: File too large (os error 27); nothing written",
                 "limit"),
    ("generate --size 4 --out /dev/null --classes-out c2.bin", 2,
                 "--classes-out 'c2.bin': Failed to write postcard data: File too large", "limit"),
    # 8 and 9: an immutable file (refused before any work)
    ("prune --classes c.bin --out /dev/null --proofs immutable.txt", 2,
     "cannot write 'immutable.txt': it is immutable or append-only", "immutable"),
    ("prune --classes c.bin --out /dev/null --prover immutable.txt", 2,
     "cannot write 'immutable.txt': it is immutable or append-only", "immutable"),
    # 10: JSON where the binary class file belongs
    ("prune --classes e.json", 2, "--classes 'e.json' is an ECC-set JSON file, not a binary class file"),
    # 11: a tiny memory bound is shown as given
    ("generate --size 6 --max-memory 1K", 2, "the search reached the --max-memory bound of 1K"),
    # 12: Ctrl-C while prune runs (its size-6 prover takes seconds to build)
    ("prune --size 6 --seed 1 --out rules.json --classes-out c3.bin --prover p.bin", 130, "interrupted",
                 "prover"),
]


@pytest.mark.parametrize("command, status, message, how", [c if len(c) == 4 else (*c, None) for c in HOSTILE],
                         ids=[c[0] for c in HOSTILE])
def test_hostile_command_lines(hostile_inputs, tmp_path, request, command, status, message, how):
    import shutil

    cwd = tmp_path / "inputs"
    shutil.copytree(hostile_inputs, cwd)
    os.link(cwd / "c.bin", cwd / "hard.bin")
    os.symlink("p.bin", cwd / "link.bin")
    if how == "immutable":
        (cwd / "immutable.txt").write_text("previous")
        if (shutil.which("chattr") is None
                or subprocess.run(["chattr", "+i", str(cwd / "immutable.txt")], capture_output=True).returncode):
            pytest.skip("files cannot be made immutable here")
        request.addfinalizer(lambda: subprocess.run(["chattr", "-i", str(cwd / "immutable.txt")]))
    before = tree(tmp_path)
    args = command.split()
    if "--workers" in args:
        pytest.importorskip("distributed")
    if how == "limit":
        r = run_limited(args, cwd, 1024)
        code, err = r.returncode, r.stderr
    elif how == "cluster":
        code, err, left = run_interrupted(args, cwd, lambda p: children_with(p.pid, "spawn_main"))
        assert left == []
    elif how == "prover":
        code, err, left = run_interrupted(args, cwd, running_for(2.0))
        assert left == []
    else:
        r = subprocess.run([sys.executable, "-m", "tandrel", *args], capture_output=True, text=True, cwd=cwd)
        code, err = r.returncode, r.stderr
    lines = err.strip().splitlines()
    assert code == status and "Traceback" not in err, err
    # one line of the command's own (a job that got to build a prover has shown that build's progress before)
    assert message in lines[-1] and [x for x in lines if x.startswith("tandrel")] == lines[-1:], err
    assert tree(tmp_path) == before
