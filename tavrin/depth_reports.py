"""Reports from the program's engine as it searches: each finished depth, and each exact solve.

Every front-end hears the same events through one function.  A decision
reports through the engine's `on_info` hook (the C++ decision calls it after
each finished depth and each solve); hints and move values deepen through
Engine._deepened, and exact solves asked for directly go through
Engine.solve, which are wrapped on the one instance.  The reports run on the
searching thread, after the depth or the solve has finished and before the
engine goes on."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from . import engine as program
from ._core import Info, Stop
from .rules import BLACK, Board, Square
from .values import FINISHED_OFFSET

__all__ = ["DepthReport", "Solved", "SolveReport", "report_depths"]


@dataclass(frozen=True)
class Solved:
    """A finished exact solve: `score` the final disc margin for the side to move (empty
    squares to the winner), the line of best play (None for a pass), positions and seconds."""

    score: int
    line: list[Square | None]
    nodes: int
    seconds: float


# A finished depth and what the search returned there: a decision's (moves, listed, value) or
# move values' [(square, estimate), ...], best first.
type DepthReport = Callable[[int, Any], None]
# A finished exact solve: the position, the side to move there, and the solve.
type SolveReport = Callable[[Board, int, Solved], None]


def _black_margin(value: float) -> int:
    """The disc margin in a finished game's value (values.finished_value)."""
    return round(value - FINISHED_OFFSET if value > 0 else value + FINISHED_OFFSET if value < 0 else 0.0)


def report_depths(engine: program.Engine, on_depth: DepthReport, on_solve: SolveReport | None = None) -> None:
    """Have `engine` call `on_depth` after each depth it finishes, and `on_solve` after each solve."""
    deepened = engine._deepened
    solve = engine.solve
    decide = engine.decide
    deciding: list[tuple[Board, int]] = []

    def deepened_with_reports(step: Callable[[int, Stop | None], Any], limit: int, seconds: float | None = None) -> Any:
        def reported(depth: int, stop: Stop | None) -> Any:
            result = step(depth, stop)
            on_depth(depth, result)
            return result

        return deepened(reported, limit, seconds)

    def solve_with_report(
        board: Board, player: int, all_moves: bool = False, seconds: float | None = None
    ) -> program.Solution:
        solution = solve(board, player, all_moves, seconds)
        if on_solve is not None:
            on_solve(board, player, Solved(solution.score, list(solution.line), solution.nodes, solution.seconds))
        return solution

    def decide_with_reports(board: Board, player: int, started: float | None = None) -> program.Decision:
        deciding.append((board, player))
        try:
            return decide(board, player, started)
        finally:
            deciding.pop()

    def info(report: Info) -> None:
        if not deciding:
            return
        board, player = deciding[-1]
        if not report.exact:
            first = report.line[0] if report.line else None
            on_depth(report.depth, ([first] if first is not None else [], [], report.value))
        elif on_solve is not None:
            margin = _black_margin(report.value)
            on_solve(
                board,
                player,
                Solved(margin if player == BLACK else -margin, list(report.line), report.nodes, report.seconds),
            )

    engine._deepened = deepened_with_reports  # type: ignore[method-assign]
    engine.solve = solve_with_report  # type: ignore[method-assign]
    engine.decide = decide_with_reports  # type: ignore[method-assign]
    engine.on_info = info
