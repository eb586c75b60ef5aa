# The private module that the extension registers at initialisation for the exact check (tandrel.exact_check).
from collections.abc import Iterable
from typing import Any

from .tandrel import Gate

def check_class(circuits: Iterable[Iterable[tuple[Gate | str, Iterable[int]]]], width: int) -> dict[str, Any]:
    """Decides exactly whether every circuit equals the first up to a global phase."""
