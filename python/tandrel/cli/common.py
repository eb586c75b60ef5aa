"""What the commands share: the error a user sees as one line, argument checks, the search and the export
as the commands run them, progress displays and the summary."""

import errno
import os
import re
import resource
import sys
import time

# The largest --size accepted: far beyond any search that fits in memory, and within every integer type below.
MAX_SIZE = 2**32 - 1


class UsageProblem(Exception):
    """A bad argument: reported as one line on standard error, exit status 2."""


class MemoryBound(Exception):
    """The search reached the --max-memory bound."""


def _builtin_gate_names():
    from tandrel import _probe

    return _probe.builtin_gate_names()


# Rotation families that take a symbolic angle when named without one; how many input parameters they may have.
ROTATION_FAMILIES = ("rz", "rx", "ry", "p")
MAX_PARAMS = 8
DEFAULT_PARAMS = 2


def _angles(m):
    """The angles of m input parameters: p0 .. p(m-1), then every sum of two of them (the same one twice
    included)."""
    return [f"p{a}" for a in range(m)] + [f"p{a}+p{b}" for a in range(m) for b in range(a, m)]


def _gate_set(text, params=None):
    """(names as given, gates): a rotation family named without an angle stands for its rotation by every angle
    of `params` input parameters (default 2)."""
    from tandrel import Gate

    names = [n.strip() for n in text.split(",")]
    if not names or any(not n for n in names):
        raise UsageProblem(f"--gates must be a comma-separated list of gate names, got {text!r}")
    families = [n for n in names if n in ROTATION_FAMILIES]
    if params is not None and not 0 <= params <= MAX_PARAMS:
        raise UsageProblem(f"--params must be between 1 and {MAX_PARAMS}, got {params}")
    if families and params == 0:
        raise UsageProblem(f"--params 0 leaves {families[0]!r} without an angle; give at least 1 input parameter")
    gates = []
    for name in names:
        if name in ROTATION_FAMILIES:
            gates += [Gate.from_name(f"{name}({a})") for a in _angles(DEFAULT_PARAMS if params is None else params)]
            continue
        try:
            g = Gate.from_name(name)
        except (UnicodeError, TypeError):  # a name that is not text (undecodable bytes of the command line)
            g = None
        if g is None:
            raise UsageProblem(f"unknown gate {name!r} in --gates (built-in gates: {', '.join(_builtin_gate_names())}; "
                               f"rotations with a symbolic angle: {', '.join(ROTATION_FAMILIES)})")
        gates.append(g)
    return names, gates


def _param_count(args):
    """The number of input parameters of the search: --params, or 2 when --gates names a rotation family."""
    if not any(n.strip() in ROTATION_FAMILIES for n in args.gates.split(",")):
        return 0
    return DEFAULT_PARAMS if getattr(args, "params", None) is None else args.params


def _refuse_symbolic(gates, command):
    """The prover works on fixed-angle gate sets only."""
    for g in gates:
        if g.angle is not None:
            raise UsageProblem(f"{command} works on fixed-angle gate sets only; {g} has a symbolic angle")


def _instruction_count(gates, nqubits):
    """The number of placed instructions the search uses: every gate and its adjoint on every qubit (pair); a
    symbolic rotation without its adjoint."""
    seen = []
    for g in gates + [g.adjoint() for g in gates if g.angle is None]:
        if g not in seen:
            seen.append(g)
    per_arity = {1: nqubits, 2: nqubits * (nqubits - 1)}
    return sum(per_arity.get(g.nqargs, 0) for g in seen), seen


def _safe_name(gate_name):
    """A file-name form of a gate's display name: t1/2 -> t1-2, rz(-pi/3) -> rz_-pi-3."""
    text = gate_name.replace("(", "_").replace(")", "").replace("/", "-")
    return re.sub(r"[^A-Za-z0-9_.+-]", "_", text)


def _check_output(path, option):
    """Refuses, before any work, an output path that cannot take a file: a missing or read-only directory, a
    device or directory in the way, a virtual file system, an over-long name, a dangling symbolic link."""
    shown = os.fsdecode(path)
    if not path:
        raise UsageProblem(f"{option} must not be empty")
    if os.path.islink(path) and not os.path.exists(path):
        raise UsageProblem(f"cannot write {shown!r}: it is a symbolic link to a missing file")
    if os.path.isdir(path):
        raise UsageProblem(f"{option} {shown!r} is a directory")
    real = os.path.realpath(path)
    if real == "/proc" or real == "/sys" or real.startswith(("/proc/", "/sys/")):
        raise UsageProblem(f"cannot write {shown!r}: it is on a virtual file system")
    if os.path.exists(path) and real != os.devnull:
        import stat

        if not stat.S_ISREG(os.stat(path).st_mode):
            raise UsageProblem(f"cannot write {shown!r}: it is not a regular file")
        # A file marked immutable (or append-only) cannot be replaced either; opening it to append writes nothing.
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOCTTY))
        except OSError as e:
            if e.errno == errno.EPERM:
                raise UsageProblem(f"cannot write {shown!r}: it is immutable or append-only ({e.strerror})") from None
    parent = os.path.dirname(real) or "."
    if not os.path.isdir(parent):
        raise UsageProblem(f"cannot write {shown!r}: directory {os.fsdecode(parent)!r} does not exist")
    if real == os.devnull:
        return
    try:
        name_max = os.pathconf(parent, "PC_NAME_MAX")
    except OSError:
        name_max = 255
    if len(os.fsencode(os.path.basename(real))) > name_max:
        raise UsageProblem(f"cannot write {shown[:60]!r}...: the file name is longer than {name_max} bytes")
    # A trial file where the real one will be written (the writer replaces its target by renaming a new file).
    import tempfile

    try:
        fd, trial = tempfile.mkstemp(dir=parent, prefix=".tandrel-")
    except OSError as e:
        if os.path.exists(path) and os.access(path, os.W_OK):
            return  # the file itself is writable; the writer then writes it in place
        raise UsageProblem(f"cannot write {shown!r}: {e.strerror or e}") from None
    os.close(fd)
    os.unlink(trial)


def _check_distinct_files(inputs, outputs):
    """Refuses, before any work, an output that names an input or another output: by resolved path, and by file
    identity for names that reach one existing file another way (a hard link). `inputs` and `outputs` are
    (option, path or None) pairs; the null device may take several outputs."""
    def identity(path):
        real = os.path.realpath(path)
        try:
            st = os.stat(path)
            return real, (st.st_dev, st.st_ino)
        except OSError:
            return real, None

    seen = []
    for kind, pairs in [("input", inputs), ("output", outputs)]:
        for option, path in pairs:
            if path is None:
                continue
            real, inode = identity(path)
            for other_kind, other_option, other_real, other_inode in seen:
                if kind == "output" and real == os.devnull and other_real == os.devnull:
                    continue
                if real == other_real or (inode is not None and inode == other_inode):
                    raise UsageProblem(f"{other_option} and {option} name the same file {os.fsdecode(path)!r}; "
                                       f"nothing done")
            seen.append((kind, option, real, inode))


def _write_outputs(writes):
    """Writes the outputs of a job so that they appear together at the end: each file is written beside its
    target, and only when every one is complete are they renamed into place. A failure or Ctrl-C on the way
    leaves every previous file as it was and none of the job's. `writes` are (option, target, write) triples;
    write(path) writes the file there and returns False to abandon the job (nothing is then put in place). A
    failed write is a UsageProblem naming the option. Returns whether the outputs were put in place."""
    import tempfile

    staged = []  # (temporary file, target, mode)
    try:
        for option, target, write in writes:
            real = os.path.realpath(target)
            temp = None
            if os.path.isfile(real) or not os.path.exists(real):
                try:
                    fd, temp = tempfile.mkstemp(dir=os.path.dirname(real), prefix=".tandrel-")
                    os.close(fd)
                except OSError:
                    temp = None  # a directory that takes no new file: the file itself is written in place
            if temp is not None:
                staged.append((temp, real, _mode_for(real)))
            try:
                if write(temp if temp is not None else target) is False:
                    return False
            except (OSError, ValueError) as e:
                text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
                raise UsageProblem(f"{option} {os.fsdecode(target)!r}: {text}; nothing written") from None
        for n, (temp, real, mode) in enumerate(staged):
            try:
                os.chmod(temp, mode)
                os.replace(temp, real)
            except OSError as e:
                done = "nothing written" if n == 0 else "the files before it were written"
                raise UsageProblem(f"cannot write {os.fsdecode(real)!r}: {e.strerror or e}; {done}") from None
        return True
    finally:
        for temp, _, _ in staged:
            if os.path.exists(temp):
                os.unlink(temp)


def _mode_for(real):
    """The permission bits a new file at `real` gets: those of the file it replaces, else 0666 less the umask."""
    try:
        return os.stat(real).st_mode & 0o7777
    except OSError:
        mask = os.umask(0o022)
        os.umask(mask)
        return 0o666 & ~mask


def _parse_memory(text):
    """A size such as 4G, 512M, 1.5GB or a number of bytes, in bytes."""
    m = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([kKmMgGtT]?)i?[bB]?\s*", text)
    if not m:
        raise UsageProblem(f"--max-memory must be a size such as 8G or 512M, got {text!r}")
    scale = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}[m.group(2).lower()]
    value = int(float(m.group(1)) * scale)
    if value <= 0:
        raise UsageProblem(f"--max-memory must be positive, got {text!r}")
    return value


def _available_memory():
    """What the search may use by default: the memory the system has available now, plus what we hold."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024 + _rss_bytes()
    except (OSError, ValueError, IndexError):
        pass
    return None


def _rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


def _peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _mb(n):
    if n >= 2**50:
        return "more than a petabyte"
    return f"{n / 2**20:,.0f} MB" if n < 2**30 else f"{n / 2**30:,.1f} GB"


class SearchWatch:
    """Follows the search's progress: a progress bar per size on a terminal, an estimate of the memory the rest of
    the search needs at each new size, and the --max-memory bound."""

    def __init__(self, max_size, max_memory, show_bar, bound_text=None):
        self.max_size = max_size
        self.max_memory = max_memory
        # The bound as the user gave it (else as the memory available when the search started).
        self.bound_text = bound_text.strip() if bound_text is not None else (_mb(max_memory) if max_memory else None)
        self.show_bar = show_bar
        self.bar = None
        self.level = None
        self.level_totals = {}
        self.level_rss = {}
        self.warned = False

    def __call__(self, p):
        rss = _rss_bytes()
        level = p["level"]
        if level != self.level:
            self._new_level(level, p["level_total"], rss)
        if self.bar is not None:
            self.bar.set_postfix_str(f"{p['buckets']:,} classes, {_mb(rss)}", refresh=False)
            self.bar.update(p["level_explored"] - self.bar.n)
        if self.max_memory is not None and rss > self.max_memory:
            raise MemoryBound(
                f"the search reached the --max-memory bound of {self.bound_text} at size {level} "
                f"({p['explored']:,} circuits explored); nothing written"
            )

    def _new_level(self, level, total, rss):
        self.close()
        self.level = level
        self.level_totals[level] = total
        self.level_rss[level] = rss
        estimate = self._estimate(level, rss)
        if estimate is not None and self.max_memory is not None and estimate > self.max_memory and not self.warned:
            self.warned = True
            print(
                f"tandrel generate: at size {level}, the search looks set to need {_mb(estimate)} by size "
                f"{self.max_size}, more than the --max-memory bound of {self.bound_text}; it will stop "
                f"cleanly at the bound",
                file=sys.stderr,
            )
        if self.show_bar:
            from tqdm import tqdm

            desc = f"size {level + 1}/{self.max_size}"
            self.bar = tqdm(total=total, desc=desc, unit=" circ", file=sys.stderr, leave=False, dynamic_ncols=True)

    def _estimate(self, level, rss):
        """Memory at the end, if each size keeps growing as the last one did (level L circuits make the
        circuits of size L + 1)."""
        prev = level - 1
        if prev not in self.level_totals or self.level_totals[prev] == 0:
            return None
        growth = self.level_totals[level] / self.level_totals[prev]
        step = max(rss - self.level_rss[prev], 0)
        extra, factor = 0.0, 1.0
        for _ in range(level, self.max_size):
            factor *= growth
            extra += step * factor
            if extra > 2**60:
                break
        return rss + extra

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


class Stage:
    """A progress display for a stage after the search (on a terminal only): a bar without a total."""

    def __init__(self, name, show):
        self.bar = None
        if show:
            from tqdm import tqdm

            self.bar = tqdm(desc=name, total=None, bar_format="{desc}: {elapsed}", file=sys.stderr, leave=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()


class ProverWatch:
    """Follows a prover build (the `progress` callback of `IdentityProver.build_from_eccs`): a progress bar per
    phase on a terminal, and the --max-memory bound, checked also within one candidate's long search."""

    def __init__(self, max_memory, show_bar):
        self.max_memory = max_memory
        self.show_bar = show_bar
        self.bar = None
        self.phase = None

    def __call__(self, p):
        if p["phase"] != self.phase:
            self.close()
            self.phase = p["phase"]
            if self.show_bar:
                from tqdm import tqdm

                desc = "prover rules" if p["phase"] == 1 else "prover identities"
                self.bar = tqdm(total=p["total"], desc=desc, file=sys.stderr, leave=False, dynamic_ncols=True)
        if self.bar is not None:
            self.bar.update(p["done"] - self.bar.n)
        rss = _rss_bytes()
        if self.max_memory is not None and rss > self.max_memory:
            raise MemoryBound(
                f"the prover reached the --max-memory bound of {_mb(self.max_memory)} while deciding candidate "
                f"identity {p['done'] + 1:,} of {p['total']:,}; nothing written"
                if p["phase"] == 2 else
                f"the prover reached the --max-memory bound of {_mb(self.max_memory)} while reading the rules; "
                f"nothing written"
            )

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


class _silenced:
    """Points a file descriptor (1 or 2) at /dev/null for a block, for output of the core that is not the job's."""

    def __init__(self, fd):
        self.fd = fd

    def __enter__(self):
        (sys.stdout if self.fd == 1 else sys.stderr).flush()
        self.saved = os.dup(self.fd)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self.fd)
        os.close(devnull)

    def __exit__(self, *exc):
        os.dup2(self.saved, self.fd)
        os.close(self.saved)


def _default_swaps(names, fmt):
    if "swap" in names and fmt == "quartz":
        return "gate"
    return "cx" if "cx" in names else "omit"


def _check_tket_gates(tandrel, gates, nqubits):
    """Refuses gates TKET cannot name before the search: every gate meets its adjoint in a size-2 class (g g-dag
    equals the empty circuit), so a trial export of that tiny search names the first such gate."""
    with _silenced(1):  # the trial's progress lines are not the job's
        raw, _ = tandrel.RawECCs.generate(tandrel.Evaluator(nqubits), gates, 2)
    try:
        raw.simplify().filter_single().dump_tket(os.devnull, swaps="omit")
    except ValueError as e:
        raise UsageProblem(str(e).removeprefix("Failed to export for TKET: ")) from None


def _search_setup(args):
    """Checks the search's arguments (gates, qubits, size, seed, memory); returns (names, gates)."""
    names, gates = _gate_set(args.gates, getattr(args, "params", None))
    if not 1 <= args.qubits <= 8:
        raise UsageProblem(f"--qubits must be between 1 and 8, got {args.qubits}")
    if not 0 <= args.size <= MAX_SIZE:
        raise UsageProblem(f"--size must be between 0 and {MAX_SIZE}, got {args.size}")
    if args.seed is not None and not 0 <= args.seed < 2**64:
        raise UsageProblem(f"--seed must be between 0 and {2**64 - 1}, got {args.seed}")
    for g in gates:
        name = str(g)
        if g.nqargs not in (1, 2):
            raise UsageProblem(f"gate {name!r} acts on {g.nqargs} qubits; only 1- and 2-qubit gates are supported")
        if g.nqargs > args.qubits:
            raise UsageProblem(f"gate {name!r} needs {g.nqargs} qubits but --qubits is {args.qubits}")
    if _distributed(args):
        if any(g.angle is not None for g in gates):
            raise UsageProblem("--cluster and --workers search fixed-angle gate sets only; run a set with symbolic "
                               "angles in this process")
        _check_cluster_options(args)
        args.max_memory_bytes = None
    else:
        args.max_memory_bytes = _parse_memory(args.max_memory) if args.max_memory is not None else _available_memory()
    return names, gates


def _distributed(args):
    """Whether the search runs on a Dask cluster (generate --cluster or --workers)."""
    return getattr(args, "cluster", None) is not None or getattr(args, "workers", None) is not None


def _check_cluster_options(args):
    if args.workers is not None and args.workers < 1:
        raise UsageProblem(f"--workers must be at least 1, got {args.workers}")
    if args.naive:
        raise UsageProblem("--naive runs in this process only; it does not combine with --cluster or --workers")
    if args.max_memory is not None:
        raise UsageProblem("--max-memory bounds the search in this process; with --cluster or --workers the "
                           "workers' memory limits apply")
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise UsageProblem("--cluster and --workers need Dask: pip install 'tandrel[cluster]'") from None
    cores = _core_count()
    if args.workers is not None and args.workers > cores:
        raise UsageProblem(f"--workers {args.workers} is more than the {cores} cores this process may use (one "
                           f"worker process per core at most)")


def _core_count():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _export_setup(args, names):
    """The swap mode of the export, checked against the format."""
    swaps = args.swaps or _default_swaps(names, args.format)
    if args.format == "tket" and swaps == "gate":
        raise UsageProblem("TKET has no swap gate: --format tket takes --swaps cx or --swaps omit")
    return swaps


def _search(args, gates, show, times, summary):
    """Runs the search and keeps the classes of more than one member; adds its lines to `summary`."""
    import tandrel

    count, full_set = _instruction_count(gates, args.qubits)
    t = time.perf_counter()
    if _distributed(args):
        from tandrel import cluster

        # The partitions simplify and filter their own buckets: the classes come back finished.
        eccs, counters = cluster.generate_on(args.cluster, args.workers, args.qubits, gates, args.size, seed=args.seed)
        times["search"] = time.perf_counter() - t
    else:
        evaluator = tandrel.Evaluator(args.qubits) if args.seed is None else tandrel.Evaluator(args.qubits, seed=args.seed)
        # The values the classes are found at, for the parameter table of the export.
        args.param_values = evaluator.param_values()[:_param_count(args)]
        search = tandrel.RawECCs.generate_naive if getattr(args, "naive", False) else tandrel.RawECCs.generate
        watch = SearchWatch(args.size, args.max_memory_bytes, show, getattr(args, "max_memory", None))
        try:
            raw, counters = search(evaluator, gates, args.size, progress=watch,
                                   reuse_params=getattr(args, "reuse_params", False))
        finally:
            watch.close()
        times["search"] = time.perf_counter() - t

        t = time.perf_counter()
        with Stage("simplify", show):
            eccs = raw.simplify(multi_only=True)  # one-member buckets never become classes
            del raw
        times["simplify"] = time.perf_counter() - t
    summary.append(f"gate set: {', '.join(str(g) for g in full_set)} on {args.qubits} qubits, size {args.size}"
                   f"{' (naive search)' if getattr(args, 'naive', False) else ''}"
                   f"{'' if args.seed is None else f', seed {args.seed}'}")
    summary.append(f"instructions: {count}")
    summary.append(f"explored {counters[0]}, evaluated {counters[1]}, filed {counters[2]}")
    return eccs


def _randomized_check(eccs, show, times, command):
    """The classes' check on a fresh random state; False (with the failures on standard error) when one fails."""
    t = time.perf_counter()
    with Stage("check", show):
        failing = eccs.check()
    times["check"] = time.perf_counter() - t
    if failing:
        print(f"tandrel {command}: {len(failing)} classes failed the randomized check; nothing written",
              file=sys.stderr)
        for e in failing[:5]:
            print(str(e), file=sys.stderr)
    return not failing


def _export(args, eccs, out, swaps, show, times, summary, shown=None):
    """Writes the export (checked exactly first with --verify exact); False when the exact check failed. `shown`
    is the name the summary gives the file (by default `out`)."""
    t = time.perf_counter()
    verified = None
    with Stage("write", show):
        if args.verify == "exact":
            verified = _write_verified(eccs, out, args.format, swaps, getattr(args, "param_values", None))
            if not verified.passed:
                return False
        else:
            _write(eccs, out, args.format, swaps, getattr(args, "param_values", None))
    times["write" if verified is None else "write and exact check"] = time.perf_counter() - t
    left_out = ""
    if args.format == "tket":
        classes, circuits, disconnected, dropped = eccs.tket_export_counts(swaps)
        if disconnected:
            left_out = (f"; left out: {disconnected} disconnected circuits, {dropped} classes left with one "
                        f"circuit")
    else:
        classes, circuits = eccs.export_counts(swaps)
    summary.append(f"written: {classes} classes, {circuits} circuits to {os.fsdecode(shown or out)} "
                   f"({args.format} layout, swaps: {swaps}){left_out}")
    if verified is not None:
        summary.append(f"exact check of the file: {verified.summary()}")
    return True


def _print_summary(summary, times):
    err = sys.stderr
    for line in summary:
        print(line, file=err)
    print("time: " + ", ".join(f"{k} {v:.2f} s" for k, v in times.items()), file=err)
    print(f"peak memory: {_peak_rss_mb():.0f} MB", file=err)


def _write(eccs, path, fmt, swaps, params=None):
    if fmt == "tket":
        eccs.dump_tket(path, swaps=swaps)
    else:
        eccs.dump_quartz(path, swaps=swaps, params=params or None)


def _write_verified(eccs, out, fmt, swaps, params=None):
    """Writes the file beside its target, checks every class of it exactly, and only then puts it in place; a
    failing class is reported on standard error and nothing is written. Returns the check's tally."""
    import tempfile

    from tandrel import exact_check

    real = os.path.realpath(out)
    in_place = os.path.isfile(real) or not os.path.exists(real)
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(real) if in_place else None, prefix=".tandrel-")
    os.close(fd)
    try:
        _write(eccs, temp, fmt, swaps, params)
        tally, lines = exact_check.Tally(), []
        for report in exact_check.verify_file(temp):
            tally.add(report)
            line = report.line()
            if line is not None and not report.passed:
                lines.append(line)
        if not tally.passed:
            for line in lines[:5]:
                print(line, file=sys.stderr)
            print(f"tandrel generate: the exact check failed ({tally.verdict()}); nothing written", file=sys.stderr)
            return tally
        if not in_place:  # a device such as /dev/null: write it as any export does
            _write(eccs, out, fmt, swaps, params)
            return tally
        if os.path.exists(real):
            mode = os.stat(real).st_mode & 0o7777
        else:
            mask = os.umask(0o022)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.chmod(temp, mode)
        os.replace(temp, real)
        return tally
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


class Output:
    """Standard output that, once it fails (a closed pipe, a full disk), is dropped instead of ending the job."""

    def __init__(self):
        self.error = None

    def line(self, text):
        if self.error is not None:
            return
        try:
            print(text, flush=True)
        except OSError as e:
            self.error = e
            _silence_stdout()

    def report_failure(self, verdict):
        """One line on standard error with the verdict, when standard output failed."""
        if self.error is not None:
            print(f"tandrel verify: standard output failed ({self.error.strerror or self.error}); {verdict}",
                  file=sys.stderr)


def _silence_stdout():
    """Points standard output at /dev/null, so that the interpreter's last flush at exit cannot fail."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
