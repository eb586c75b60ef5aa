"""Command line of tandrel.

    python -m tandrel generate [--gates h,t,cx] [--qubits 3] [--size 4] [--out FILE] [--format quartz|tket]
                              [--swaps gate|cx|omit] [--seed N] [--max-memory SIZE] [--verify exact] [--naive]
                              [--cluster ADDRESS | --workers N]
    python -m tandrel prune [search options | --classes FILE] [--out FILE] [--format ...] [--swaps ...]
                            [--additional-size 3] [--count-limit N] [--prover FILE] [--classes-out FILE]
                            [--proofs FILE]
    python -m tandrel verify [--exact] [--proofs PROOFS] FILE
    python -m tandrel --version

`generate` enumerates every circuit of a gate set up to a size, buckets them into equivalence classes, checks the
classes on a fresh random state and writes them as an ECC-set JSON file (Quartz's layout, or the older one TKET
reads). `verify` re-checks any such file: every circuit's unitary is rebuilt (with NumPy in floating point, or in
exact arithmetic with --exact) and the circuits of each class compared up to global phase.

Everything a user can get wrong is reported as one line on standard error with exit status 2.
"""

import argparse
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


class ArgumentParser(argparse.ArgumentParser):
    """argparse, with its errors as one line (the usage text stays with --help)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _version():
    import tandrel

    if hasattr(tandrel, "__version__"):
        return tandrel.__version__
    from importlib import metadata

    try:
        return metadata.version("tandrel")
    except metadata.PackageNotFoundError:
        return "unknown"


def _builtin_gate_names():
    from tandrel import _probe

    return _probe.builtin_gate_names()


def _gate_set(text):
    from tandrel import Gate

    names = [n.strip() for n in text.split(",")]
    if not names or any(not n for n in names):
        raise UsageProblem(f"--gates must be a comma-separated list of gate names, got {text!r}")
    gates = []
    for name in names:
        try:
            g = Gate.from_name(name)
        except (UnicodeError, TypeError):  # a name that is not text (undecodable bytes of the command line)
            g = None
        if g is None:
            raise UsageProblem(f"unknown gate {name!r} in --gates (built-in gates: {', '.join(_builtin_gate_names())})")
        gates.append(g)
    return names, gates


def _instruction_count(gates, nqubits):
    """The number of placed instructions the search uses: every gate and its adjoint on every qubit (pair)."""
    seen = []
    for g in gates + [g.adjoint() for g in gates]:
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

    def __init__(self, max_size, max_memory, show_bar):
        self.max_size = max_size
        self.max_memory = max_memory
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
                f"the search reached the --max-memory bound of {_mb(self.max_memory)} at size {level} "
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
                f"{self.max_size}, more than the --max-memory bound of {_mb(self.max_memory)}; it will stop "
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
    names, gates = _gate_set(args.gates)
    if not 1 <= args.qubits <= 8:
        raise UsageProblem(f"--qubits must be between 1 and 8, got {args.qubits}")
    if not 0 <= args.size <= MAX_SIZE:
        raise UsageProblem(f"--size must be between 0 and {MAX_SIZE}, got {args.size}")
    if args.seed is not None and not 0 <= args.seed < 2**64:
        raise UsageProblem(f"--seed must be between 0 and {2**64 - 1}, got {args.seed}")
    for g, name in zip(gates, names):
        if g.nqargs not in (1, 2):
            raise UsageProblem(f"gate {name!r} acts on {g.nqargs} qubits; only 1- and 2-qubit gates are supported")
        if g.nqargs > args.qubits:
            raise UsageProblem(f"gate {name!r} needs {g.nqargs} qubits but --qubits is {args.qubits}")
    if _distributed(args):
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
        search = tandrel.RawECCs.generate_naive if getattr(args, "naive", False) else tandrel.RawECCs.generate
        watch = SearchWatch(args.size, args.max_memory_bytes, show)
        try:
            raw, counters = search(evaluator, gates, args.size, progress=watch)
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


def _export(args, eccs, out, swaps, show, times, summary):
    """Writes the export (checked exactly first with --verify exact); False when the exact check failed."""
    t = time.perf_counter()
    verified = None
    with Stage("write", show):
        if args.verify == "exact":
            verified = _write_verified(eccs, out, args.format, swaps)
            if not verified.passed:
                return False
        else:
            _write(eccs, out, args.format, swaps)
    times["write" if verified is None else "write and exact check"] = time.perf_counter() - t
    classes, circuits = eccs.export_counts(swaps)
    summary.append(f"written: {classes} classes, {circuits} circuits to {os.fsdecode(out)} "
                   f"({args.format} layout, swaps: {swaps})")
    if verified is not None:
        summary.append(f"exact check of the file: {verified.summary()}")
    return True


def _print_summary(summary, times):
    err = sys.stderr
    for line in summary:
        print(line, file=err)
    print("time: " + ", ".join(f"{k} {v:.2f} s" for k, v in times.items()), file=err)
    print(f"peak memory: {_peak_rss_mb():.0f} MB", file=err)


def cmd_generate(args):
    import tandrel

    names, gates = _search_setup(args)
    swaps = _export_setup(args, names)
    safe = "_".join(_safe_name(n) for n in names)
    out = args.out if args.out is not None else f"eccs_{safe}_{args.qubits}q_{args.size}.json"
    _check_output(out, "--out")
    if args.classes_out is not None:
        _check_output(args.classes_out, "--classes-out")
    if args.format == "tket":
        _check_tket_gates(tandrel, gates, args.qubits)
    show = sys.stderr.isatty()

    times, summary = {}, []
    eccs = _search(args, gates, show, times, summary)
    if not _randomized_check(eccs, show, times, "generate"):
        return 1
    if not _export(args, eccs, out, swaps, show, times, summary):
        return 1
    if args.classes_out is not None:
        eccs.dump_postcard(args.classes_out)
        summary.append(f"classes saved to {os.fsdecode(args.classes_out)}")
    _print_summary(summary, times)
    return 0


def _load_classes(path):
    """A binary class file, with every way it can be wrong as a UsageProblem."""
    import tandrel

    try:
        with _silenced(2):  # an internal failure also prints its message there; the exception carries it
            eccs = tandrel.ECCs.from_postcard(path)
    except (OSError, ValueError) as e:
        raise UsageProblem(f"--classes {os.fsdecode(path)!r}: {e}") from None
    except tandrel.PanicException as e:  # a gate this process does not know
        raise UsageProblem(f"--classes {os.fsdecode(path)!r}: {e}") from None
    if not 1 <= eccs.nqubits <= 8:
        raise UsageProblem(f"--classes {os.fsdecode(path)!r} is not a class file (it gives {eccs.nqubits} qubits)")
    return eccs


def cmd_prune(args):
    import tandrel
    from tandrel import prune as pr

    if args.additional_size < 0 or args.additional_size >= 2**32:
        raise UsageProblem(f"--additional-size must be between 0 and {2**32 - 1}, got {args.additional_size}")
    if args.count_limit < 0 or args.count_limit >= 2**64:
        raise UsageProblem(f"--count-limit must be between 0 and {2**64 - 1}, got {args.count_limit}")
    if args.classes is not None:
        eccs = _load_classes(args.classes)
        names = sorted({str(i.gate) for e in eccs.to_list() for instrs, _ in e.members() for i in instrs})
        stem = os.path.splitext(os.path.basename(os.fsdecode(args.classes)))[0]
        default_out = f"{stem}_rules.json"
    else:
        names, gates = _search_setup(args)
        safe = "_".join(_safe_name(n) for n in names)
        default_out = f"rules_{safe}_{args.qubits}q_{args.size}.json"
    swaps = _export_setup(args, names)
    out = args.out if args.out is not None else default_out
    _check_output(out, "--out")
    for option in ["prover", "classes_out", "proofs"]:
        if getattr(args, option) is not None:
            _check_output(getattr(args, option), "--" + option.replace("_", "-"))
    if args.format == "tket" and args.classes is None:
        _check_tket_gates(tandrel, gates, args.qubits)
    show = sys.stderr.isatty()

    times, summary = {}, []
    if args.classes is None:
        eccs = _search(args, gates, show, times, summary)
        if not _randomized_check(eccs, show, times, "prune"):
            return 1
    else:
        summary.append(f"classes from {os.fsdecode(args.classes)} on {eccs.nqubits} qubits")
    if args.classes_out is not None:
        eccs.dump_postcard(args.classes_out)

    t = time.perf_counter()
    prover = tandrel.IdentityProver.build_from_eccs(eccs, additional_size=args.additional_size,
                                                   count_limit=args.count_limit)
    times["prover"] = time.perf_counter() - t
    t = time.perf_counter()
    proof_of = None
    if args.proofs is not None:
        def proof_of(identity):
            try:
                with _silenced(2):  # an internal failure prints its message there too; it is counted below
                    return prover.export_proof(identity, args.additional_size, args.count_limit)
            except tandrel.PanicException:  # a tracker that cannot rebuild what the search found
                return None
    result = pr.prune(eccs, prover, proof_of)
    times["prune" if proof_of is None else "prune and proofs"] = time.perf_counter() - t
    if args.prover is not None:
        prover.dump_postcard(args.prover)
    if args.proofs is not None:
        from tandrel.proof_file import write_proofs

        write_proofs(args.proofs, [(d.cls, d.member, proof) for d, proof in result.proofs])

    before = pr.transformations(eccs, swaps)
    summary.append(f"classes: {len(eccs)}, candidate identities: {result.candidates}, assumptions: "
                   f"{result.assumptions}, dropped members: {len(result.dropped)}"
                   f"{f', assumptions written as classes of their own: {len(result.extra)}' if result.extra else ''}"
                   f"{f', kept for want of a proof: {len(result.unproved)}' if result.unproved else ''}")
    if not _export(args, result.eccs, out, swaps, show, times, summary):
        return 1
    summary.append(f"transformations: {before} before, {pr.transformations(result.eccs, swaps)} after "
                   f"(additional size {args.additional_size})")
    for label, path in [("prover", args.prover), ("classes", args.classes_out), ("proofs", args.proofs)]:
        if path is not None:
            summary.append(f"{label} saved to {os.fsdecode(path)}")
    _print_summary(summary, times)
    return 0


def _write(eccs, path, fmt, swaps):
    if fmt == "tket":
        eccs.dump_tket(path, swaps=swaps)
    else:
        eccs.dump_quartz(path, swaps=swaps)


def _write_verified(eccs, out, fmt, swaps):
    """Writes the file beside its target, checks every class of it exactly, and only then puts it in place; a
    failing class is reported on standard error and nothing is written. Returns the check's tally."""
    import tempfile

    from tandrel import exact_check

    real = os.path.realpath(out)
    in_place = os.path.isfile(real) or not os.path.exists(real)
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(real) if in_place else None, prefix=".tandrel-")
    os.close(fd)
    try:
        _write(eccs, temp, fmt, swaps)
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
            _write(eccs, out, fmt, swaps)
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


def cmd_verify(args):
    out = Output()
    t = time.perf_counter()
    blocks = None
    if args.proofs is not None:
        from tandrel.proof_file import read_proofs

        blocks = read_proofs(args.proofs)  # a file problem is reported before any work
    status = _verify_exact(args, out, t) if args.exact else _verify_float(args, out, t)
    if blocks is not None:
        status = max(status, _verify_proofs(args, out, blocks))
    return status


def _verify_proofs(args, out, blocks):
    from tandrel.proof_file import check_proofs, rules_of_file

    t = time.perf_counter()
    problems = check_proofs(blocks, rules_of_file(args.file))
    for line in problems:
        out.line(line)
    entries = sum(len(b[2]) for b in blocks)
    verdict = "all hold" if not problems else f"{len(problems)} problems"
    out.line(f"verified {len(blocks)} proofs, {entries} entries: {verdict} ({time.perf_counter() - t:.2f} s)")
    out.report_failure(f"proofs: {verdict}")
    return 0 if not problems else 1


def _verify_float(args, out, t):
    from tandrel import quartz_check as qc

    classes = qc.read_classes(args.file)
    cache, failed, circuits = {}, 0, 0
    for key, members in classes:
        result = qc.verify_class(key, members, cache)
        circuits += len(members)
        if result is not None:
            failed += 1
            bad, worst = result
            out.line(f"class {key}: circuits {', '.join(map(str, bad))} differ from circuit 0 "
                     f"(largest entry difference {worst:.3g})")
    elapsed = time.perf_counter() - t
    verdict = "all equal" if failed == 0 else f"{failed} failing"
    out.line(f"verified {len(classes)} classes, {circuits} circuits: {verdict} ({elapsed:.2f} s)")
    out.report_failure(f"{verdict} (exit status {0 if failed == 0 else 1})")
    return 0 if failed == 0 else 1


def _verify_exact(args, out, t):
    from tandrel import exact_check

    tally = exact_check.Tally()
    for report in exact_check.verify_file(args.file):
        tally.add(report)
        line = report.line()
        if line is not None:
            out.line(line)
    elapsed = time.perf_counter() - t
    out.line(f"{tally.summary()} ({elapsed:.2f} s)")
    status = 0 if tally.passed else 1
    out.report_failure(f"{tally.verdict()} (exit status {status})")
    return status


def build_parser():
    parser = ArgumentParser(prog="tandrel", description="Equivalence classes of small quantum circuits.")
    parser.add_argument("--version", action="version", version=f"tandrel {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=ArgumentParser)

    gates_help = "comma-separated gate names (default h,t,cx); built in: " + ", ".join(_builtin_gate_names())

    def search_options(p):
        p.add_argument("--gates", default="h,t,cx", help=gates_help)
        p.add_argument("--qubits", type=int, default=3, help="number of qubits, 1 to 8 (default 3)")
        p.add_argument("--size", type=int, default=4, help="largest circuit size (default 4)")
        p.add_argument("--seed", type=int, help="seed of the evaluator's random states, for identical runs")
        p.add_argument("--max-memory", metavar="SIZE",
                       help="stop the search cleanly when it uses this much memory, such as 8G (default: the "
                            "memory available when it starts)")

    def export_options(p):
        p.add_argument("--format", choices=["quartz", "tket"], default="quartz",
                       help="quartz: Quartz's ECC-set layout (default); tket: the older layout TKET's rewriter "
                            "reads")
        p.add_argument("--swaps", choices=["gate", "cx", "omit"],
                       help="how a member's qubit permutation is written: SWAP gates, three CX each, or members "
                            "with other permutations left out (default: gate when swap is in --gates, else cx "
                            "when cx is, else omit)")
        p.add_argument("--verify", choices=["exact"],
                       help="exact: check every class of the file in exact arithmetic before it is put in place "
                            "(nothing is written when a class fails)")
        p.add_argument("--classes-out", metavar="FILE", help="also save the classes as a binary class file")

    gen = sub.add_parser("generate", help="enumerate circuits into equivalence classes and write them as JSON")
    search_options(gen)
    gen.add_argument("--out", help="output path (default eccs_<gates>_<qubits>q_<size>.json)")
    export_options(gen)
    gen.add_argument("--naive", action="store_true", help="use the baseline search without qubit relabelling")
    where = gen.add_mutually_exclusive_group()
    where.add_argument("--cluster", metavar="ADDRESS",
                       help="run the search on the Dask cluster of this scheduler, such as tcp://host:8786 (needs "
                            "tandrel[cluster]); the classes are those of the search in this process")
    where.add_argument("--workers", type=int, metavar="N",
                       help="run the search on a new Dask cluster of N worker processes on this machine")
    gen.set_defaults(run=cmd_generate)

    pru = sub.add_parser("prune", help="keep only the rules of a class set that the others do not derive")
    search_options(pru)
    pru.add_argument("--classes", metavar="FILE", help="load the classes from a binary class file instead of searching")
    pru.add_argument("--out", help="output path of the pruned rule set (default rules_<gates>_<qubits>q_<size>.json)")
    export_options(pru)
    pru.add_argument("--additional-size", type=int, default=3,
                     help="how many instructions longer than a rule a derivation may grow (default 3; 0 keeps every "
                          "rule that cannot be derived without growth)")
    pru.add_argument("--count-limit", type=int, default=50000000,
                     help="identities a derivation may visit before the rule is kept (default 50000000)")
    pru.add_argument("--prover", metavar="FILE", help="also save the prover as a binary file")
    pru.add_argument("--proofs", metavar="FILE",
                     help="write the proof of every dropped member from the kept rules (a member whose proof cannot "
                          "be exported is kept instead)")
    pru.set_defaults(run=cmd_prune)

    ver = sub.add_parser("verify", help="check every class of an ECC-set file (in floating point, or exactly with "
                                        "--exact)")
    ver.add_argument("file", help="the JSON file (Quartz's layout or TKET's)")
    ver.add_argument("--proofs", metavar="PROOFS",
                     help="also check a proof file of `prune`: every entry an identity (decided exactly), every "
                          "assumption a rule of FILE, the entries numbered as a walk from the target reaches them")
    ver.add_argument("--exact", action="store_true",
                     help="decide every class in exact arithmetic, with no tolerance (classes with gates that have "
                          "no exact entries are checked in floating point and counted)")
    ver.set_defaults(run=cmd_verify)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    from tandrel.cluster import ClusterError
    from tandrel.quartz_check import FileProblem

    def error(text):
        print(f"tandrel {args.command}: error: {text}", file=sys.stderr)
        return 2

    try:
        return args.run(args)
    except (UsageProblem, MemoryBound, FileProblem) as e:
        return error(e)
    except ClusterError as e:
        return error(f"{e}; nothing written")
    except KeyboardInterrupt:
        print(f"tandrel {args.command}: interrupted", file=sys.stderr)
        return 130
    except (ValueError, OSError) as e:  # a file the exports cannot write or read ("Failed to ...")
        if str(e).startswith("Failed to "):
            return error(e)
        raise


if __name__ == "__main__":
    sys.exit(main())
