"""What a search is asked for, and what it answers: Limit, PlayResult, Info and Solution.

A Limit goes with each call (tavrin.Engine.play), as a strength goes with an
engine of the game program (tavrin.strength.Strength), so one engine serves
searches of any strength."""

import math
from dataclasses import dataclass

from .notation import Move, move_name
from .rules import BLACK, WHITE, Square
from .score import Score
from .strength import DEFAULT_DEPTH, MAX_DEPTH, Strength


@dataclass(frozen=True)
class Limit:
    """How hard to search: to `depth` plies, or for `time` seconds (then `depth`, if
    given, is the deepest it goes); `solve` is the most empty squares at which the
    position is solved exactly instead (None: the engine's own, 16; 0: never; with a
    time limit, as many more as the time is predicted to allow).
    With neither depth nor time the search goes to depth 5.

    >>> Limit(depth=3)
    Limit(depth=3, time=None, solve=None)
    >>> Limit(time=0.5, solve=0).strength().describe()
    '0.5 s per move'
    >>> Limit(depth=0)
    Traceback (most recent call last):
    ...
    ValueError: a depth limit is a whole number from 1 to 60, not 0
    """

    depth: int | None = None
    time: float | None = None
    solve: int | None = None

    def __post_init__(self) -> None:
        if self.depth is not None and (type(self.depth) is not int or not 1 <= self.depth <= MAX_DEPTH):
            raise ValueError(f"a depth limit is a whole number from 1 to {MAX_DEPTH}, not {self.depth!r}")
        if self.time is not None and (
            isinstance(self.time, bool)
            or not isinstance(self.time, int | float)
            or not math.isfinite(self.time)
            or self.time <= 0
        ):
            raise ValueError(f"a time limit is a number of seconds above 0, not {self.time!r}")
        if self.solve is not None and (type(self.solve) is not int or not 0 <= self.solve <= MAX_DEPTH):
            raise ValueError(f"a solve limit is a number of empty squares from 0 to {MAX_DEPTH}, not {self.solve!r}")

    def strength(self) -> Strength:
        """The game program's strength for this limit (the depth and seconds of tavrin.strength).

        >>> Limit().strength()
        Strength(depth=5, seconds=None)
        """
        if self.time is None:
            return Strength(self.depth if self.depth is not None else DEFAULT_DEPTH, None)
        return Strength(self.depth, float(self.time))


@dataclass(frozen=True)
class PlayResult:
    """The engine's move in a position: `move` (a square (col, row), or None for a pass),
    its `score` (None for a pass: nothing was searched), the `depth` searched (the empty
    squares for a solved position), whether the score is `exact`, the `seconds` spent, and
    the moves found `best`, equally good (the move among them; empty for a pass).

    >>> from tavrin.estimate import exact
    >>> result = PlayResult((5, 4), Score(exact(2), turn=1), depth=12, exact=True, seconds=0.01)
    >>> result.name, result.score.relative, result.best
    ('f5', 2.0, ())
    """

    move: Move
    score: Score | None
    depth: int
    exact: bool
    seconds: float
    best: tuple[Square, ...] = ()

    @property
    def name(self) -> str:
        """The move as it is written: 'f5', or 'pa' for a pass."""
        return move_name(self.move)


@dataclass(frozen=True)
class Info:
    """What a search knows at one finished depth, or of one move of an analysis.

    `depth` is the plies searched (for an exact solve, the empty squares); `score` the
    value for the side to move in the position searched (None for a pass, where nothing
    was searched); `line` the moves from that position, the move valued first (None for a
    pass); `nodes` the positions visited since the search began, the shallower depths
    included (None when the engine does not say: another engine, through tavrin.nboard);
    `seconds` the time since the search began; `exact` whether the score is proven.

    >>> from tavrin.estimate import exact
    >>> info = Info(depth=14, score=Score(exact(-2), turn=WHITE), line=[(2, 3), None],
    ...             nodes=51234, seconds=0.25, exact=True)
    >>> info.move, info.name, info.score.relative
    ((2, 3), 'c4', 2.0)
    """

    depth: int
    score: Score | None
    line: list[Move]
    nodes: int | None
    seconds: float
    exact: bool

    @property
    def move(self) -> Move:
        """The line's first move (None for a pass, or for an empty line)."""
        return self.line[0] if self.line else None

    @property
    def name(self) -> str:
        """The first move as it is written: 'c4', or 'pa' for a pass."""
        return move_name(self.move)


@dataclass(frozen=True)
class Solution:
    """A position solved exactly: `turn` is the side to move there; `winner` the side that
    wins under perfect play (tavrin.BLACK, tavrin.WHITE, or None for a draw); `score` the
    exact final margin (None for a solve of win, draw or loss only, which proves no margin);
    `moves` every move that reaches the result (empty when the side must pass or the game
    is over), `line` one line of perfect play (None for a pass), `nodes` and `seconds`;
    `move_scores`, when every move was solved (Engine.solve's all_moves), each legal move's
    result for the side to move: its exact final margin, or for a solve of win, draw or
    loss only 1, 0 or -1 (None otherwise; empty when the side must pass).

    >>> from tavrin.estimate import exact
    >>> solution = Solution(turn=WHITE, winner=BLACK, score=Score(exact(6), turn=WHITE),
    ...                     moves=[(0, 0)], line=[(0, 0)], nodes=100, seconds=0.0)
    >>> solution.relative, solution.score.relative
    (-1, -6.0)
    """

    turn: int
    winner: int | None
    score: Score | None
    moves: list[Square]
    line: list[Move]
    nodes: int
    seconds: float
    move_scores: dict[Square, int] | None = None

    @property
    def relative(self) -> int:
        """1, 0 or -1: the side to move wins, draws or loses under perfect play."""
        return 0 if self.winner is None else 1 if self.winner == self.turn else -1

    def pov(self, player: int) -> int:
        """1, 0 or -1: `player` (tavrin.BLACK or tavrin.WHITE) wins, draws or loses.

        >>> Solution(BLACK, None, None, [], [], 0, 0.0).pov(WHITE)
        0
        """
        if player not in (BLACK, WHITE):
            raise ValueError(f"a side is tavrin.BLACK or tavrin.WHITE, not {player!r}")
        return 0 if self.winner is None else 1 if self.winner == player else -1
