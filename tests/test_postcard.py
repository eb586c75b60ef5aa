"""The compact binary files of classes and provers: the encoding byte for byte, round trips across processes, and
readers that no file can crash (errors, refused values, bounded allocation, non-regular files, fuzzing)."""

import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tandrel
from tandrel import ECCs, Gate, IdentityProver, Instr, PanicException
from tandrel import _probe as probe

h, cx, t = (Gate.from_name(n) for n in ["h", "cx", "t"])
END = "Failed to read postcard data: Hit the end of buffer, expected more data"
BAD_VARINT = ("Failed to read postcard data: Found a varint that didn't terminate. "
              "Is the usize too big for this platform?")
BAD_UTF8 = "Failed to read postcard data: Tried to parse invalid utf-8"
ID1 = 1 << 24  # the identity permutation of one point, as a raw word
ID2 = (1 << 25) | (1 << 3)
# h on qubit 0 followed by the one-point identity, as one member of a class
H_MEMBER = bytes([0x01, 0x01, 0x68, 0x00, 0xFF, 0x80, 0x80, 0x80, 0x08])


def i(g, *q):
    return Instr(g, list(q))


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + bytes([v]))


def name(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


def class_file(members, nqubits=2):
    """One class of the given members, each (instruction bytes list, raw permutation)."""
    out = varint(1) + varint(len(members))
    for instrs, perm in members:
        out += varint(len(instrs)) + b"".join(instrs) + varint(perm)
    return out + varint(nqubits)


def prover_file(members):
    """A prover whose assumptions are the given circuits (instruction bytes list, raw permutation), with no proved
    identities and no rules."""
    out = varint(len(members))
    for instrs, perm in members:
        out += varint(len(instrs)) + b"".join(instrs) + varint(perm)
    return out + b"\x00\x00"


# The two file types: how a file holding the given circuits is made, and its reader.
LAYOUTS = {"classes": (class_file, ECCs.from_postcard), "prover": (prover_file, IdentityProver.from_postcard)}


def load(tmp_path, data, reader=ECCs.from_postcard):
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    return reader(str(path))


def saved(tmp_path, value):
    path = tmp_path / "out.bin"
    value.dump_postcard(str(path))
    return path.read_bytes()


def classes(size, nqubits=3, seed=7):
    raw, _ = tandrel.RawECCs.generate(probe.seeded_evaluator(seed, nqubits), [h, t, cx], size)
    return raw.simplify().filter_single()


@pytest.fixture(scope="module")
def classes4():
    return classes(4)


@pytest.fixture(scope="module")
def prover4(classes4):
    return IdentityProver.build_from_eccs(classes4)


class Reader:
    """An independent reader of the format, for comparing files by their entries."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def varint(self):
        v = shift = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v

    def circ(self):
        """The bytes of one circuit."""
        start = self.pos
        for _ in range(self.varint()):
            name_len = self.varint()
            self.pos += name_len + 2
        self.varint()
        return self.data[start:self.pos]


def prover_entries(data):
    """(assumptions in order, proved identities, rules as a dict of key to rule list), each circuit as its bytes."""
    r = Reader(data)
    assume = [r.circ() for _ in range(r.varint())]
    proved = [r.circ() for _ in range(r.varint())]
    rules = [(r.circ(), tuple(r.circ() for _ in range(r.varint()))) for _ in range(r.varint())]
    assert r.pos == len(data)
    assert len(set(proved)) == len(proved) and len(dict(rules)) == len(rules)
    return assume, set(proved), dict(rules)


# ---------------------------------------------------------------------------------------------------------------
# The encoding


@pytest.mark.parametrize(
    "classes, nqubits, data",
    [
        ([], 3, bytes([0x00, 0x03])),
        ([[(["h 0"], (0,))]], 1, bytes([0x01, 0x01]) + H_MEMBER + bytes([0x01])),
        # a count of 128 (a word of 200 is in the refused values below)
        ([[([], (0,))]] * 128, 1, bytes([0x80, 0x01]) + bytes([0x01, 0x00, 0x80, 0x80, 0x80, 0x08]) * 128 + b"\x01"),
        (
            [[(["cx 1 0", "t 2"], (2, 0, 1)), ([], (0, 1, 2))]],
            3,
            bytes([1, 2, 2, 2]) + b"cx\x01\x00" + b"\x01t\x02\xff" + varint((3 << 24) | 2 | (0 << 3) | (1 << 6))
            + bytes([0]) + varint((3 << 24) | (1 << 3) | (2 << 6)) + bytes([3]),
        ),
    ],
    ids=["empty", "h", "varints", "two-members"],
)
def test_class_file_bytes(tmp_path, classes, nqubits, data):
    # instructions written as "gate qubit ...", so that no Instr outlives the test in its parameters
    built = [[([i(Gate.from_name(g), *map(int, q)) for g, *q in map(str.split, instrs)], perm)
              for instrs, perm in cls] for cls in classes]
    e = probe.make_eccs(built, nqubits)
    assert saved(tmp_path, e) == data
    assert load(tmp_path, data) == e
    assert load(tmp_path, data + b"\x07\xff\x80") == e  # bytes after the value are ignored


def test_gates_are_stored_by_name_across_processes(tmp_path, classes4):
    # User gates registered in the other order get each other's handles there; the classes must still come back.
    a, b = (Gate(n, [], np.diag([1, np.exp(1j * x)]).astype(np.complex128)) for n, x in [("pa", 0.3), ("pb", 0.7)])
    user = probe.make_eccs([[([i(a, 0), i(b, 0)], (0,)), ([i(b, 0), i(a, 0)], (0,))]], 1)
    classes4.dump_postcard(tmp_path / "c4.bin")
    user.dump_postcard(tmp_path / "user.bin")
    code = textwrap.dedent(
        """
        import sys
        import numpy as np
        import tandrel
        from tandrel import ECCs, Gate, Instr, _probe as probe
        b, a = (Gate(n, [], np.diag([1, np.exp(1j * x)]).astype(np.complex128)) for n, x in [("pb", 0.7), ("pa", 0.3)])
        gates = [Gate.from_name(n) for n in "h t cx".split()]
        raw, _ = tandrel.RawECCs.generate(probe.seeded_evaluator(7, 3), gates, 4)
        assert ECCs.from_postcard(sys.argv[1]) == raw.simplify().filter_single()
        user = ECCs.from_postcard(sys.argv[2])
        assert [str(c) for c in user.to_list()[0].circuits()[0]] == ["pa(0)", "pb(0)"]
        ab, ba = [Instr(a, [0]), Instr(b, [0])], [Instr(b, [0]), Instr(a, [0])]
        assert user == probe.make_eccs([[(ab, (0,)), (ba, (0,))]], 1)
        print("ok")
        """
    )
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "c4.bin"), str(tmp_path / "user.bin")],
                       capture_output=True, text=True)
    assert r.stdout.splitlines()[-1:] == ["ok"], r.stderr
    assert len(classes4) > 50


def test_every_well_formed_value_is_read(tmp_path):
    # eight qubits, a zero-qubit gate (both slots empty), long and high permutation words
    g0 = Gate("phase0", [], np.array([[np.exp(0.25j)]], dtype=np.complex128))
    members = [([i(cx, 7, 6), i(h, 5), i(g0)], (7, 6, 5, 4, 3, 2, 1, 0)), ([], tuple(range(8)))]
    e = probe.make_eccs([members], 8)
    assert load(tmp_path, saved(tmp_path, e)) == e


def test_files_and_paths(tmp_path):
    e = probe.make_eccs([], 3)
    e.dump_postcard(tmp_path / "p.bin")  # os.PathLike
    assert ECCs.from_postcard(tmp_path / "p.bin") == e
    with pytest.raises(TypeError):
        e.dump_postcard(3)
    with pytest.raises(TypeError):
        ECCs.from_postcard(b"p.bin")
    with pytest.raises(OSError, match=r"^Failed to open file: No such file or directory \(os error 2\)$"):
        ECCs.from_postcard(str(tmp_path / "missing.bin"))
    with pytest.raises(OSError, match=r"^Failed to open file: Is a directory"):
        ECCs.from_postcard(str(tmp_path))


def test_non_regular_files_are_refused_without_blocking(tmp_path):
    # /dev/zero never ends and a FIFO without a writer blocks at open: both must fail at once. In a child process,
    # so that a reader that does block fails the test instead of hanging it.
    os.mkfifo(tmp_path / "fifo")
    code = textwrap.dedent(
        """
        import sys
        from tandrel import ECCs
        for p in sys.argv[1:]:
            try:
                ECCs.from_postcard(p)
            except OSError as e:
                print(e)
        """
    )
    r = subprocess.run([sys.executable, "-c", code, "/dev/zero", str(tmp_path / "fifo")], capture_output=True,
                       text=True, timeout=60)
    assert r.stdout.splitlines() == ["Failed to open file: Not a regular file"] * 2, r.stderr


def test_prover_file_bytes(tmp_path):
    empty = IdentityProver.build_from_eccs(probe.make_eccs([], 3))
    assert saved(tmp_path, empty) == bytes([0x00, 0x00, 0x00])
    assert saved(tmp_path, load(tmp_path, b"\x00\x00\x00\x05", IdentityProver.from_postcard)) == b"\x00\x00\x00"
    # one assumption, the circuit h(0) with the one-point identity: taken as it stands, not checked to be an identity
    p = load(tmp_path, b"\x01" + H_MEMBER + b"\x00\x00", IdentityProver.from_postcard)
    assert [str(a) for a in p.get_assumed()] == ["Identity { h(0) (0) }"]
    # a proved identity and a rule h(0) -> [h(0) h(0) h(0)]; a repeated proved entry is kept once
    hh = b"\x02" + b"\x01h\x00\xff" * 2 + varint(ID1)
    rule = H_MEMBER + b"\x01" + b"\x03" + b"\x01h\x00\xff" * 3 + varint(ID1)
    data = b"\x00" + b"\x02" + hh + hh + b"\x01" + rule
    assert saved(tmp_path, load(tmp_path, data, IdentityProver.from_postcard)) == b"\x00\x01" + hh + b"\x01" + rule


def test_prover_round_trip_in_another_process(tmp_path, classes4, prover4):
    first = saved(tmp_path, prover4)
    assume, proved, rules = prover_entries(first)
    assert len(assume) > 0 and len(proved) > len(assume) and len(rules) > 0
    (tmp_path / "first.bin").write_bytes(first)
    code = "import sys, tandrel\ntandrel.IdentityProver.from_postcard(sys.argv[1]).dump_postcard(sys.argv[2])"
    subprocess.run([sys.executable, "-c", code, str(tmp_path / "first.bin"), str(tmp_path / "second.bin")], check=True)
    second = (tmp_path / "second.bin").read_bytes()
    assert len(second) == len(first) and prover_entries(second) == (assume, proved, rules)

    loaded = IdentityProver.from_postcard(tmp_path / "second.bin")
    assert loaded.get_assumed() == prover4.get_assumed()
    identities = [t[0] for t in classes(5).to_identity_circuits()][::40] + [a for a in prover4.get_assumed()]
    exported = 0
    for identity in identities:
        assert loaded.prove_identity(identity, 1, 500) == prover4.prove_identity(identity, 1, 500)
        assert loaded.par_apply_rules(identity, 1) == prover4.par_apply_rules(identity, 1)
        proof = prover4.export_proof(identity, 1, 500)
        assert loaded.export_proof(identity, 1, 500) == proof
        exported += proof is not None
    assert exported


def test_failed_prover_write_keeps_the_previous_file(tmp_path, prover4):
    prover4.dump_postcard(tmp_path / "p.bin")
    target = tmp_path / "target.bin"
    target.write_bytes(b"previous")
    code = textwrap.dedent(
        """
        import resource, sys
        from tandrel import IdentityProver
        p = IdentityProver.from_postcard(sys.argv[1])
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        try:
            p.dump_postcard(sys.argv[2])
        except ValueError as e:
            print(e)
        """
    )
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "p.bin"), str(target)], capture_output=True,
                       text=True)
    # the cause as the system gives it
    assert r.stdout.strip() == "Failed to write postcard data: File too large (os error 27)", r.stderr
    assert target.read_bytes() == b"previous" and sorted(os.listdir(tmp_path)) == ["p.bin", "target.bin"]
    with pytest.raises(OSError, match="^Failed to create file: No such file or directory"):
        prover4.dump_postcard(tmp_path / "missing" / "p.bin")


# ---------------------------------------------------------------------------------------------------------------
# Decoder failures


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", END),
        (b"\x00", END),  # no nqubits
        (b"\x80", END),  # a varint cut short
        # the largest 32-bit varint (read whole: then refused as a qubit count)
        (b"\x00\xff\xff\xff\xff\x0f",
         "Failed to read postcard data: the qubit count is 4294967295, but classes are on 1 to 8 qubits"),
        (b"\x00\xff\xff\xff\xff\x1f", BAD_VARINT),  # a fifth byte of more than 4 bits
        (b"\x00\xff\xff\xff\xff\x8f\x00", BAD_VARINT),  # six bytes
        (b"\x00\x81\x00", None),  # a longer form of 1 than needed
        (class_file([([name(b"\xff") + b"\x00\xff"], ID1)]), BAD_UTF8),
        (class_file([([name(b"\xed\xa0\x80") + b"\x00\xff"], ID1)]), BAD_UTF8),
        (class_file([([name("h" * 8193) + b"\x00\xff"], ID1)]), END),  # longer than the scratch area
        (class_file([([name("h") + b"\x00\xff"], ID1)])[:6], END),  # the second qubit byte is missing
    ],
    ids=["empty", "no-nqubits", "cut-varint", "max-varint", "fifth-byte", "six-bytes", "long-zero", "utf8",
         "surrogate", "long-name", "cut-instr"],
)
def test_decoder_errors(tmp_path, data, message):
    if message is None:
        load(tmp_path, data)
        return
    with pytest.raises(ValueError) as info:
        load(tmp_path, data)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", END),
        (b"\x00\x00", END),
        (b"\x00\x00\x01" + H_MEMBER, END),  # a rule key without its list
        (b"\x00\x00\x00\x80", None),  # the prover ends before the stray byte
        (prover_file([([name(b"\xc0\x80") + b"\x00\xff"], ID1)]), BAD_UTF8),
        (prover_file([([name("h") + b"\x00\xff"], ID1)])[:9], END),
    ],
    ids=["empty", "no-rules", "cut-rule", "trailing", "overlong-utf8", "cut-perm"],
)
def test_prover_decoder_errors(tmp_path, data, message):
    if message is None:
        load(tmp_path, data, IdentityProver.from_postcard)
        return
    with pytest.raises(ValueError) as info:
        load(tmp_path, data, IdentityProver.from_postcard)
    assert str(info.value) == message


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("gate_name, shown", [
    ("nosuchgate", "nosuchgate"), ("\u2020", "\u2020"),
    # the message stays one short line: control characters escaped, a long name cut at a character boundary
    ("h" * 8192, "h" * 40 + "..."), ("a\nb\x7f", "a\\x0ab\\x7f"), ("x" * 39 + "\u2020", "x" * 39 + "..."),
])
def test_unregistered_gate_is_a_bad_file(tmp_path, gate_name, shown, layout):
    make_file, reader = LAYOUTS[layout]
    with pytest.raises(ValueError) as info:
        load(tmp_path, make_file([([name(gate_name) + b"\x00\xff"], ID1)]), reader)
    assert str(info.value) == f"Failed to read postcard data: gate '{shown}' is not registered in this process"


@pytest.mark.parametrize(
    "instr, perm, reason",
    [
        (name("h") + b"\x00\xff", 200, "malformed permutation word 200"),
        (name("h") + b"\x00\xff", (2 << 24) | 0, "malformed permutation word 33554432"),  # (0 0)
        (name("h") + b"\x00\xff", (1 << 24) | (5 << 3), "malformed permutation word 16777256"),  # stray entry
        (name("h") + b"\x00\xff", 9 << 24, "malformed permutation word 150994944"),  # nine points
        (name("h") + b"\x00\xff", 0x10000000 | ID1, "malformed permutation word 285212672"),  # reserved bit
        (name("h") + b"\x08\xff", ID1, "instruction h(8) on qubit 8, but qubits are 0 to 7"),
        (name("cx") + b"\x00\xfe", ID2, "instruction cx(0, 254) on qubit 254, but qubits are 0 to 7"),
        (name("cx") + b"\x01\x01", ID2, "instruction cx(1, 1) has two equal qubits"),
        (name("h") + b"\x00\x01", ID2, "instruction h on 2 qubits, but the gate takes 1"),
        (name("cx") + b"\x00\xff", ID1, "instruction cx on 1 qubits, but the gate takes 2"),
        (name("h") + b"\xff\xff", ID1, "instruction h on 0 qubits, but the gate takes 1"),
        (name("h") + b"\xff\x00", ID1, "malformed qubit bytes (255, 0)"),
    ],
)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_values_that_could_index_out_of_bounds_are_refused(tmp_path, instr, perm, reason, layout):
    make_file, reader = LAYOUTS[layout]
    with pytest.raises(ValueError) as info:
        load(tmp_path, make_file([([instr], perm)]), reader)
    assert str(info.value) == "Failed to read postcard data: " + reason


@pytest.mark.parametrize(
    "reader, data, reason",
    [
        (ECCs, b"\x00\x00", "the qubit count is 0, but classes are on 1 to 8 qubits"),
        (ECCs, b"\x00\x09", "the qubit count is 9, but classes are on 1 to 8 qubits"),
        (ECCs, b"\x00\xc8\x01", "the qubit count is 200, but classes are on 1 to 8 qubits"),
        (ECCs, b"\x02\x01" + H_MEMBER + b"\x00\x01", "class 1 has no members"),
        # the qubit count byte changed (the member's permutation is on 1 qubit)
        (ECCs, class_file([([name("h") + b"\x00\xff"], ID1)], 2),
         "class 0, member 0: permutation (0) is on 1 qubits, but the file's qubit count is 2"),
        (ECCs, class_file([([], ID1), ([], ID2)], 1),
         "class 0, member 1: permutation (0 1) is on 2 qubits, but the file's qubit count is 1"),
        # a qubit byte set past the count
        (ECCs, class_file([([name("h") + b"\x02\xff"], ID2)], 2),
         "class 0, member 0: instruction h(2) on qubit 2, but the file's qubit count is 2"),
        (ECCs, class_file([([name("cx") + b"\x00\x05"], ID2)], 2),
         "class 0, member 0: instruction cx(0, 5) on qubit 5, but the file's qubit count is 2"),
        # a prover's circuit whose qubit is beyond its permutation
        (IdentityProver, prover_file([([name("h") + b"\x01\xff"], ID1)]),
         "instruction h(1) on qubit 1, but the circuit's permutation (0) is on 1 qubits"),
        (IdentityProver, b"\x00\x01" + bytes([1, 1, 0x68, 7, 0xFF]) + varint(ID2) + b"\x00",
         "instruction h(7) on qubit 7, but the circuit's permutation (0 1) is on 2 qubits"),
    ],
    ids=["no-qubits", "nine", "two-hundred", "empty-class", "count-up", "count-down", "qubit-past", "cx-past",
         "prover-assumption", "prover-proved"],
)
def test_inconsistent_files_are_refused(tmp_path, reader, data, reason):
    # what loads can be used: a class file is on its qubit count, a circuit within its permutation
    with pytest.raises(ValueError) as info:
        load(tmp_path, data, reader.from_postcard)
    assert str(info.value) == "Failed to read postcard data: " + reason


def test_a_file_of_the_other_type_is_refused(tmp_path, classes4, prover4):
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        load(tmp_path, saved(tmp_path, classes4), IdentityProver.from_postcard)
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        load(tmp_path, saved(tmp_path, prover4), ECCs.from_postcard)


HUGE_COUNT = b"\xff\xff\xff\xff\x0f"


@pytest.mark.parametrize(
    "reader, data",
    [
        ("ECCs", HUGE_COUNT),  # classes
        ("ECCs", b"\x01" + HUGE_COUNT),  # members
        ("ECCs", b"\x01\x01" + HUGE_COUNT),  # instructions
        ("ECCs", b"\x01\x02" + H_MEMBER + HUGE_COUNT),  # instructions of a second member
        ("IdentityProver", HUGE_COUNT),  # assumptions
        ("IdentityProver", b"\x00" + HUGE_COUNT),  # proved identities
        ("IdentityProver", b"\x00\x00" + HUGE_COUNT),  # rules
        ("IdentityProver", b"\x00\x00\x01" + H_MEMBER + HUGE_COUNT),  # one rule's list
    ],
    ids=["classes", "members", "instructions", "later", "assume", "proved", "rules", "rule-list"],
)
def test_huge_counts_allocate_no_more_than_the_file_holds(tmp_path, reader, data):
    # In a child whose address space is capped a little above what it has: a reader that reserved for the counts
    # (4 billion elements) would fail with MemoryError there.
    path = tmp_path / "huge.bin"
    path.write_bytes(data)
    code = textwrap.dedent(
        """
        import resource, sys
        import tandrel
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
        try:
            getattr(tandrel, sys.argv[2]).from_postcard(sys.argv[1])
        except ValueError as e:
            print(e)
        """
    )
    r = subprocess.run([sys.executable, "-c", code, str(path), reader], capture_output=True, text=True, timeout=120)
    assert r.stdout.strip() == END, r.stderr


# ---------------------------------------------------------------------------------------------------------------
# Fuzzing: random files and mutations of real ones, read as every type, fail only in the ways a bad file may.

FUZZ_EXAMPLES = int(os.environ.get("TANDREL_FUZZ_EXAMPLES", "1500"))
READERS = [ECCs.from_postcard, IdentityProver.from_postcard]


def qubit_byte_positions(data, is_prover):
    """Where the used qubit bytes of a file are (for mutations that keep the file well formed but make it
    inconsistent), and where a class file's qubit count is."""
    r = Reader(data)
    positions = []

    def circ():
        for _ in range(r.varint()):
            name_len = r.varint()
            r.pos += name_len
            positions.extend(p for p in (r.pos, r.pos + 1) if data[p] != 0xFF)
            r.pos += 2
        r.varint()

    if is_prover:
        for _ in range(r.varint()):
            circ()
        for _ in range(r.varint()):
            circ()
        for _ in range(r.varint()):
            circ()
            for _ in range(r.varint()):
                circ()
        return positions, None
    for _ in range(r.varint()):
        for _ in range(r.varint()):
            circ()
    return positions, r.pos


def seed_files():
    small = classes(3, 2, 3)
    values = [small, probe.make_eccs([[([i(cx, 1, 0), i(t, 2)], (2, 0, 1)), ([], (0, 1, 2))]], 3),
              IdentityProver.build_from_eccs(small)]
    out = []
    with tempfile.TemporaryDirectory() as d:
        for e in values:
            e.dump_postcard(os.path.join(d, "seed.bin"))
            with open(os.path.join(d, "seed.bin"), "rb") as f:
                data = f.read()
            out.append((data, *qubit_byte_positions(data, isinstance(e, IdentityProver))))
    return out


SEEDS = seed_files()
HUGE = [b"\xff\xff\xff\xff\x0f", b"\xff\xff\xff\xff\x1f", b"\x80\x80\x80\x80\x80\x80", b"\xc8\x01", b"\x80"]


@st.composite
def mutated(draw):
    seed, qubit_bytes, count_at = draw(st.sampled_from(SEEDS))
    data = bytearray(seed)
    # Consistency: a file that stays well formed but whose qubit count or qubit bytes no longer agree.
    if count_at is not None and draw(st.booleans()):
        data[count_at] = draw(st.integers(0, 9))
    if draw(st.booleans()):
        data[draw(st.sampled_from(qubit_bytes))] = draw(st.integers(0, 8))
    for _ in range(draw(st.integers(0, 4))):
        kind = draw(st.sampled_from(["cut", "flip", "insert", "varint", "delete"]))
        at = draw(st.integers(0, len(data)))
        if kind == "cut":
            del data[at:]
        elif kind == "flip" and at < len(data):
            # small changes often keep the file well formed (another qubit, another permutation entry)
            data[at] ^= draw(st.one_of(st.integers(1, 7), st.integers(1, 255)))
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        elif kind == "varint":
            data[at:at] = draw(st.sampled_from(HUGE))
        elif kind == "delete":
            del data[at:at + draw(st.integers(1, 8))]
    return bytes(data)


def use(value):
    """Uses a loaded value the way a program would: a file that loads is consistent, so no internal failure may
    follow. (Whether the members of a class are equal is for the randomized check to say, as the command line
    asks it before anything else.)"""
    if isinstance(value, ECCs):
        str(value)
        if value.check():
            return
        value.to_identity_circuits()
        if len(value) <= 20:
            IdentityProver.build_from_eccs(value, additional_size=1, count_limit=50)
    else:
        for identity in value.get_assumed()[:2]:
            value.par_apply_rules(identity, 1)
            value.prove_identity(identity, 1, 20)


def read_any(path):
    """Reads the file as every type; returns what loaded. A bad file fails as ValueError only."""
    loaded = []
    for reader in READERS:
        try:
            loaded.append(reader(path))
        except ValueError as e:
            assert str(e).startswith("Failed to read postcard data: "), str(e)
    return loaded


@pytest.fixture(scope="module")
def fuzz_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("fuzz") / "f.bin")


@settings(max_examples=FUZZ_EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.one_of(st.binary(max_size=300), mutated()))
def test_fuzzed_files_fail_cleanly(fuzz_path, data):
    with open(fuzz_path, "wb") as f:
        f.write(data)
    for value in read_any(fuzz_path):
        use(value)
        # whatever loads saves, and that file loads and saves again to the same bytes
        value.dump_postcard(fuzz_path)
        with open(fuzz_path, "rb") as f:
            once = f.read()
        type(value).from_postcard(fuzz_path).dump_postcard(fuzz_path)
        with open(fuzz_path, "rb") as f:
            assert f.read() == once
