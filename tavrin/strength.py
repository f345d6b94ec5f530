"""How hard the engine searches: a depth, or a time budget per decision."""

from dataclasses import dataclass

from .rules import Board, empties

DEFAULT_DEPTH = 5
# Every ply fills a square, so no search goes deeper than the 60 squares that
# are empty at the start.
MAX_DEPTH = 60


def depth_limit(board: Board, depth: int | None) -> int:
    """The deepest search worth running: `depth` (MAX_DEPTH when None), no deeper than
    the empty squares, since no line of play outlasts them; at least 1."""
    return min(depth or MAX_DEPTH, max(1, empties(board)))


@dataclass(frozen=True)
class Strength:
    """To `depth`, or with a budget of `seconds` per decision (then `depth`, if any, is the
    deepest it may go)."""

    depth: int | None = DEFAULT_DEPTH
    seconds: float | None = None

    @classmethod
    def of(cls, depth: int | None, seconds: float | None) -> "Strength":
        """What the options --depth and --time ask for: DEFAULT_DEPTH when neither is given."""
        if seconds is None:
            return cls(depth if depth is not None else DEFAULT_DEPTH, None)
        return cls(depth, seconds)

    def describe(self) -> str:
        if self.seconds is None:
            return f"depth {self.depth}"
        limit = f", at most depth {self.depth}" if self.depth is not None else ""
        return f"{self.seconds:g} s per move{limit}"
