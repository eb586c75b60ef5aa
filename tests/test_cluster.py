"""The partitioned search: split over partitions by key, in this process and on a Dask cluster of worker processes,
it gives the classes, their order and the counters of the search of one process with the same seed."""

import functools
import os

import numpy as np
import pytest

from tandrel import Evaluator, Gate, PanicException, RawECCs, cluster
from tandrel import _partition

CASES = [
    (3, "h,t,cx", 4),
    (3, "h,t,cx", 5),
    (3, "h,t,cx", 6),
    (2, "h,x,cx", 5),
    (4, "h,t,cx", 4),
]
SEED = 20240521


def gates(names):
    return [Gate.from_name(n) for n in names.split(",")]


def quiet(f):
    """Runs f with the file descriptor of standard output on /dev/null (the search's progress lines)."""
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        return f()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


@functools.cache
def one_process(n, names, size, seed=SEED):
    raw, counters = quiet(lambda: RawECCs.generate(Evaluator(n, seed=seed), gates(names), size))
    return raw.simplify().filter_single(), counters


def no_progress(p):
    pass


# ---------------------------------------------------------------------------------------------------------------
# Partitions in this process


@pytest.mark.parametrize("partitions", [1, 2, 5])
@pytest.mark.parametrize("n, names, size", CASES)
def test_partitions_in_process_equal_one_process(n, names, size, partitions):
    eccs, counters = cluster.generate(None, n, gates(names), size, seed=SEED, partitions=partitions,
                                      progress=no_progress)
    assert (eccs, counters) == one_process(n, names, size)


@pytest.mark.parametrize("chunk_records", [1, 40, 700])
def test_levels_filed_in_chunks(chunk_records):
    # Small chunks cut every level into many rounds, down to one representative each.
    eccs, counters = cluster.generate(None, 3, gates("h,t,cx"), 5, seed=SEED, partitions=3, progress=no_progress,
                                      chunk_records=chunk_records)
    assert (eccs, counters) == one_process(3, "h,t,cx", 5)


@pytest.mark.parametrize("size", [0, 1, 2])
@pytest.mark.parametrize("names", ["h", "cx", "h,t,cx"])
def test_smallest_searches(names, size):
    eccs, counters = cluster.generate(None, 2, gates(names), size, seed=SEED, partitions=4, progress=no_progress)
    assert (eccs, counters) == one_process(2, names, size)


def test_user_gate():
    # sqrt(X): its adjoint is registered on first use, so the instruction list holds two user gates.
    v = Gate("v", [], 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]))
    gs = [v, Gate.from_name("cx")]
    raw, expected = quiet(lambda: RawECCs.generate(Evaluator(2, seed=5), gs, 4))
    eccs, counters = cluster.generate(None, 2, gs, 4, seed=5, partitions=3, progress=no_progress)
    assert (eccs, counters) == (raw.simplify().filter_single(), expected)


def test_level_progress():
    levels = []
    _, counters = cluster.generate(None, 3, gates("h,t,cx"), 4, seed=SEED, partitions=2, progress=levels.append)
    assert [p["level"] for p in levels] == [1, 2, 3, 4]
    assert [levels[-1][k] for k in ("explored", "evaluated", "filed")] == counters
    # Level 1 files the one-instruction circuits, which come from the empty circuit alone.
    assert levels[0]["explored"] == 1 and levels[0]["evaluated"] == 15
    assert all(p["shuffled"] > 0 for p in levels)


def test_default_progress_prints_a_line_per_level(capsys):
    cluster.generate(None, 2, gates("h,x,cx"), 3, seed=SEED, partitions=2)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines] == ["Level 1", "Level 2", "Level 3"]
    assert "explored" in lines[-1] and "bytes shuffled" in lines[-1]


def test_owners_spread_keys_evenly():
    # The map of a partition uses the low bits of its keys for slots and the high bits as tags: the owner must not
    # fix either.
    keys = np.random.default_rng(1).integers(0, 2**64, size=40000, dtype=np.uint64)
    owners = np.array([_partition.partition_of(int(k), 5) for k in keys])
    assert set(owners) == set(range(5))
    for p in range(5):
        mine = keys[owners == p]
        assert abs(len(mine) - 8000) < 400
        assert abs(np.mean(mine & np.uint64(1)) - 0.5) < 0.03
        assert abs(np.mean(mine >> np.uint64(63)) - 0.5) < 0.03


@pytest.mark.parametrize(
    "words",
    [
        [],
        [0, 1],
        [1, 1, 1],  # one parent and one record announced, no arrays
        [0, 0, 0, 99],  # a word beyond the arrays
    ],
)
def test_malformed_batch_is_refused(words):
    table = _partition.PartitionTable(0, 2, 2, SEED, _partition.generator_words(gates("h"), 2), 3)
    with pytest.raises(PanicException, match="Malformed record batch"):
        table.file([np.array(words, dtype=np.uint64)])
