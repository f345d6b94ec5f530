"""Hints within a time budget: every move of a position valued as deep as the budget allows,
on all cores, with the depth reached.

The values are an analysis's (Analyst.move_values: every move at one depth on a
table of its own, emptied first), so a hint at depth d reads exactly as
`tavrin analyze` of the same position at depth d.  Rather than deepening
depth by depth on one core, each worker takes the next depth not yet started
(1, 2, 3, ...) and searches it from the start: the deepest depth that ends
within the budget is the answer, and no depth's search waits for the one
before.  Where the position is one that is solved, one worker solves it
exactly meanwhile, and an exact answer in time wins over any depth."""

import threading
import time
from collections.abc import Callable
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import replace

from ._core import Stopped
from .analysis import Analyst
from .review import PositionValues, Stops, default_jobs, position_values
from .rules import Board, empties, legal_moves
from .strength import MAX_DEPTH


def hints(
    board: Board,
    player: int,
    seconds: float,
    jobs: int | None = None,
    max_depth: int = MAX_DEPTH,
    solve_empties: int = 0,
    cancel: threading.Event | None = None,
    finished_depth: Callable[[PositionValues], None] | None = None,
) -> PositionValues:
    """Every move of `player` (who must have one) valued within `seconds` in all, on `jobs`
    workers (every core when None): the deepest depth up to `max_depth` that finished, or the
    exact values when the position has at most `solve_empties` empties and its solve finished.
    Depth 1 is searched to the end whatever the budget, so there is always an answer.
    `cancel` set from another thread ends it as the budget would; Ctrl-C and SIGTERM in the
    calling thread end every search and raise as usual.  `finished_depth`, when given, is
    called on the calling thread with each finished depth's values in the order of the depths:
    a depth that finishes before a shallower one waits until that one has finished (or was
    stopped), so a listener sees 1, 2, 3, ... as a deepening would show them; and with the
    exact values when the solve finishes.  The nodes of what is told are those of every search
    finished by then."""
    if not legal_moves(board, player):
        raise ValueError("the side to move has no legal move")
    started = time.perf_counter()
    deadline = started + seconds
    jobs = jobs if jobs is not None else default_jobs()
    limit = max(1, min(max_depth, empties(board)))
    stops = Stops()
    finished: dict[int, PositionValues] = {}
    told = 0  # every depth up to this one was told to finished_depth, or stopped
    gone: set[int] = set()  # the depths stopped before they finished
    searched = 0  # the positions of every search finished so far, each depth's and the solve's
    exact: PositionValues | None = None

    def depth(d: int) -> PositionValues:
        return position_values(Analyst(), board, player, d, 0, stops.new(max(0.0, deadline - time.perf_counter())))

    def solve() -> PositionValues:
        return position_values(
            Analyst(), board, player, 1, solve_empties, stops.new(max(0.0, deadline - time.perf_counter()))
        )

    with ThreadPoolExecutor(max(1, jobs), thread_name_prefix="hints") as pool:
        running: dict[Future[PositionValues], int] = {}
        if solve_empties and empties(board) <= solve_empties:
            running[pool.submit(solve)] = 0
        following = 1
        try:
            while following <= limit and len(running) < max(1, jobs):
                running[pool.submit(depth, following)] = following
                following += 1
            while running:
                done, _ = wait(running, timeout=0.1, return_when=FIRST_COMPLETED)
                if (cancel is not None and cancel.is_set()) or time.perf_counter() >= deadline:
                    stops.request()
                # Shallower first, so that depths finishing together are told in order.
                for future in sorted(done, key=lambda f: running[f]):
                    d = running.pop(future)
                    try:
                        result = future.result()
                    except Stopped:
                        gone.add(d)
                        continue
                    searched += result.nodes
                    if d == 0:
                        exact = result
                        stops.request()  # nothing searched beats an exact answer
                        if finished_depth is not None:
                            finished_depth(replace(result, nodes=searched))
                    else:
                        finished[d] = result
                    while exact is None and (told + 1 in finished or told + 1 in gone):
                        told += 1
                        if told in finished and finished_depth is not None:
                            finished_depth(replace(finished[told], nodes=searched))
                    if following <= limit and not stops.requested:
                        running[pool.submit(depth, following)] = following
                        following += 1
        except BaseException:
            stops.request()
            raise
    if exact is not None:
        return replace(exact, nodes=searched)
    if not finished:
        finished[1] = position_values(Analyst(), board, player, 1, 0, None)
        searched = finished[1].nodes = searched + finished[1].nodes
        if finished_depth is not None:
            finished_depth(finished[1])
    deepest = max(finished)
    return replace(finished[deepest], nodes=searched)


__all__ = ["hints"]
