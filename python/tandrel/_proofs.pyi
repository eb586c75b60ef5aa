# The private module that the extension registers at initialisation for the check of proofs files
# (tandrel.proof_file).
import os
from typing import Any

from .tandrel import Circ, IdentityCirc

def check_proof_file(path: str | os.PathLike[str], rules: list[Circ], targets: list[tuple[str, Circ]]) -> dict[str, Any]:
    """Checks every proof of a proofs file."""

def follows(x: IdentityCirc, next: IdentityCirc, rule: IdentityCirc) -> bool:
    """Whether `x` follows from the new identity `next` and the rule identity `rule` by one rewriting step."""

def normal_form(circuit: Circ) -> Circ:
    """The least form of an identity circuit over relabellings, rotations and exchanges of commuting neighbours."""
