"""How a run ends on a signal: Ctrl-C (SIGINT) and SIGTERM both unwind as exceptions, so
every command saves what it learnt on the way out, and exits with the shell's codes."""

import signal
from types import FrameType

EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM


class Terminated(Exception):
    """SIGTERM arrived; raised where the program was, searches included."""


def _terminated(signum: int, frame: FrameType | None) -> None:
    raise Terminated


def raise_on_terminate() -> None:
    """SIGTERM raises Terminated in the main thread from now on."""
    signal.signal(signal.SIGTERM, _terminated)
