# The runtime module that the extension registers at initialisation for the objects that are not classes.

class PanicException(BaseException):
    """The exception raised when an internal failure of the module occurs."""

def set_threads(n: int) -> None:
    """Bounds the threads of the parallel sections that start from now on, in the whole process; 0 restores the
    default (OMP_NUM_THREADS when set, else one thread per processor)."""

def get_threads() -> int:
    """The number of threads the parallel sections use (see set_threads)."""
