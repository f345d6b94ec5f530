"""What a search is asked for, and what it answers: Limit and PlayResult.

A Limit goes with each call (tavrin.Engine.play), as a strength goes with an
engine of the game program (tavrin.strength.Strength), so one engine serves
searches of any strength."""

import math
from dataclasses import dataclass

from .notation import Move, move_name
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
        if self.time is not None and (isinstance(self.time, bool) or not isinstance(self.time, int | float)
                                      or not math.isfinite(self.time) or self.time <= 0):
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
    squares for a solved position), whether the score is `exact`, and the `seconds` spent.

    >>> from tavrin.estimate import exact
    >>> result = PlayResult((5, 4), Score(exact(2), turn=1), depth=12, exact=True, seconds=0.01)
    >>> result.name, result.score.relative
    ('f5', 2.0)
    """

    move: Move
    score: Score | None
    depth: int
    exact: bool
    seconds: float

    @property
    def name(self) -> str:
        """The move as it is written: 'f5', or 'pa' for a pass."""
        return move_name(self.move)
