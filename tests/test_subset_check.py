"""The subset check of raw tables: tables checked against themselves and against larger and smaller tables, the
rewriting into class representatives against exact NumPy unitaries, the reductions on position masks, and the
reading of input permutations that makes sound tables fail."""

import re
import signal

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tandrel import Evaluator, Gate, Instr, PanicException, RawECCs
from tandrel import _probe as probe
from support.unitary import circuit_unitary, perm_matrix

G = {name: Gate.from_name(name) for name in ["h", "x", "t", "cx"]}
# Evaluators tried per table: the faults these tests guard against show up for some evaluators only.
EVALUATORS = 12
ID2 = (0, 1)
SWAP = (1, 0)
NOT_A_SUBSET = re.compile(
    r"No equivalence found during export_equivalence: .*|assertion failed: ecc1\.contains_key\(&bv\.hash_value\(\)\)",
    re.S,
)
NON_DETERMINISTIC = re.compile(r"Non-deterministic equivalence detected during checked equivalence: \n .*", re.S)


def instr(name, *qargs):
    return Instr(G[name], list(qargs))


def circuit(*parts):
    return [instr(*s) for s in parts]


def texts(instrs):
    return [str(i) for i in instrs]


def generate(e, names, max_size):
    return RawECCs.generate(e, [G[x] for x in names], max_size)[0]


def operator(instrs, perm):
    """The instructions followed by the qubit permutation."""
    n = len(perm)
    return perm_matrix(perm, n) @ circuit_unitary(instrs, n)


def equal_up_to_phase(a, b):
    k = np.unravel_index(np.argmax(np.abs(a)), a.shape)
    return abs(b[k]) > 1e-9 and np.allclose(a * (b[k] / a[k]), b, atol=1e-9)


@pytest.fixture(scope="module")
def table3():
    """h, t, cx (tdg added) on 3 qubits up to size 4, with its evaluator and instructions."""
    e = Evaluator(3)
    return e, generate(e, ["h", "t", "cx"], 4), probe.generator_instrs([G[x] for x in ["h", "t", "cx"]], 3)


def test_python_surface():
    assert RawECCs.check_identity_subset.__text_signature__ == "($self, ecc1, evaluator)"
    assert RawECCs.check_identity_subset.__doc__ == "Checks that every identity in `self` is representable in `ecc1`."
    e = Evaluator(2)
    with pytest.raises(TypeError):
        RawECCs(e).check_identity_subset(e, e)


# ---- whole tables ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, names, max_size",
    [
        (2, ["h", "x", "cx"], 5),
        (2, ["h", "t", "cx"], 5),
        (3, ["cx"], 4),
        (3, ["h", "t", "cx"], 3),
        (3, ["h", "t", "cx"], 4),
        (3, ["h", "t", "cx"], 5),
    ],
)
def test_table_is_a_subset_of_itself(n, names, max_size):
    for _ in range(EVALUATORS):
        e = Evaluator(n)
        table = generate(e, names, max_size)
        assert table.check_identity_subset(table, e) is None


def test_smaller_search_is_a_subset_of_larger_and_not_the_reverse():
    # The size-5 table's buckets fill three chunks of the pool.
    for _ in range(2):
        e = Evaluator(3)
        small, large = generate(e, ["h", "t", "cx"], 4), generate(e, ["h", "t", "cx"], 5)
        small.check_identity_subset(large, e)
        before = (small.simplify(), large.simplify())
        with pytest.raises(PanicException) as failure:
            large.check_identity_subset(small, e)
        assert NOT_A_SUBSET.fullmatch(str(failure.value))
        # Both tables stay usable.
        assert (small.simplify(), large.simplify()) == before
        small.check_identity_subset(large, e)
        large.check_identity_subset(large, e)


class Interrupted(Exception):
    pass


def test_interruption_ends_the_check_and_leaves_the_tables_usable():
    e = Evaluator(3)
    table = generate(e, ["h", "t", "cx"], 6)

    def interrupt(*_):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        # The signal arrives while the check runs (it takes many chunks); its handler runs between two of them.
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        with pytest.raises(Interrupted):
            table.check_identity_subset(table, e)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    table.check_identity_subset(table, e)


def test_reading_permutations_before_instructions_fails_on_three_qubits():
    # The two readings agree when both sides of a reduction carry the same permutation, as they always do on
    # two qubits. On three, the permutation-before reading fails the sound size-4 table for about 97% of
    # evaluators and the size-5 table for every one of a thousand tried.
    for _ in range(EVALUATORS):
        e = Evaluator(3)
        table = generate(e, ["h", "t", "cx"], 5)
        with pytest.raises(PanicException) as failure:
            probe.check_identity_subset(table, table, e, perm_before=True)
        assert NON_DETERMINISTIC.fullmatch(str(failure.value))
        table.check_identity_subset(table, e)


def test_smallest_equivalence_that_the_permutation_reading_splits():
    # cx(0, 2) cx(2, 0) followed by (2 1 0) is cx(2, 0): two sides of one equivalence of a cx table that carry
    # different permutations, which the permutation-before reading rewrites to different results.
    side1 = (circuit(("cx", 0, 2), ("cx", 2, 0)), (2, 1, 0))
    side2 = (circuit(("cx", 2, 0)), (0, 1, 2))
    assert equal_up_to_phase(operator(*side1), operator(*side2))
    e = Evaluator(3)
    table = generate(e, ["cx"], 3)
    after = [probe.checked_equivalent(table, *side, e) for side in (side1, side2)]
    assert texts(after[0][0]) == texts(after[1][0]) and after[0][1] == after[1][1]
    assert equal_up_to_phase(operator(*after[0]), operator(*side2))
    before = [probe.checked_equivalent(table, *side, e, perm_before=True) for side in (side1, side2)]
    assert (texts(before[0][0]), before[0][1]) != (texts(before[1][0]), before[1][1])


# ---- rewriting -----------------------------------------------------------------------------------------------------


@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_rewriting_keeps_the_operator(table3, data):
    # Every circuit no longer than the search's size is covered by the table.
    e, table, instrs = table3
    circ = data.draw(st.lists(st.sampled_from(instrs), max_size=4))
    perm = tuple(data.draw(st.permutations(range(3))))
    out, out_perm = probe.checked_equivalent(table, circ, perm, e)
    assert equal_up_to_phase(operator(out, out_perm), operator(circ, perm))


def test_members_of_a_class_rewrite_to_one_result():
    e = Evaluator(3)
    table = generate(e, ["h", "t", "cx"], 3)
    for _, members in probe.raw_eccs_simplified(table):
        results = {(tuple(texts(out)), p) for out, p in (probe.checked_equivalent(table, c, q, e) for c, q in members)}
        assert len(results) == 1


def test_export_equivalence():
    e = Evaluator(2)
    table = RawECCs(e)
    probe.raw_eccs_add_entry(table, 7, ID2, ID2, probe.ALIAS_NIL, circuit(("h", 0)))
    probe.raw_eccs_add_entry(table, 7, ID2, ID2, probe.ALIAS_NIL, circuit(("x", 0)))
    # Placed by (1 0) on both sides, t(0) x(1) is t(1) x(0) with the identity: it shares x(0) with the second member.
    instrs1, perm1, instrs2, perm2 = probe.export_equivalence(table, 7, SWAP, circuit(("t", 0), ("x", 1)), SWAP)
    assert (texts(instrs1), perm1, texts(instrs2), perm2) == (["t(1)"], ID2, [], ID2)
    message = "No equivalence found during export_equivalence: h(0) (0 1), x(0) (0 1) = t(1), cx(0, 1) (1 0)"
    with pytest.raises(PanicException, match="^" + re.escape(message) + "$"):
        probe.export_equivalence(table, 7, SWAP, circuit(("t", 0), ("cx", 1, 0)), ID2)


def test_circuit_outside_the_table_fails():
    e = Evaluator(2)
    with pytest.raises(PanicException, match="^no entry found for key$"):
        probe.checked_equivalent(RawECCs(e), circuit(("h", 0)), (0, 1), e)


# ---- reductions ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "circ1, perm1, circ2, perm2, left1, left2",
    [
        # Identical circuits cancel completely.
        ([("h", 0), ("cx", 0, 1), ("t", 1)], SWAP, [("h", 0), ("cx", 0, 1), ("t", 1)], SWAP, [], []),
        # No common front or back surface gate: nothing changes.
        (
            [("h", 0), ("cx", 0, 1)],
            ID2,
            [("x", 1), ("cx", 1, 0)],
            ID2,
            [("h", 0), ("cx", 0, 1)],
            [("x", 1), ("cx", 1, 0)],
        ),
        # Front gates cancel pass after pass: h(0) uncovers cx(0, 1).
        ([("h", 0), ("cx", 0, 1), ("t", 1)], ID2, [("h", 0), ("cx", 0, 1), ("x", 0)], ID2, [("t", 1)], [("x", 0)]),
        # Back gates are compared after the trailing permutations: h(0) then (1 0) ends like h(1).
        ([("x", 1), ("h", 0)], SWAP, [("t", 0), ("h", 1)], ID2, [("x", 1)], [("t", 0)]),
    ],
)
def test_reduce_equivalence(circ1, perm1, circ2, perm2, left1, left2):
    changed, out1, out2 = probe.reduce_equivalence(circuit(*circ1), perm1, circuit(*circ2), perm2)
    assert (changed, texts(out1), texts(out2)) == (
        left1 != circ1,
        texts(circuit(*left1)),
        texts(circuit(*left2)),
    )


def test_unequal_removals_fail_with_the_masks():
    with pytest.raises(PanicException, match="^mask1f: 0, mask1b: 0, mask2f: 6, mask2b: 6$"):
        probe.reduce_equivalence(circuit(("h", 0)), ID2, circuit(("h", 0), ("x", 0), ("h", 0)), ID2)


@pytest.mark.parametrize(
    "circ, mask, expected",
    [
        ([("h", 0), ("cx", 0, 1), ("x", 1), ("t", 2)], 0b1111, [("h(0)", 0), ("t(2)", 3)]),
        # Cleared positions do not block later gates.
        ([("h", 0), ("cx", 0, 1), ("x", 1), ("t", 2)], 0b1110, [("cx(0, 1)", 1), ("t(2)", 3)]),
        ([("h", 0), ("cx", 0, 1), ("x", 1), ("t", 2)], 0b0100, [("x(1)", 2)]),
        ([("h", 0)], 0, []),
    ],
)
def test_surface_gates_hashmap(circ, mask, expected):
    assert [(str(g), k) for g, k in probe.surface_gates_hashmap(circuit(*circ), mask)] == expected


@pytest.mark.parametrize(
    "circ1, circ2, masks",
    [
        ([("h", 0), ("cx", 0, 1), ("t", 1)], [("h", 0), ("cx", 0, 1), ("x", 0)], (0b100, 0b100)),
        ([("h", 0)], [("x", 0)], (0b1, 0b1)),
        ([], [("x", 0)], (0, 0b1)),
    ],
)
def test_reduce_equivalence_front(circ1, circ2, masks):
    assert probe.reduce_equivalence_front(circuit(*circ1), circuit(*circ2)) == masks


def test_retain_by_masks():
    circ = circuit(("h", 0), ("x", 0), ("t", 0), ("h", 1))
    # Position k needs bit k of the front mask and bit 3 - k of the back mask.
    removed, kept = probe.retain_by_masks(circ, 0b1110, 0b1110)
    assert (removed, texts(kept)) == (2, ["x(0)", "t(0)"])


LONG = [instr("h", 0)] * 65


@pytest.mark.parametrize(
    "call",
    [
        lambda: probe.reduce_equivalence(LONG, ID2, LONG[:1], ID2),
        lambda: probe.reduce_equivalence(LONG[:1], ID2, LONG, ID2),
        lambda: probe.reduce_equivalence_front(LONG, LONG),
        lambda: probe.retain_by_masks(LONG, 2**64 - 1, 2**64 - 1),
        lambda: probe.surface_gates_hashmap(LONG, 2**64 - 1),
    ],
)
def test_more_than_64_instructions_are_refused(call):
    with pytest.raises(PanicException, match="a circuit of 65 instructions is longer than the 64 positions of a mask"):
        call()


def test_64_instructions_fill_the_masks():
    changed, out1, out2 = probe.reduce_equivalence(LONG[:64], ID2, LONG[:64], ID2)
    assert (changed, out1, out2) == (True, [], [])
    assert probe.reduce_equivalence_front(LONG[:64], LONG[:1]) == (2**64 - 2, 0)
