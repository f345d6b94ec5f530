"""Reports from the program's engine as it searches: each finished depth, and each exact solve.

The program's Engine (tavrin.engine) offers no listener of its own yet: this
wraps, on one instance, its deepening (Engine._deepened, which runs a search
at each depth) and its exact solve (Engine.solve), so that every front-end
hears the same events through one function, and only this module changes
when the engine offers a hook.  The reports run on the searching thread,
after the depth or the solve has finished and before the engine goes on."""

from collections.abc import Callable
from typing import Any

from _tavrin_engine import Stop

from . import engine as program
from .rules import Board

__all__ = ["DepthReport", "SolveReport", "report_depths"]

# A finished depth and what the search returned there: a decision's (moves, listed, value) or
# move values' [(square, estimate), ...], best first.
type DepthReport = Callable[[int, Any], None]
# A finished exact solve: the position, the side that moved there, and the solver's answer.
type SolveReport = Callable[[Board, int, program.Solution], None]


def report_depths(engine: program.Engine, on_depth: DepthReport, on_solve: SolveReport | None = None) -> None:
    """Have `engine` call `on_depth` after each depth it finishes, and `on_solve` after each solve."""
    deepened = engine._deepened
    solve = engine.solve

    def deepened_with_reports(step: Callable[[int, Stop | None], Any], limit: int,
                              seconds: float | None = None) -> Any:
        def reported(depth: int, stop: Stop | None) -> Any:
            result = step(depth, stop)
            on_depth(depth, result)
            return result
        return deepened(reported, limit, seconds)

    def solve_with_report(board: Board, player: int, all_moves: bool = False,
                          seconds: float | None = None) -> program.Solution:
        solution = solve(board, player, all_moves, seconds)
        if on_solve is not None:
            on_solve(board, player, solution)
        return solution

    engine._deepened = deepened_with_reports  # type: ignore[method-assign]
    engine.solve = solve_with_report  # type: ignore[method-assign]
