"""tandrel: equivalence classes of small quantum circuits, their exports, and an identity prover.

The classes live in the compiled module ``tandrel.tandrel`` and are re-exported here.
"""

import os as _os

# Threads of the pool that wait for work sleep instead of spinning (unless the user chose otherwise): the prover
# runs many short parallel steps between which a spinning thread burns a core for nothing. Read by the OpenMP
# runtime when the compiled module loads it, so it is set first. It halves the CPU time of a prover build and
# takes a tenth off the search's, at the same wall time.
_os.environ.setdefault("OMP_WAIT_POLICY", "passive")

# Each class of the compiled module by name, one per line, so that type checkers and IDEs see them (a name filled
# in at run time is invisible to them). tests/test_typing.py checks that none is missing.
from .tandrel import (
    Argument as Argument,
    Circ as Circ,
    ECC as ECC,
    ECCs as ECCs,
    Evaluator as Evaluator,
    Gate as Gate,
    IdentityCirc as IdentityCirc,
    IdentityProver as IdentityProver,
    Instr as Instr,
    Instruction as Instruction,
    Proof as Proof,
    RawECCs as RawECCs,
    StateVec as StateVec,
)
from ._runtime import PanicException as PanicException
from ._runtime import get_threads as get_threads, set_threads as set_threads  # the process-wide thread bound
from ._version import __version__ as __version__
from .optimizer import optimize as optimize

# The extension's initialisation also registered the private module tandrel._probe (tests and benchmarks).

__all__ = [
    "Argument",
    "Circ",
    "ECC",
    "ECCs",
    "Evaluator",
    "Gate",
    "IdentityCirc",
    "IdentityProver",
    "Instr",
    "Instruction",
    "PanicException",
    "Proof",
    "RawECCs",
    "StateVec",
    "get_threads",
    "optimize",
    "set_threads",
]
