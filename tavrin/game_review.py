"""A whole game reviewed: every move set against the best one of its position, what it lost
and which moves were mistakes, as `tavrin analyze --game` prints them.

review() analyses every position of a tavrin.Board's game (its move stack from
its start position) on every core, each position on a table of its own, and
answers one GameReview.  The rule of a mistake is tavrin.review's: a move is
a MISTAKE when it loses more than the threshold beyond the measured error of
the analysis, an INACCURACY when the loss stands out of that error but may be
below the threshold; in a position solved exactly the error is 0.  At a fixed
depth each searched move is judged with the best other move, both valued
again RECHECK_PLIES deeper.

>>> board = Board()
>>> for move in "f5 d6 c3 d3 c4 f4 c5 b3 c2 e3".split():
...     board.push(move)
>>> game = review(board, depth=2, jobs=1)
>>> len(game.moves), game.moves[0].name, game.depth
(10, 'f5', 2)
"""

import math
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from .board import Board
from .extras import require
from .review import (
    ANALYSIS_DEPTH,
    ANALYSIS_SOLVE_EMPTIES,
    DEEP_RECHECK_PLIES,
    DEFAULT_THRESHOLD,
    INACCURACY,
    MISTAKE,
    RECHECK_PLIES,
    WLD_EMPTIES,
    MoveReview,
    default_jobs,
    review_game,
)
from .strength import MAX_DEPTH

__all__ = [
    "ANALYSIS_DEPTH",
    "ANALYSIS_SOLVE_EMPTIES",
    "DEEP_RECHECK_PLIES",
    "DEFAULT_THRESHOLD",
    "INACCURACY",
    "MISTAKE",
    "RECHECK_PLIES",
    "WLD_EMPTIES",
    "GameReview",
    "MoveReview",
    "cores",
    "review",
]


def cores() -> int:
    """The cores this process may run on: the default number of positions review() analyses
    at once.

    >>> cores() >= 1
    True
    """
    return default_jobs()


@dataclass(frozen=True)
class GameReview:
    """A game's review: `moves`, one tavrin.review.MoveReview for each move of the game but
    its passes, in the game's order; the `board` reviewed (a copy); the `threshold` in discs,
    the analysis `depth` (with `time`, the deepest a position was searched to), the empty
    squares from which positions were solved exactly (`solve`, 0 never; win, draw or loss
    from WLD_EMPTIES more), the positions analysed at once (`jobs`) and the seconds a
    position (`time`, None for a fixed depth).

    >>> from tavrin import BLACK, WHITE
    >>> board = Board()
    >>> for move in "f5 d6 c3 d3 c4".split():
    ...     board.push(move)
    >>> game = review(board, depth=1, jobs=1)
    >>> [m.name for m in game.moves], len(game.of(WHITE)), game.mistakes(BLACK) == []
    (['f5', 'd6', 'c3', 'd3', 'c4'], 2, True)
    """

    moves: list[MoveReview]
    board: Board
    threshold: float
    depth: int
    solve: int
    jobs: int
    time: float | None

    def of(self, player: int) -> list[MoveReview]:
        """The moves of one side (tavrin.BLACK or tavrin.WHITE)."""
        return [m for m in self.moves if m.player == player]

    def mistakes(self, player: int | None = None) -> list[MoveReview]:
        """The moves marked MISTAKE, of one side or (None) of both."""
        return [m for m in self.moves if m.verdict == MISTAKE and player in (None, m.player)]

    def inaccuracies(self, player: int | None = None) -> list[MoveReview]:
        """The moves marked INACCURACY, of one side or (None) of both."""
        return [m for m in self.moves if m.verdict == INACCURACY and player in (None, m.player)]

    def plot(self, path: str | Path) -> None:
        """Draw the value over the game to `path`, PNG or SVG by its extension, each mistake
        marked in its side's colour.  Needs the `plot` extra (matplotlib):
        tavrin.extras.MissingExtra otherwise; OSError when the file cannot be written.

        >>> import tempfile, pathlib
        >>> board = Board()
        >>> board.push("f5")
        >>> path = pathlib.Path(tempfile.mkdtemp()) / "game.svg"
        >>> review(board, depth=1, jobs=1).plot(path)
        >>> path.read_text().startswith("<?xml")
        True
        """
        require("the plot of a game's review", "matplotlib")
        from .plot import plot_game

        plot_game(self.board.game(), self.moves, Path(path))


def review(
    board: Board,
    threshold: float = DEFAULT_THRESHOLD,
    depth: int | None = None,
    solve: int | None = None,
    jobs: int | None = None,
    time: float | None = None,
    on_move: Callable[[MoveReview], None] | None = None,
) -> GameReview:
    """Every move of `board`'s game (its move stack from its start position), each valued with
    every other move of its position: solved exactly with at most `solve` empty squares
    (None: ANALYSIS_SOLVE_EMPTIES; 0 never), else searched to `depth` (None:
    ANALYSIS_DEPTH), or with `time`, deepened up to `depth` (None: as deep as it goes) within
    that many seconds a position.  `jobs` positions are analysed at once (None: every core);
    the values are the same on any number.  `on_move` is told of each move's review in the
    game's order as soon as it and those before it are done; what it raises ends the review.
    At a fixed depth, each searched move and the best other move are valued again
    RECHECK_PLIES deeper (DEEP_RECHECK_PLIES deeper than the analysis when that pair's loss is
    too close to the threshold to tell), and the move is judged by that pair (MoveReview.depth
    says so).  A position solved for win, draw or loss (from WLD_EMPTIES above `solve`) marks a
    move that throws the best result away a mistake (MoveReview.throws), and one that keeps it
    at most an inaccuracy.
    A move an engine chose by a search deeper than the analysis (a record's depth) gets no
    verdict.  `board` is not changed; ValueError for a bad argument.  Ctrl-C and SIGTERM end
    every search first.

    >>> board = Board("X" * 56 + "XXO-XO-O X")    # after g8, white's d8 takes e8 to g8 back
    >>> board.push("g8")
    >>> (move,) = review(board, depth=4).moves
    >>> move.name, move.best_name, move.lost, move.exact, move.verdict
    ('g8', 'd8', 10.0, True, 'mistake')
    """
    if not isinstance(board, Board):
        raise ValueError(f"a review is of a tavrin.Board, not {type(board).__name__}")
    if isinstance(threshold, bool) or not isinstance(threshold, int | float) or not 0 <= threshold < math.inf:
        raise ValueError(f"a threshold is a number of discs from 0 up, not {threshold!r}")
    if depth is not None and (type(depth) is not int or not 1 <= depth <= MAX_DEPTH):
        raise ValueError(f"a depth is a whole number from 1 to {MAX_DEPTH}, not {depth!r}")
    if solve is not None and (type(solve) is not int or not 0 <= solve <= MAX_DEPTH):
        raise ValueError(f"a solve limit is a number of empty squares from 0 to {MAX_DEPTH}, not {solve!r}")
    if jobs is not None and (type(jobs) is not int or jobs < 1):
        raise ValueError(f"jobs is a number of positions at once, 1 or more, not {jobs!r}")
    if time is not None and (isinstance(time, bool) or not isinstance(time, int | float) or not 0 < time < math.inf):
        raise ValueError(f"a time limit is a number of seconds above 0, not {time!r}")
    reviewed = board.copy()
    depth = depth if depth is not None else (MAX_DEPTH if time is not None else ANALYSIS_DEPTH)
    solve = solve if solve is not None else ANALYSIS_SOLVE_EMPTIES
    jobs = jobs if jobs is not None else default_jobs()
    moves = review_game(
        reviewed.game(),
        float(threshold),
        depth,
        solve,
        jobs,
        on_move,
        seconds=time,
        recheck_plies=RECHECK_PLIES,
        deep_recheck_plies=DEEP_RECHECK_PLIES,
    )
    return GameReview(moves, reviewed, float(threshold), depth, solve, jobs, None if time is None else float(time))
