"""The TKET layout loaded by TKET itself: its ECC rewriter compiles our file and finds the rewrites it holds."""

import pytest

import tandrel
from tandrel import _probe as probe

tket_rewrite = pytest.importorskip("tket._rewrite")


def tket_circuit(nqubits, *ops):
    """A TKET circuit from (gate name, qubits) pairs, built through the hugr builder TKET ships with."""
    from hugr.envelope import EnvelopeConfig
    from hugr.package import Package
    from tket._state.build import CircBuild, OneQbGate, TwoQbGate
    from tket._tket.state import CompilationState

    build = CircBuild.with_nqb(nqubits)
    build.extend(*[(TwoQbGate(name) if len(q) == 2 else OneQbGate(name))(*q) for name, q in ops])
    build.set_tracked_outputs()
    return CompilationState.from_str(Package(modules=[build.hugr]).to_str(EnvelopeConfig.TEXT))


@pytest.mark.parametrize("swaps", ["cx", "omit"])
def test_tket_compiles_our_file_and_rewrites_with_it(tmp_path, swaps):
    gates = [tandrel.Gate.from_name(n) for n in ["h", "t", "cx"]]
    raw, _ = tandrel.RawECCs.generate(probe.seeded_evaluator(3, 2), gates, 3)
    path = tmp_path / "eccs.json"
    raw.simplify().filter_single().dump_tket(path, swaps=swaps)
    rewriter = tket_rewrite.ECCRewriter.compile_eccs(str(path))
    # h h is the empty circuit; t t t t tdg is t (a rewrite that removes four gates)
    assert -2 in [r.node_count_delta() for r in rewriter.get_rewrites(tket_circuit(1, ("H", [0]), ("H", [0])))]
    ttt = tket_circuit(2, ("T", [0]), ("T", [0]), ("T", [0]), ("CX", [0, 1]), ("H", [1]), ("H", [1]))
    deltas = [r.node_count_delta() for r in rewriter.get_rewrites(ttt)]
    assert deltas and min(deltas) < 0


def connected(circuit):
    """Whether the gates of a circuit value (of either layout) form one group over shared qubits."""
    parent = {}

    def root(q):
        while parent.setdefault(q, q) != q:
            q = parent[q]
        return q

    for _, qubits, _ in circuit[1]:
        for q in qubits:
            parent[root(q)] = root(qubits[0])
    return len({root(q) for q in parent}) <= 1


def cost(circuit):
    return (sum(len(qubits) == 2 for _, qubits, _ in circuit[1]), len(circuit[1]))


def test_tket_layout_leaves_out_disconnected_circuits_and_puts_the_cheapest_first(tmp_path):
    import json

    gates = [tandrel.Gate.from_name(n) for n in ["h", "cx", "t", "tdg", "x"]]
    raw, _ = tandrel.RawECCs.generate(probe.seeded_evaluator(5, 3), gates, 5)
    eccs = raw.simplify().filter_single()
    eccs.dump_quartz(tmp_path / "q.json", swaps="cx")
    eccs.dump_tket(tmp_path / "t.json", swaps="cx")
    # The same exports in Quartz's layout, which writes every circuit in member order, are the reference.
    quartz = json.loads((tmp_path / "q.json").read_text())[1]
    tket = json.loads((tmp_path / "t.json").read_text())[1]
    disconnected = dropped = 0
    for key, circuits in quartz.items():
        kept = [c for c in circuits if connected(c)]
        disconnected += len(circuits) - len(kept)
        if len(kept) < 2:
            dropped += 1
            assert key not in tket
            continue
        written = tket[key]
        assert [c[1] for c in written] == [c[1] for c in sorted(kept, key=cost)[:1]] + [
            c[1] for c in kept if c is not min(kept, key=cost)]
    assert disconnected > 0 and dropped > 0
    assert eccs.tket_export_counts("cx") == (len(tket), sum(map(len, tket.values())), disconnected, dropped)
    # TKET compiles it
    tket_rewrite.ECCRewriter.compile_eccs(str(tmp_path / "t.json"))
