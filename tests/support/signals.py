"""Children that take Ctrl-C whatever the test run's parent does with it."""

import signal


def default_ctrl_c():
    """For `preexec_fn`: the child gets the default SIGINT handler back. A run started with SIGINT ignored (under
    nohup, or in a background step of a CI job) passes the ignored signal on to every child, and the interpreter
    then installs no KeyboardInterrupt handler of its own."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
