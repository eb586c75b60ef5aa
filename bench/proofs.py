"""The proofs of a pruned rule set: exporting them one by one (`export_proof`, as `prune` did) against in one pass
(`export_proofs`), and checking them (`verify --proofs --full`'s check), in CPU seconds of this process, with the
entries written and the peak memory.

    python bench/proofs.py                          builds (h,t,cx; 3 qubits; size 5), seed 1
    python bench/proofs.py CLASSES.bin PROVER.bin   classes and prover saved by `prune --classes-out --prover`
"""

import os
import resource
import sys
import tempfile

import tandrel
from tandrel import prune as pr
from tandrel.proof_file import check_proof_file, write_proofs


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def quiet_stdout():
    """Sends standard output (export_proof's progress lines) to /dev/null; returns the function that restores it."""
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)

    def restore():
        os.dup2(saved, 1)

    return restore


def main():
    if len(sys.argv) == 3:
        eccs, prover = tandrel.ECCs.from_postcard(sys.argv[1]), tandrel.IdentityProver.from_postcard(sys.argv[2])
    else:
        raw, _ = tandrel.RawECCs.generate(tandrel.Evaluator(3, seed=1), [tandrel.Gate.from_name(g) for g in "h t cx".split()], 5)
        eccs = raw.simplify().filter_single()
        prover = tandrel.IdentityProver.build_from_eccs(eccs)
    ids = [i for e in eccs.to_list() for i in pr.member_identities(e)
           if i.inner.instrs and i not in set(prover.get_assumed())]
    print(f"{len(ids)} dropped members")
    with tempfile.TemporaryDirectory() as work:
        rules, full = os.path.join(work, "rules.json"), os.path.join(work, "full.bin")
        pr.prune(eccs, prover).eccs.dump_quartz(rules)
        eccs.dump_postcard(full)
        for name, export in [("one pass", lambda: prover.export_proofs(ids, 3, 50000000)),
                             ("one by one", lambda: [prover.export_proof(i, 3, 50000000) for i in ids])]:
            restore = quiet_stdout()
            t = cpu()
            proofs = export()
            spent = cpu() - t
            restore()
            path = os.path.join(work, "proofs.txt")
            write_proofs(path, [(0, k, p) for k, p in enumerate(proofs)])
            t = cpu()
            result = check_proof_file(path, rules, full)
            checked = cpu() - t
            verdict = "all hold" if not result["problems"] and not result["uncovered"] else "PROBLEMS"
            print(f"{name:10}: export {spent:7.2f} CPU-s, {result['entries']:7d} entries; check {checked:5.2f} CPU-s "
                  f"({verdict}); peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
