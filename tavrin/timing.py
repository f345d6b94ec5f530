"""Time management: deepening a search within a budget, predicted from what depths cost.

Each engine keeps its own StepCosts, so two games (or two web pages) never
share what they measured."""

import time
from collections.abc import Callable


class StepCosts:
    """What each depth cost in the last few deepenings of one kind of step.

    Within one deepening the times of the shallow depths mislead when the table
    answers them: they come back at once, and the first depth beyond what the
    table holds costs as much as a search from scratch.  The same depth cost about
    as much a move or two earlier, so those times keep the prediction honest."""

    KEPT = 3          # deepenings remembered
    GROWTH = 6.0      # assumed cost ratio from one depth to the next where nothing was measured

    def __init__(self) -> None:
        self._runs: list[dict[int, float]] = []

    def begin(self) -> None:
        self._runs = [*self._runs[-(self.KEPT - 1):], {}]

    def record(self, depth: int, seconds: float) -> None:
        self._runs[-1][depth] = seconds

    def recent(self, depth: int) -> float:
        """The dearest cost of `depth` in the deepenings before this one; one level up from
        `depth - 1` when it never ran there.  (This deepening's own trend is the caller's.)"""
        earlier = self._runs[:-1]
        seen = [run[depth] for run in earlier if depth in run]
        if seen:
            return max(seen)
        below = [run[depth - 1] for run in earlier if depth - 1 in run]
        return max(below, default=0.0) * self.GROWTH


def deepen[T](step: Callable[[int], T], limit: int, seconds: float,
              costs: StepCosts | None = None) -> tuple[T, int]:
    """`step(1)`, `step(2)`, ... up to `step(limit)`, stopping before a depth that is predicted
    to end after `seconds` from the start; the last result and its depth.  The prediction is
    the larger of this deepening's own trend and what the depth cost recently (`costs`).
    Depth 1 always runs."""
    costs = costs if costs is not None else StepCosts()
    costs.begin()
    started = time.perf_counter()
    result: T | None = None
    reached = 0
    last = previous = 0.0
    for d in range(1, max(1, limit) + 1):
        if reached:
            # Each depth costs a roughly steady multiple of the one before.
            growth = min(max(last / previous, 2.0), 30.0) if previous > 0 else StepCosts.GROWTH
            predicted = max(last * growth, costs.recent(d))
            if (time.perf_counter() - started) + predicted > seconds:
                break
        begun = time.perf_counter()
        result = step(d)
        reached = d
        previous, last = last, time.perf_counter() - begun
        costs.record(d, last)
    assert result is not None
    return result, reached
