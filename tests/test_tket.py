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
