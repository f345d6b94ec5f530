"""How long an exact solve takes: the model behind how many empty squares a time budget
lets the engine solve, on one thread or several."""

import bisect
import math
import os

from ._core import (
    DEFAULT_SOLVE_EMPTIES,
    MAX_SOLVE_THREADS,
    SOLVE_GROWTH,
    SOLVE_SECONDS,
    SOLVE_SPEEDUP,
    SOLVE_SPEEDUP_THREADS,
)

__all__ = ["MAX_THREADS", "default_threads", "solvable_empties", "solve_seconds", "speedup"]

# The solve-time model behind solvable_empties: the game program's own for one
# thread (the longest solve at DEFAULT_SOLVE_EMPTIES empty squares, and the
# factor one more empty square costs), over the speed-up measured on N
# threads by bench/solve_times.py (bench/NOTES.md), interpolated between and
# flat past the last. The game program's decisions use the same table.
SPEEDUP_THREADS = SOLVE_SPEEDUP_THREADS
SPEEDUP = SOLVE_SPEEDUP


# The most threads the solver takes (it refuses more).
MAX_THREADS = MAX_SOLVE_THREADS


def default_threads() -> int:
    """The cores this process may run on, at most MAX_THREADS."""
    count = os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count()
    return max(1, min(MAX_THREADS, count or 1))


def speedup(threads: int) -> float:
    """The measured speed-up of a solve on `threads` threads over one."""
    if threads <= 1:
        return 1.0
    i = bisect.bisect_right(SPEEDUP_THREADS, threads)
    if i >= len(SPEEDUP_THREADS):
        return SPEEDUP[-1]
    t0, t1 = SPEEDUP_THREADS[i - 1], SPEEDUP_THREADS[i]
    return SPEEDUP[i - 1] + (SPEEDUP[i] - SPEEDUP[i - 1]) * (threads - t0) / (t1 - t0)


def solve_seconds(empty: int, threads: int = 1) -> float:
    """The predicted longest exact solve of a position with `empty` empty squares."""
    return SOLVE_SECONDS * SOLVE_GROWTH ** (empty - DEFAULT_SOLVE_EMPTIES) / speedup(threads)


def solvable_empties(seconds: float, threads: int = 1) -> int:
    """The most empty squares whose exact solve the model predicts to end within `seconds`
    on `threads` threads (0 for no time at all)."""
    if not seconds > 0:
        return 0
    room = math.log(seconds * speedup(threads) / SOLVE_SECONDS) / math.log(SOLVE_GROWTH)
    return max(0, min(60, DEFAULT_SOLVE_EMPTIES + math.floor(room)))
