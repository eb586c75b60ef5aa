# The private module that the extension registers at initialisation for the partitioned search (tandrel.cluster).
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .tandrel import ECCs, Gate

class PartitionTable:
    def __init__(
        self, index: int, partitions: int, nqubits: int, seed: int, instrs: npt.NDArray[np.uint32], max_size: int
    ) -> None:
        """Partition `index` of `partitions` of the search over the packed instructions `instrs`, with the evaluator of `seed`."""
    def extend(self, lo: int, hi: int) -> list[npt.NDArray[np.uint64] | None]:
        """Extends the representatives at positions [lo, hi); the records for each partition (None for this one and for partitions that get none)."""
    def file(self, received: Sequence[npt.NDArray[np.uint64]]) -> npt.NDArray[np.uint64]:
        """Files this partition's records and the received ones in rank order; the opening keys of the circuits to extend next."""
    def set_positions(self, positions: npt.NDArray[np.uint64]) -> None: ...
    def next_level(self) -> None: ...
    def classes(self) -> npt.NDArray[np.uint32]: ...
    def counters(self) -> list[int]: ...
    def info(self) -> dict[str, Any]: ...

def partition_of(key: int, partitions: int) -> int: ...
def generator_words(gates: Sequence[Gate], nqubits: int) -> npt.NDArray[np.uint32]:
    """The generators' instructions as packed words."""
def gate_handle(gate: Gate) -> int: ...
def merge_classes(nqubits: int, lists: Sequence[npt.NDArray[np.uint32]]) -> ECCs:
    """The sorted class lists of the partitions merged into one ECCs."""
