"""Running a benchmark workload in a fresh process of its own, on one core or on every core.

A fresh process gives each workload its own peak RSS, and lets the one-core run pin itself to one processor
before the parallel pool is first used, so that the pool has one thread. The benchmark script calls `worker(run)`
first in its main function: in the child, it runs `run(*args, cores)` and prints the figures as JSON.
"""

import contextlib
import json
import os
import subprocess
import sys


def spawn(script, args, cores):
    """Runs `script` as a worker with `args` and `cores` (1: pinned to one processor; 0: every core) and returns
    the figures it printed."""
    cmd = [sys.executable, script, "--one", json.dumps([*args, cores])]
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def worker(run):
    """In a worker process: pins it when asked, prints `run`'s figures and returns True. Elsewhere False."""
    if not (len(sys.argv) == 3 and sys.argv[1] == "--one"):
        return False
    *args, cores = json.loads(sys.argv[2])
    if cores == 1:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    print(json.dumps(run(*args, cores)))
    return True


@contextlib.contextmanager
def quiet_stdout():
    """Sends the process's standard output (the searches' progress lines) to /dev/null."""
    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)
