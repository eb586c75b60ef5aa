# The runtime module that the extension registers at initialisation for the objects that are not classes.

class PanicException(BaseException):
    """The exception raised when an internal failure of the module occurs."""
