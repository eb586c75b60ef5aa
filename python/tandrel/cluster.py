"""The search on a Dask cluster, with the same classes as the search of one process.

    from dask.distributed import Client
    from tandrel import Gate, cluster

    with Client("tcp://scheduler:8786") as client:
        eccs, counters = cluster.generate(client, 3, [Gate.from_name(g) for g in ("h", "t", "cx")], 8, seed=1)

returns what ``RawECCs.generate(Evaluator(3, seed=1), gates, 8)`` followed by ``simplify()`` and
``filter_single()`` returns, and the same counters. The table of buckets is split into partitions by evaluation
key, each held by a Dask actor wrapping a ``tandrel._partition.PartitionTable``; the search runs level by level:
every partition extends its representatives of the last level, sends each record to the partition that owns its
key (directly, worker to worker) and files the records it receives in the order the search of one process files
them. Circuits travel as packed instruction words, the evaluator as its seed.

Needs ``dask[distributed]`` (the ``tandrel[cluster]`` extra). With ``client=None`` the partitions run in this
process, which shows the partitioned search without a cluster.
"""

from __future__ import annotations

import contextlib
import secrets
import time
from typing import Any, Callable, Iterator, Sequence

import numpy as np

# Records filed per chunk of a level, over all partitions: the records of a chunk are held in memory (by their
# senders, then by their receivers) until they are filed. About 24 bytes each, so 24 MB in flight.
CHUNK_RECORDS = 1 << 20
# Seconds a partition waits for the records of a live peer (they are ready when it asks for them).
PEER_TIMEOUT = 120.0
# Seconds between checks that every partition's worker is alive while a call runs.
POLL_SECONDS = 0.5


class ClusterError(RuntimeError):
    """The cluster could not finish the job: a scheduler that cannot be reached, a worker lost (killed, crashed or
    out of memory). The job stops; nothing is returned."""


class PartitionPanic(Exception):
    """An internal failure inside a partition, carried back to the client (where it is raised as
    ``PanicException`` again, as the search of one process raises it)."""


def generate(
    client: Any,
    nqubits: int,
    gates: Sequence[Any],
    max_size: int,
    *,
    seed: int | None = None,
    partitions: int | None = None,
    progress: Callable[[dict], object] | None = None,
    chunk_records: int = CHUNK_RECORDS,
) -> tuple[Any, list[int]]:
    """Generates the classes of the gate set on a Dask cluster: ``(ECCs, [explored, evaluated, filed])``, equal to
    ``RawECCs.generate(Evaluator(nqubits, seed=seed), gates, max_size)`` followed by ``simplify()`` and
    ``filter_single()``.

    ``client`` is a ``dask.distributed.Client`` (or None to run the partitions in this process); ``partitions``
    defaults to the number of workers; a ``seed`` of None draws one. ``progress`` is called after every level with
    a dict of counts (``level``, ``explored``, ``evaluated``, ``filed``, ``buckets``, ``shuffled`` bytes between
    partitions, ``client_bytes``, ``seconds`` and ``phase_seconds`` of the level, and per partition its counts and,
    on a cluster, its worker's memory); by default a line per level goes to standard output.
    A lost worker, or a scheduler that cannot be reached, raises ``ClusterError``.
    """
    from tandrel import Evaluator
    from tandrel import _partition

    if not 1 <= nqubits <= 8:
        raise ValueError(f"nqubits must be between 1 and 8, got {nqubits}")
    if max_size < 0:
        raise ValueError(f"max_size must not be negative, got {max_size}")
    if any(g.angle is not None for g in gates):  # the partitions' level loop knows no parameter rule
        raise ValueError("the cluster search takes fixed-angle gate sets only")
    if seed is None:
        seed = secrets.randbits(64)
    if not 0 <= seed < 2**64:
        raise ValueError(f"seed must be between 0 and {2**64 - 1}, got {seed}")
    Evaluator(nqubits, seed=seed)  # refuses what the partitions would refuse, before any work
    words = _partition.generator_words(list(gates), nqubits)
    definitions = _gate_definitions(gates, words)
    if partitions is None:
        partitions = 1 if client is None else max(1, len(_workers(client)))
    if partitions < 1:
        raise ValueError(f"partitions must be at least 1, got {partitions}")
    if progress is None:
        progress = _print_level
    args = (partitions, nqubits, seed, words, max_size)

    backend: _InProcess | _OnCluster
    backend = _InProcess(args) if client is None else _OnCluster(client, args, definitions)
    with backend:
        counters = _search(backend, len(words), progress, max(1, chunk_records))
        eccs = _partition.merge_classes(nqubits, backend.classes())
    return eccs, counters


@contextlib.contextmanager
def local_client(workers: int, **cluster_options: Any) -> Iterator[Any]:
    """A client of a new cluster of `workers` processes on this machine (one thread each), closed on exit. The
    cluster's own log lines are silenced: a job reports its failures itself, as one error."""
    import logging

    from dask.distributed import Client, LocalCluster

    # The workers share the machine's cores: threads of a pool that wait for work must not spin on them.
    options = dict(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                   silence_logs=logging.CRITICAL, env={"OMP_WAIT_POLICY": "PASSIVE"})
    options.update(cluster_options)
    try:
        local = _start_shielded(lambda: LocalCluster(**options))
        with local as cluster, Client(cluster) as client:
            yield client
    finally:
        _stop_resource_tracker()


def _stop_resource_tracker() -> None:
    """Waits for the helper process that multiprocessing started beside the workers to end, so that none outlives
    the job (it would end on its own a moment after this process). It ends once no process holds its pipe: while
    other processes of this one run (another cluster), it stays."""
    import multiprocessing
    from multiprocessing import resource_tracker

    stop = getattr(getattr(resource_tracker, "_resource_tracker", None), "_stop", None)
    if stop is not None and not multiprocessing.active_children():
        try:
            stop()
        except (OSError, ValueError, AttributeError):
            pass


def _start_shielded(start: Callable[[], Any]) -> Any:
    """Runs `start()` (which starts worker processes) so that Ctrl-C reaches this process alone, while this
    process stays interruptible. Ctrl-C on a terminal reaches every process of its group: the workers must ignore
    it (they inherit the ignored signal, so this process ignores it while they start), and the client, which gets
    it, stops the job and closes the cluster. While the signal is ignored here, a sentinel process of the same
    group that does not ignore it tells whether Ctrl-C came: then what was started is closed and
    KeyboardInterrupt raised."""
    import signal
    import subprocess
    import sys
    import threading

    if threading.current_thread() is not threading.main_thread():
        return start()
    # Started before the signal is ignored: it dies of Ctrl-C, and of end of input when this process is done.
    sentinel = subprocess.Popen(
        [sys.executable, "-S", "-c", "import signal, sys\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\nsys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = start()
        except BaseException as e:  # handed to the calling thread
            outcome["error"] = e

    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        starter = threading.Thread(target=run, name="tandrel-cluster-start", daemon=True)
        starter.start()
        while starter.is_alive() and sentinel.poll() is None:
            starter.join(0.05)
        starter.join()
    finally:
        signal.signal(signal.SIGINT, previous)
        sentinel.stdin.close()
        interrupted = sentinel.wait() == -signal.SIGINT
    if interrupted:
        if "value" in outcome:
            outcome["value"].close()
        raise KeyboardInterrupt
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@contextlib.contextmanager
def connect(address: str, timeout: float | None = None) -> Iterator[Any]:
    """A client of the scheduler at `address`; a scheduler that does not answer within `timeout` seconds (by
    default Dask's ``distributed.comm.timeouts.connect``) raises ClusterError."""
    from dask.distributed import Client

    options = {} if timeout is None else {"timeout": timeout}
    try:
        client = Client(address, **options)
    except (OSError, TimeoutError, ValueError) as e:
        raise ClusterError(f"cannot reach the Dask scheduler at {address!r} ({e})") from None
    with client:
        yield client


def generate_on(address: str | None, workers: int | None, nqubits: int, gates: Sequence[Any], max_size: int, *,
                seed: int | None = None, progress: Callable[[dict], object] | None = None) -> tuple[Any, list[int]]:
    """`generate` on the cluster of the scheduler at `address`, or else on a new cluster of `workers` processes on
    this machine (closed when done), with one partition per worker."""
    with connect(address) if address is not None else local_client(workers or 1) as client:
        return generate(client, nqubits, gates, max_size, seed=seed, progress=progress)


# ---------------------------------------------------------------------------------------------------------------
# The level loop, the same in this process and on a cluster


def _search(backend: "_InProcess | _OnCluster", ninstrs: int, progress: Callable[[dict], object], chunk_records: int):
    level_total, level = 1, 0  # the empty circuit, alone at level 0
    infos: list | None = None
    chunk = max(1, chunk_records // max(1, ninstrs))
    while level_total:
        start = time.perf_counter()
        opened = shuffled = client_bytes = 0
        phases = dict.fromkeys(["extend", "file", "positions"], 0.0)
        backend.level = level + 1
        for lo in range(0, level_total, chunk):
            hi = min(lo + chunk, level_total)
            t0 = time.perf_counter()
            shuffled += backend.extend(lo, hi)
            t1 = time.perf_counter()
            keys = backend.file()
            t2 = time.perf_counter()
            positions = _positions(keys, opened)
            # After the level's last chunk the partitions go on to the next level and report.
            infos = backend.set_positions(positions, hi == level_total)
            phases["extend"] += t1 - t0
            phases["file"] += t2 - t1
            phases["positions"] += time.perf_counter() - t2
            opened += sum(len(k) for k in keys)
            client_bytes += sum(k.nbytes for k in keys) + sum(p.nbytes for p in positions)
        level += 1
        assert infos is not None
        counters = [sum(i["counters"][k] for i in infos) for k in range(3)]
        progress(
            {
                "level": level,
                "explored": counters[0],
                "evaluated": counters[1],
                "filed": counters[2],
                "buckets": sum(i["buckets"] for i in infos),
                "shuffled": shuffled,
                "client_bytes": client_bytes,
                "seconds": time.perf_counter() - start,
                "phase_seconds": phases,
                "partitions": infos,
            }
        )
        level_total = opened
    return counters


def _positions(keys: list, offset: int) -> list:
    """The level positions of the opened circuits: each partition's opening keys are sorted and no key occurs
    twice, so a key's position is the number of smaller keys over all partitions."""
    out = []
    for mine in keys:
        pos = np.full(len(mine), offset, dtype=np.uint64)
        for theirs in keys:
            pos += np.searchsorted(theirs, mine).astype(np.uint64)
        out.append(pos)
    return out


def _print_level(p: dict) -> None:
    rss = [i["rss"] for i in p["partitions"] if "rss" in i]
    worker = f", largest worker {max(rss) / 2**20:.0f} MB" if rss else ""
    print(
        f"Level {p['level']}: {p['explored']} explored, {p['buckets']} ECCs, {p['evaluated']} circs, "
        f"{p['filed']} circs perm, {p['shuffled']} bytes shuffled ({p['seconds']:.2f} s{worker})",
        flush=True,
    )


def _gate_definitions(gates: Sequence[Any], words: np.ndarray) -> list:
    """(handle, name, params, matrix) of every gate the instructions use, by handle: a worker registers them in this
    order and must find the same handles, since instructions travel as packed words."""
    from tandrel import _partition

    by_handle: dict[int, Any] = {}
    for g in list(gates) + [g.adjoint() for g in gates]:
        by_handle.setdefault(_partition.gate_handle(g), g)
    used = {int(w) & 0xFFFF for w in words}
    return [(h, g.name, list(g.params), np.asarray(g.matrix)) for h, g in sorted(by_handle.items()) if h in used]


def _register_gates(definitions: list) -> None:
    from tandrel import Gate
    from tandrel import _partition

    for handle, name, params, matrix in definitions:
        got = _partition.gate_handle(Gate(name, params, matrix))
        if got != handle:
            raise ClusterError(
                f"gate {name!r} is gate {handle} on the client but gate {got} on this worker (the worker has other "
                "gates registered): start the workers afresh"
            )


# ---------------------------------------------------------------------------------------------------------------
# Partitions in this process


class _InProcess:
    def __init__(self, args: tuple) -> None:
        from tandrel import _partition

        partitions, nqubits, seed, words, max_size = args
        self.parts = [_partition.PartitionTable(i, partitions, nqubits, seed, words, max_size) for i in range(partitions)]
        self.outboxes: list = []
        self.level = 0

    def __enter__(self) -> "_InProcess":
        return self

    def __exit__(self, *exc: object) -> None:
        self.parts = []

    def extend(self, lo: int, hi: int) -> int:
        self.outboxes = [p.extend(lo, hi) for p in self.parts]
        return sum(b.nbytes for out in self.outboxes for b in out if b is not None)

    def file(self) -> list:
        received = [[out[r] for out in self.outboxes if out[r] is not None] for r in range(len(self.parts))]
        self.outboxes = []
        return [p.file(batches) for p, batches in zip(self.parts, received)]

    def set_positions(self, positions: list, last: bool) -> list | None:
        for p, pos in zip(self.parts, positions):
            p.set_positions(pos)
        if not last:
            return None
        for p in self.parts:
            p.next_level()
        return [dict(p.info(), counters=p.counters()) for p in self.parts]

    def classes(self) -> list:
        return [p.classes() for p in self.parts]


# ---------------------------------------------------------------------------------------------------------------
# Partitions on a Dask cluster


def _workers(client: Any) -> list:
    """The addresses of the cluster's workers, all of them (newer clients list only a few unless asked)."""
    try:
        info = client.scheduler_info(n_workers=-1)
    except TypeError:  # a client from before the argument, which lists every worker
        info = client.scheduler_info()
    return sorted(info["workers"])


def _panic_safe(method: Callable) -> Callable:
    """Runs an actor method so that an internal failure (PanicException, which is not an Exception) reaches the
    client as PartitionPanic: Dask passes on Exceptions only."""
    import functools

    @functools.wraps(method)
    def run(self: Any, *args: Any) -> Any:
        from tandrel import PanicException

        try:
            return method(self, *args)
        except PanicException as e:
            raise PartitionPanic(str(e)) from None

    return run


def _worker_memory() -> dict:
    """The memory of this worker process: resident now and at its peak, in bytes."""
    import resource

    import psutil

    return {"rss": psutil.Process().memory_info().rss,
            "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


class _Partition:
    """The Dask actor of one partition. Its sync methods run on the worker's actor thread, one at a time; `take`
    is a coroutine, run on the worker's event loop, so that peers fetch records also while that thread is busy."""

    @_panic_safe
    def __init__(self, index: int, partitions: int, nqubits: int, seed: int, words: np.ndarray, max_size: int,
                 definitions: list) -> None:
        from tandrel import _partition

        _register_gates(definitions)
        self.index = index
        self.table = _partition.PartitionTable(index, partitions, nqubits, seed, words, max_size)
        self.outbox: dict = {}
        self.peers: list = []

    def set_peers(self, peers: list) -> None:
        self.peers = peers

    @_panic_safe
    def extend(self, lo: int, hi: int) -> list:
        batches = self.table.extend(lo, hi)
        self.outbox = {j: b for j, b in enumerate(batches) if b is not None}
        return [0 if b is None else b.nbytes for b in batches]

    async def take(self, receiver: int) -> Any:
        return self.outbox.pop(receiver, None)

    @_panic_safe
    def file(self, senders: list) -> np.ndarray:
        import asyncio

        from distributed import get_worker
        from distributed.utils import sync

        # A peer on another worker answers with an actor future, one on this worker with a coroutine: both await.
        calls = [self.peers[s].take(self.index) for s in senders]

        async def collect() -> list:
            return list(await asyncio.gather(*calls))

        received = sync(get_worker().loop, collect, callback_timeout=PEER_TIMEOUT)
        if any(r is None for r in received):
            raise ClusterError(f"partition {self.index} did not receive the records it was sent")
        return self.table.file(received)

    @_panic_safe
    def set_positions(self, positions: np.ndarray, last: bool) -> dict | None:
        self.table.set_positions(positions)
        if not last:
            return None
        self.table.next_level()
        from distributed import get_worker

        return dict(self.table.info(), counters=self.table.counters(), address=get_worker().address,
                    **_worker_memory())

    @_panic_safe
    def classes(self) -> np.ndarray:
        return self.table.classes()


class _OnCluster:
    """The partitions as actors, spread evenly over the workers the cluster has when the job starts, each pinned to
    its worker (a partition's state cannot move: a lost worker ends the job)."""

    def __init__(self, client: Any, args: tuple, definitions: list) -> None:
        self.client = client
        self.args = args
        self.definitions = definitions
        self.futures: list = []
        self.actors: list = []
        self.addresses: list = []
        self.level = 0
        self.sent: list = []

    def __enter__(self) -> "_OnCluster":
        partitions, nqubits, seed, words, max_size = self.args
        workers = _workers(self.client)
        if not workers:
            raise ClusterError("the Dask cluster has no workers")
        self.addresses = [workers[i % len(workers)] for i in range(partitions)]
        try:
            for i, address in enumerate(self.addresses):
                self.futures.append(
                    self.client.submit(_Partition, i, partitions, nqubits, seed, words, max_size, self.definitions,
                                       actor=True, workers=[address], allow_other_workers=False, pure=False)
                )
            self.actors = self._wait(self.futures, "while starting")
            self._each(lambda i, a: a.set_peers(self.actors), "while starting")
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self._release()

    def _release(self) -> None:
        self.actors = []
        if self.futures:
            with contextlib.suppress(Exception):
                self.client.cancel(self.futures)
            self.futures = []

    def _where(self, what: str) -> str:
        return what if what != "level" else f"during level {self.level}"

    def _check_alive(self, what: str) -> None:
        if self.client.status not in ("running", "connecting"):
            raise ClusterError(f"lost the connection to the Dask scheduler {self._where(what)}")
        try:
            alive = set(_workers(self.client))
        except OSError as e:
            raise ClusterError(f"lost the connection to the Dask scheduler {self._where(what)} ({e})") from None
        for i, (future, address) in enumerate(zip(self.futures, self.addresses)):
            if not self.actors and future.status == "error":
                future.result()  # the partition could not start: raise its error
            # A started partition's future stays finished while its worker lives.
            if address not in alive or (self.actors and future.status != "finished"):
                raise ClusterError(
                    f"the Dask worker {address} holding partition {i} was lost {self._where(what)} (killed, crashed "
                    "or out of memory)"
                )

    def _wait(self, calls: list, what: str = "level") -> list:
        """The results of the calls (futures of tasks or of actor methods), in order; raises as soon as a worker
        holding a partition is lost instead of waiting for it forever."""
        from tandrel import PanicException

        results = []
        for call in calls:
            while True:
                try:
                    results.append(call.result(timeout=POLL_SECONDS))
                    break
                except TimeoutError:
                    self._check_alive(what)
                except PartitionPanic as e:
                    raise PanicException(str(e)) from None
                except MemoryError:
                    raise ClusterError(f"a partition ran out of memory {self._where(what)}") from None
                except OSError as e:
                    self._check_alive(what)
                    raise ClusterError(f"a Dask worker could not be reached {self._where(what)} ({e})") from None
        return results

    def _each(self, call: Callable[[int, Any], Any], what: str = "level") -> list:
        """Calls `call(index, actor)` for every partition and waits for the results."""
        try:
            calls = [call(i, a) for i, a in enumerate(self.actors)]
        except RuntimeError:  # the actor's proxy refuses calls once it knows that its worker is gone
            self._check_alive(what)
            raise
        return self._wait(calls, what)

    def extend(self, lo: int, hi: int) -> int:
        self.sent = self._each(lambda i, a: a.extend(lo, hi))
        return sum(sum(s) for s in self.sent)

    def file(self) -> list:
        def senders(r: int) -> list:
            return [s for s, sizes in enumerate(self.sent) if s != r and sizes[r]]

        return self._each(lambda i, a: a.file(senders(i)))

    def set_positions(self, positions: list, last: bool) -> list | None:
        infos = self._each(lambda i, a: a.set_positions(positions[i], last))
        return infos if last else None

    def classes(self) -> list:
        return self._each(lambda i, a: a.classes(), "while gathering the classes")

