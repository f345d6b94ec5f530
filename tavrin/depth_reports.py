"""Reports from the program's engine as it searches, in the shape the web games read them.

The engine's on_info hook hears a Report after each finished depth and each
exact solve (tavrin.engine.Report); report_depths turns them into a finished
depth's best move and value, or move values, and a solve's margin and line.
The reports run on the searching thread, after the depth or the solve has
finished and before the engine goes on."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from . import engine as program
from .notation import Move
from .values import disc_margin

__all__ = ["DepthReport", "Solved", "SolveReport", "report_depths"]


@dataclass(frozen=True)
class Solved:
    """A finished exact solve: `margin` the final disc margin from black's side (empty squares
    to the winner), the line of best play (None for a pass), positions and seconds."""

    margin: int
    line: list[Move]
    nodes: int
    seconds: float


# A finished depth and what the search found there: a decision's (moves, listed, value) or
# move values' [(square, estimate), ...], best first.
type DepthReport = Callable[[int, Any], None]
# A finished exact solve: the empty squares of the position solved, and the solve.
type SolveReport = Callable[[int, Solved], None]


def report_depths(engine: program.Engine, on_depth: DepthReport, on_solve: SolveReport | None = None) -> None:
    """Have `engine` call `on_depth` after each depth it finishes, and `on_solve` after each
    exact solve, through its on_info hook (which this takes over)."""

    def heard(report: program.Report) -> None:
        if isinstance(report, program.MoveValues):
            on_depth(report.depth, report.values)
        elif not report.exact:
            first = report.line[0] if report.line else None
            on_depth(report.depth, ([first] if first is not None else [], [], report.value))
        elif on_solve is not None:
            margin = 0 if report.value == 0 else disc_margin(report.value)
            on_solve(report.depth, Solved(margin, list(report.line), report.nodes, report.seconds))

    engine.on_info = heard
