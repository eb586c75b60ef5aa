# The private module that the extension registers at initialisation for the optimiser (tandrel.optimizer).
from collections.abc import Callable, Iterable
from typing import Any

from .tandrel import Instr

def parse_qasm(text: str) -> tuple[int, list[Instr]]:
    """Parses an OpenQASM 2 program into (number of qubits, list of `Instr`)."""
def qasm_text(gates: Iterable[Instr], nqubits: int) -> str:
    """The OpenQASM 2 text of a list of `Instr` on one register q of `nqubits`."""
def write_qasm(path: str, gates: Iterable[Instr], nqubits: int) -> None:
    """Writes `qasm_text(gates, nqubits)` to `path`, replacing the file only once it is complete."""
def optimize(
    circuit: Iterable[Instr],
    nqubits: int,
    classes: Iterable[Iterable[Iterable[Instr]]],
    *,
    cost: str = "gates",
    budget: float = 10.0,
    bound: float = 1.05,
    queue_capacity: int = 4096,
    greedy_only: bool = False,
    progress: Callable[[dict[str, Any]], Any] | None = None,
) -> dict[str, Any]:
    """Optimises a circuit with rules given as classes of equivalent circuits."""
