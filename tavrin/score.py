"""A score in discs that knows whose view it is in.

The engine's estimates (tavrin.estimate.Estimate) are in black's view; a
program that plays one side wants them from that side, or from the side to
move.  A Score keeps the estimate with the side that was to move in the
position it values, so every view of it is a call away and none is confused
with another."""

from dataclasses import dataclass

from .estimate import Estimate, format_estimate
from .notation import side_name
from .rules import BLACK, WHITE


@dataclass(frozen=True)
class Score:
    """The value of a position as a final disc margin, with the side to move there.

    `estimate` is the engine's estimate (black's view), `turn` the side to move
    (tavrin.BLACK or tavrin.WHITE).  `exact` tells a solved result (or a finished
    game's) from a calibrated estimate.  `outcome` is the result under perfect play
    when a win/draw/loss solve proved it while the margin stays an estimate, black's
    view (1 black wins, 0 a draw, -1 white wins; None: not proved).

    >>> from tavrin.estimate import exact
    >>> score = Score(exact(-6), turn=WHITE)   # white wins by 6, white to move
    >>> score.black(), score.white(), score.relative, score.exact
    (-6.0, 6.0, 6.0, True)
    >>> str(score)
    'exact: white wins by 6'
    """

    estimate: Estimate
    turn: int
    outcome: int | None = None

    def __post_init__(self) -> None:
        if self.turn not in (BLACK, WHITE):
            raise ValueError(f"a score's side to move is tavrin.BLACK or tavrin.WHITE, not {self.turn!r}")
        if self.outcome not in (None, 1, 0, -1):
            raise ValueError(f"a score's outcome is 1, 0, -1 or None, not {self.outcome!r}")

    @property
    def result(self) -> str | None:
        """The proved result for the side to move, "win", "draw" or "loss" (None: not proved).

        >>> from tavrin.estimate import Estimate
        >>> Score(Estimate(raw=12.5, discs=3.5), turn=WHITE, outcome=1).result
        'loss'
        """
        if self.outcome is None:
            return None
        relative = self.outcome if self.turn == BLACK else -self.outcome
        return "win" if relative > 0 else "loss" if relative < 0 else "draw"

    @classmethod
    def of(cls, discs: float, turn: int, exact: bool = False) -> "Score":
        """A score of `discs`, the final margin from the side of `turn` (the side to move), as
        another engine reports one.

        >>> Score.of(2.5, turn=WHITE).black(), Score.of(-4, turn=BLACK, exact=True).exact
        (-2.5, True)
        """
        black = float(discs) if turn == BLACK else -float(discs)
        return cls(Estimate(raw=black, discs=black, exact=exact), turn)

    def black(self) -> float:
        """The final disc margin from black's side (above 0: black is ahead).

        >>> from tavrin.estimate import exact
        >>> Score(exact(4), turn=WHITE).black()
        4.0
        """
        return self.estimate.discs + 0.0

    def white(self) -> float:
        """The final disc margin from white's side (above 0: white is ahead).

        >>> from tavrin.estimate import exact
        >>> Score(exact(4), turn=WHITE).white()
        -4.0
        """
        return -self.estimate.discs + 0.0

    def pov(self, player: int) -> float:
        """The final disc margin from the side of `player` (tavrin.BLACK or tavrin.WHITE).

        >>> from tavrin.estimate import exact
        >>> Score(exact(4), turn=BLACK).pov(WHITE)
        -4.0
        """
        if player not in (BLACK, WHITE):
            raise ValueError(f"a side is tavrin.BLACK or tavrin.WHITE, not {player!r}")
        return self.black() if player == BLACK else self.white()

    @property
    def relative(self) -> float:
        """The final disc margin from the side to move.

        >>> from tavrin.estimate import exact
        >>> Score(exact(4), turn=WHITE).relative
        -4.0
        """
        return self.pov(self.turn)

    @property
    def exact(self) -> bool:
        """Whether the margin is the exact result under perfect play (by the standard count).

        >>> from tavrin.estimate import Estimate
        >>> Score(Estimate(raw=12.5, discs=3.5), turn=BLACK).exact
        False
        """
        return self.estimate.exact

    def __str__(self) -> str:
        """How the score reads, black's view: 'black +3.5', 'exact: draw', 'white +2 (rough)';
        with a proved outcome, who wins after it.

        >>> from tavrin.estimate import Estimate
        >>> str(Score(Estimate(raw=12.5, discs=3.5), turn=WHITE, outcome=1))
        'black +3.5, solved: win for black'
        >>> str(Score(Estimate(raw=-2.0, discs=-0.5), turn=BLACK, outcome=0))
        'white +0.5, solved: draw'
        """
        shown = format_estimate(self.estimate)
        if self.outcome is None:
            return shown
        if self.outcome == 0:
            return f"{shown}, solved: draw"
        return f"{shown}, solved: win for {side_name(BLACK if self.outcome > 0 else WHITE)}"
