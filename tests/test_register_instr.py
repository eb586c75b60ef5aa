"""Register-level instructions: Argument, Instruction and calling a Gate; display, equality, hash, copies,
conversion failures and the type stubs."""

import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import tandrel
from tandrel import Argument, Gate, Instr, Instruction, PanicException
from support.siphash_ref import python_hash_of_bytes

WORD = struct.calcsize("N")  # the native word the index and the counts are hashed as


def gate(name):
    return Gate.from_name(name)


def q(i):
    return Argument("q", i)


def c(i):
    return Argument("c", i)


def table_args(written):
    """Register arguments are written as "q[0]" in the tables (so that they hold no objects of the module);
    every other value is passed as it is."""
    out = []
    for a in written:
        m = re.fullmatch(r"(\w+)\[(\d+)\]", a) if isinstance(a, str) else None
        out.append(Argument(m[1], int(m[2])) if m else a)
    return out


# ---- calling a gate -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, kind, text",
    [
        ("cx", (0, 1), Instr, "cx(0, 1)"),
        ("rz(pi/3)", (4,), Instr, "rz(pi/3)(4)"),
        ("swap", (np.uint8(7), True), Instr, "swap(7, 1)"),  # anything with __index__
        ("cx", ("q[0]", "q[1]", "c[0]"), Instruction, "cx q[0], q[1], c[0];"),
        ("h", ("q[3]",), Instruction, "h q[3];"),
        ("h", ("q[0]", "q[0]", "c[1]"), Instruction, "h q[0], q[0], c[1];"),  # classical arguments take any repeats
    ],
)
def test_calling_a_gate(name, args, kind, text):
    g, args = gate(name), table_args(args)
    result = g(*args)
    assert type(result) is kind and str(result) == text
    if kind is Instr:
        assert hash(result) == hash(Instr(g, [int(a) for a in args]))
    else:
        nq = g.nqargs
        assert result == Instruction(g, list(args[:nq]), list(args[nq:]))


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("cx", (0,), PanicException, "Number of arguments not match for gate cx"),
        ("cx", (), PanicException, "Number of arguments not match for gate cx"),
        ("rz(pi/3)", (0, 1), PanicException, "Number of arguments not match for gate rz(pi/3)"),
        ("cx", ("q[0]",), PanicException, "range end index 2 out of range for slice of length 1"),
        # A repeated qubit or the empty-slot marker would make an instruction that corrupts any state it touches.
        ("cx", (3, 3), PanicException, "Qubit arguments must be unique"),
        ("h", (255,), PanicException, "Qubit index 255 is reserved for an absent qubit argument"),
        ("cx", (0, "q[1]"), TypeError, None),  # neither all integers nor all arguments
        ("cx", (0, 256), TypeError, None),
        ("h", (-1,), TypeError, None),
        ("h", (("q", 0),), TypeError, None),  # the tuple form belongs to the constructor only
        ("h", ("0",), TypeError, None),
    ],
)
def test_calling_a_gate_fails(name, args, error, message):
    with pytest.raises(error) as info:
        gate(name)(*table_args(args))
    if message is not None:
        assert str(info.value) == message


def test_calling_a_three_qubit_gate():
    ccx = Gate("ccx", [], np.eye(8, dtype=np.complex128)[[0, 1, 2, 3, 4, 5, 7, 6]])
    assert str(ccx(q(0), q(1), q(2), c(0))) == "ccx q[0], q[1], q[2], c[0];"
    with pytest.raises(PanicException) as info:
        ccx(0, 1, 2)  # a compact instruction holds two qubits at most
    assert str(info.value) == "index out of bounds: the len is 2 but the index is 2"


def test_calling_takes_no_keywords():
    with pytest.raises(TypeError):
        gate("h")(qubit=0)


# ---- equality, hash and display -------------------------------------------------------------------------------------


SAME = [
    (lambda: Instruction(gate("cx"), [("q", 0), ("q", 1)]), lambda: Instruction(gate("cx"), [q(0), q(1)], [])),
    (lambda: Instruction(gate("h"), (("q", 2),), [("c", 0)]), lambda: Instruction(gate("h"), [q(2)], (c(0),))),
    (lambda: Instruction(Gate("hadamard", [], gate("h").matrix), []), lambda: Instruction(gate("h"), [])),
    (lambda: Argument("q", 7), lambda: q(7)),
]

DIFFERENT = [
    (lambda: q(0), lambda: Argument("r", 0)),
    (lambda: q(0), lambda: q(1)),
    (lambda: Instruction(gate("cx"), [q(0), q(1)]), lambda: Instruction(gate("cx"), [q(1), q(0)])),
    (lambda: Instruction(gate("cx"), [q(0), q(1)]), lambda: Instruction(gate("cz"), [q(0), q(1)])),
    (lambda: Instruction(gate("cx"), [q(0), q(1)]), lambda: Instruction(gate("cx"), [q(0)], [q(1)])),
    (lambda: Instruction(gate("h"), [q(0)]), lambda: Instruction(gate("h"), [q(0), q(0)])),
]


@pytest.mark.parametrize("make_a, make_b", SAME)
def test_equal_forms_hash_alike(make_a, make_b):
    a, b = make_a(), make_b()
    assert a == b and not (a != b) and hash(a) == hash(b) and str(a) == str(b) and repr(a) == repr(b)
    assert len({a, b}) == 1


@pytest.mark.parametrize("make_a, make_b", DIFFERENT)
def test_different_values_are_unequal(make_a, make_b):
    a, b = make_a(), make_b()
    assert a != b and not (a == b) and hash(a) != hash(b)


def word(n):
    return n.to_bytes(WORD, "little")


def argument_bytes(regid, index):
    return regid.encode() + b"\xff" + word(index)


@pytest.mark.parametrize(
    "make, data",
    [
        (lambda: Argument("q", 0), argument_bytes("q", 0)),
        (lambda: Argument("", 2**(8 * WORD) - 1), argument_bytes("", 2**(8 * WORD) - 1)),
        (lambda: Argument("r\u00e9g", 300), argument_bytes("r\u00e9g", 300)),
        (
            lambda: Instruction(gate("cx"), [("q", 0), ("q", 1)], [("c", 5)]),
            struct.pack("<H", 9) + word(2) + argument_bytes("q", 0) + argument_bytes("q", 1) + word(1)
            + argument_bytes("c", 5),
        ),
        (lambda: Instruction(gate("rz(pi/3)"), []), struct.pack("<H", 17) + word(0) + word(0)),
    ],
    ids=["q0", "max-index", "utf8", "cx", "empty"],
)
def test_hash_is_siphash_of_the_fields(make, data):
    assert hash(make()) == python_hash_of_bytes([data])[0]


@pytest.mark.parametrize(
    "make, text, debug",
    [
        (lambda: q(0), "q[0]", 'Argument { regid: "q", index: 0 }'),
        (lambda: Argument("", 0), "[0]", 'Argument { regid: "", index: 0 }'),
        (lambda: Argument('a"b\\c', 1), 'a"b\\c[1]', 'Argument { regid: "a\\"b\\\\c", index: 1 }'),
        (lambda: Argument("\t\n\r\0", 2), "\t\n\r\0[2]", 'Argument { regid: "\\t\\n\\r\\0", index: 2 }'),
        (lambda: Argument("\x01\x7f\x85\u00e9\u2020", 3), "\x01\x7f\x85\u00e9\u2020[3]",
         'Argument { regid: "\\u{1}\\u{7f}\\u{85}\u00e9\u2020", index: 3 }'),
        (
            lambda: Instruction(gate("cx"), [q(0), q(1)]),
            "cx q[0], q[1];",
            'Instruction { gate: Gate(9 -> cx), qargs: [Argument { regid: "q", index: 0 }, '
            'Argument { regid: "q", index: 1 }], cargs: [] }',
        ),
        (
            lambda: Instruction(gate("rz(pi/3)"), [q(2)], [c(0)]),
            "rz(pi/3) q[2], c[0];",
            'Instruction { gate: Gate(17 -> rz(pi/3)), qargs: [Argument { regid: "q", index: 2 }], '
            'cargs: [Argument { regid: "c", index: 0 }] }',
        ),
        (lambda: Instruction(gate("h"), []), "h ;", "Instruction { gate: Gate(1 -> h), qargs: [], cargs: [] }"),
        (lambda: Instruction(gate("h"), [], [c(1)]), "h c[1];",
         'Instruction { gate: Gate(1 -> h), qargs: [], cargs: [Argument { regid: "c", index: 1 }] }'),
    ],
)
def test_display_and_debug_forms(make, text, debug):
    value = make()
    assert (str(value), repr(value)) == (text, debug)


# ---- values and copies ----------------------------------------------------------------------------------------------


def test_attributes_are_copies():
    given = q(0)
    inst = Instruction(gate("cx"), [given, ("q", 1)])
    given.index = 9
    read = inst.qargs
    read[0].index = 5
    read.append(q(3))
    inst.cargs.append(c(0))
    g = inst.gate
    assert str(inst) == "cx q[0], q[1];" and g == gate("cx")

    inst.qargs = [Argument("q", 5)]
    inst.cargs = (c(2), c(2))
    inst.gate = gate("h")
    assert str(inst) == "h q[5], c[2], c[2];"
    assert inst.qargs == [q(5)] and type(inst.qargs) is list

    arg = q(1)
    arg.regid, arg.index = "anc", 4
    assert (arg.regid, arg.index, str(arg)) == ("anc", 4, "anc[4]")


def test_arguments_need_not_match_the_gate():
    assert str(Instruction(gate("cx"), [("q", 0)])) == "cx q[0];"
    assert str(Instruction(gate("cx"), [q(1), q(1)])) == "cx q[1], q[1];"


# ---- conversion failures --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Argument("q", -1), OverflowError),
        (lambda: Argument("q", 2**(8 * WORD)), OverflowError),
        (lambda: Argument("q", 1.0), TypeError),
        (lambda: Argument(0, 0), TypeError),
        (lambda: Instruction(gate("cx"), "q"), TypeError),
        (lambda: Instruction(gate("cx"), [("q", 0)], "c"), TypeError),
        (lambda: Instruction(gate("cx"), 5), TypeError),
        (lambda: Instruction(gate("cx"), [["q", 0]]), TypeError),
        (lambda: Instruction(gate("cx"), [("q", 0, 1)]), TypeError),
        (lambda: Instruction(gate("cx"), [(0, 0)]), TypeError),
        (lambda: Instruction(gate("cx"), [("q", -1)]), OverflowError),
        (lambda: Instruction(gate("cx"), [], None), TypeError),
        (lambda: Instruction("cx", []), TypeError),
    ],
)
def test_constructor_conversion_errors(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize(
    "attr, value, error",
    [
        ("qargs", [("q", 5)], TypeError),  # setters take Argument objects only
        ("qargs", ["q[5]", None], TypeError),
        ("cargs", "c", TypeError),
        ("cargs", None, TypeError),
        ("gate", "cx", TypeError),
    ],
)
def test_instruction_setter_errors_change_nothing(attr, value, error):
    inst = Instruction(gate("cx"), [q(0), q(1)], [c(0)])
    with pytest.raises(error, match=attr):
        setattr(inst, attr, table_args(value) if isinstance(value, list) else value)
    assert str(inst) == "cx q[0], q[1], c[0];"


@pytest.mark.parametrize("attr, value, error", [("index", -1, OverflowError), ("regid", 5, TypeError)])
def test_argument_setter_errors_change_nothing(attr, value, error):
    arg = q(3)
    with pytest.raises(error):
        setattr(arg, attr, value)
    assert arg == q(3)


@pytest.mark.parametrize(
    "make, attr",
    [(lambda: q(0), "regid"), (lambda: q(0), "index"), (lambda: Instruction(gate("h"), []), "gate"),
     (lambda: Instruction(gate("h"), []), "qargs"), (lambda: Instruction(gate("h"), []), "cargs")],
)
def test_deleting_an_attribute(make, attr):
    with pytest.raises(AttributeError) as info:
        delattr(make(), attr)
    assert str(info.value) == "can't delete attribute"


# ---- Python conventions ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, make", [(Argument, q), (Instruction, lambda i: Instruction(gate("h"), [q(i)]))])
def test_conventions(cls, make):
    a, b = make(0), make(1)
    assert (a == 0) is False and (a != "q[0]") is True
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "builtins"


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (Argument, "(regid, index)", "A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions."),
        (Argument.__init__, None, 'Creates a register argument like `("q", 0)`.'),
        (Instruction, "(gate, qargs, cargs=...)",
         "A high-level instruction with gate + explicit quantum/classical register arguments."),
        (Instruction.__init__, None, "Creates a high-level instruction with explicit quantum/classical arguments."),
        (Gate.__call__, "($self, *args)",
         "Binds arguments and returns either compact `Instr` (integer qargs)\n"
         "or high-level `Instruction` (register-style args)."),
    ],
    ids=["Argument", "Argument.__init__", "Instruction", "Instruction.__init__", "Gate.__call__"],
)
def test_docstrings(obj, signature, doc):
    assert obj.__doc__ == doc
    if signature is not None:
        assert obj.__text_signature__ == signature


def test_registration_order():
    names = [n for n in vars(tandrel.tandrel) if isinstance(getattr(tandrel.tandrel, n), type)]
    assert names[:4] == ["Argument", "Instruction", "Gate", "Instr"]


def test_type_stubs_give_both_results_of_calling_a_gate(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(
        "from tandrel.tandrel import Argument, Gate, Instruction\n"
        "g = Gate.from_name('cx')\n"
        "assert g is not None\n"
        "reveal_type(g(0, 1))\n"
        "reveal_type(Instruction(g, [('q', 0), Argument('q', 1)]).cargs)\n"
        "g('0')\n"
    )
    # mypy finds the package as the interpreter does (installed, or on PYTHONPATH for a dev build)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, "use.py"],
        cwd=tmp_path, capture_output=True, text=True,
    ).stdout
    own = [line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("use.py:")]
    assert own == [
        'note: Revealed type is "tandrel.tandrel.Instr | tandrel.tandrel.Instruction"',
        'note: Revealed type is "list[tandrel.tandrel.Argument]"',
        'error: Argument 1 to "__call__" of "Gate" has incompatible type "str"; expected "int | Argument"'
        "  [arg-type]",
    ]
