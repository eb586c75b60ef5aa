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


# ---------------------------------------------------------------------------------------------------------------
# On a Dask cluster of two worker processes


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("distributed")
    with cluster.local_client(2) as c:
        yield c


@pytest.mark.parametrize("partitions", [1, 2, 5])
@pytest.mark.parametrize("n, names, size", CASES)
def test_cluster_equals_one_process(client, n, names, size, partitions):
    levels = []
    eccs, counters = cluster.generate(client, n, gates(names), size, seed=SEED, partitions=partitions,
                                      progress=levels.append)
    assert (eccs, counters) == one_process(n, names, size)
    # The partitions are spread over both workers.
    assert len({p["address"] for p in levels[-1]["partitions"]}) == min(partitions, 2)


@pytest.mark.parametrize("where", ["this process", "cluster"])
def test_user_gate(request, where):
    # A rotation defined here only: every worker defines it, and its adjoint, under the same handles. (Gates are
    # registered for the whole process; this matrix is one no other test defines.)
    from tandrel import _probe as probe

    c, s = np.cos(0.3), np.sin(0.3)
    u = Gate("ry_cluster", [], np.array([[c, -s], [s, c]], dtype=complex))
    # Fresh workers hold the built-in gates only: when tests run before this one registered gates of their own,
    # the rotation has another handle here than on the workers, which the job must refuse clearly.
    fresh = probe.gate_handle(u) == len(probe.builtin_gate_names())
    gs = [u, Gate.from_name("cx")]
    raw, expected = quiet(lambda: RawECCs.generate(Evaluator(2, seed=5), gs, 4))
    c = request.getfixturevalue("client") if where == "cluster" else None
    if c is not None and not fresh:
        with pytest.raises(cluster.ClusterError, match="start the workers afresh"):
            cluster.generate(c, 2, gs, 4, seed=5, partitions=3, progress=no_progress)
        return
    eccs, counters = cluster.generate(c, 2, gs, 4, seed=5, partitions=3, progress=no_progress)
    assert (eccs, counters) == (raw.simplify().filter_single(), expected)


def test_unreachable_scheduler():
    pytest.importorskip("distributed")
    import socket
    import time

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    start = time.monotonic()
    with pytest.raises(cluster.ClusterError, match=f"cannot reach the Dask scheduler at 'tcp://127.0.0.1:{port}'"):
        with cluster.connect(f"tcp://127.0.0.1:{port}", timeout=1):
            pass
    assert time.monotonic() - start < 30


def test_killed_worker_stops_the_job():
    pytest.importorskip("distributed")
    import signal
    import threading
    import time

    with cluster.local_client(2) as c:
        pid = next(iter(c.run(os.getpid).values()))

        def progress(p):
            # Kill a worker while level 4 runs: one representative per chunk makes the level last seconds.
            if p["level"] == 3:
                threading.Timer(0.3, os.kill, (pid, signal.SIGKILL)).start()

        start = time.monotonic()
        with pytest.raises(cluster.ClusterError, match=r"holding partition \d was lost during level 4"):
            cluster.generate(c, 3, gates("h,t,cx"), 5, seed=SEED, partitions=2, progress=progress, chunk_records=15)
        assert time.monotonic() - start < 60


# ---------------------------------------------------------------------------------------------------------------
# Command line


def run_cli(*args, env=None, block_dask=False):
    import subprocess
    import sys

    code = "import sys\n"
    if block_dask:
        code += "sys.modules['distributed'] = None\n"
    code += "from tandrel.__main__ import main\nsys.exit(main(sys.argv[1:]))\n"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})))


def test_cli_workers_write_the_file_of_one_process(tmp_path):
    pytest.importorskip("distributed")
    common = ["generate", "--qubits", "3", "--size", "4", "--seed", "11"]
    here = run_cli(*common, "--out", str(tmp_path / "here.json"))
    workers = min(2, len(os.sched_getaffinity(0)))  # at most one per core
    there = run_cli(*common, "--workers", str(workers), "--out", str(tmp_path / "there.json"))
    assert here.returncode == 0 and there.returncode == 0, there.stderr
    assert (tmp_path / "here.json").read_bytes() == (tmp_path / "there.json").read_bytes()
    assert [line.split(":")[0] for line in there.stdout.splitlines()] == [f"Level {k}" for k in range(1, 5)]
    assert here.stderr.splitlines()[2] == there.stderr.splitlines()[2]  # explored, evaluated, filed


def test_cli_unreachable_scheduler_writes_nothing(tmp_path):
    pytest.importorskip("distributed")
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = tmp_path / "eccs.json"
    r = run_cli("generate", "--cluster", f"tcp://127.0.0.1:{port}", "--out", str(out),
                env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"})
    assert r.returncode == 2
    assert r.stderr.startswith(f"tandrel generate: error: cannot reach the Dask scheduler at 'tcp://127.0.0.1:{port}'")
    assert r.stderr.rstrip().endswith("nothing written") and r.stderr.count("\n") == 1
    assert not out.exists()


@pytest.mark.parametrize(
    "args, block_dask, message",
    [
        (["--workers", "0"], False, "--workers must be at least 1"),
        (["--workers", "2", "--naive"], False, "--naive runs in this process only"),
        (["--workers", "2", "--max-memory", "1G"], False, "--max-memory bounds the search in this process"),
        (["--workers", "2"], True, "--cluster and --workers need Dask"),
        (["--workers", "2", "--cluster", "tcp://127.0.0.1:1"], False, "not allowed with argument"),
    ],
)
def test_cli_refuses_bad_cluster_options(tmp_path, args, block_dask, message):
    out = tmp_path / "eccs.json"
    r = run_cli("generate", "--out", str(out), *args, block_dask=block_dask)
    assert r.returncode == 2 and message in r.stderr and r.stderr.count("\n") == 1, r.stderr
    assert not out.exists()
