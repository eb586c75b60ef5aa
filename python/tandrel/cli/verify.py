"""`tandrel verify`: re-check an ECC-set file (in floating point or exactly) and the proofs of a rule set."""

import time

from tandrel.cli.common import Output


def cmd_verify(args):
    out = Output()
    if args.full is not None and args.proofs is None:
        from tandrel.cli.common import UsageProblem

        raise UsageProblem("--full needs --proofs (the proofs of the rules FILE dropped)")
    proofs = None
    if args.proofs is not None:
        from tandrel.proof_file import check_proof_file

        t = time.perf_counter()
        proofs = check_proof_file(args.proofs, args.file, args.full)  # a file problem is reported before any line
        proofs["seconds"] = time.perf_counter() - t
    t = time.perf_counter()
    status = _verify_exact(args, out, t) if args.exact else _verify_float(args, out, t)
    if proofs is not None:
        status = max(status, _report_proofs(args, out, proofs))
    return status


def _report_proofs(args, out, result):
    problems = result["problems"]
    for line in problems:
        out.line(line)
    for name in result["uncovered"]:
        out.line(f"{name}: its rule is neither given by a class of {args.file} nor proved by a block")
    failed = len(problems) + len(result["uncovered"])
    verdict = "all hold" if not failed else f"{failed} problems"
    covered = f", every rule of {args.full} covered" if args.full is not None and not result["uncovered"] else ""
    out.line(f"verified {result['proofs']} proofs, {result['entries']} entries: {verdict}{covered} "
             f"({result['seconds']:.2f} s)")
    out.report_failure(f"proofs: {verdict}")
    return 0 if not failed else 1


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
