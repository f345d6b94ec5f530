"""The engine's values as final disc margins: what a player reads.

The engine's value of a searched position is a weighted sum in no unit of its
own.  An estimate maps it to the final disc margin that such values went with
in the calibration games (tavrin/calibration.py, fitted by
bench/fit_calibration.py): by the position's empty squares and the search
depth, from the side to move.  Each depth has its own fit: the evaluation
favours the side that made the last move of the searched lines, so an odd and
an even depth read the same position differently, and its values grow with
depth.  Depths deeper than the fitted ones read with the deepest fit of their
parity.

Exact values (the solver's, and a finished game's) need no fit: their margin
is the game's result by the standard count.  A search whose value is a
finished game's met the end of the game on its lines (or a side without a
move, which the engine scores as the end): it says who wins, by the disc
difference it met, which is neither exact nor by the standard count."""

from dataclasses import dataclass

from .calibration import DIFFERENCE_ERRORS, FITTED_DEPTHS, KNOTS, PHASES
from .notation import side_name
from .rules import BLACK, WHITE, Board, empties, final_margin, opponent
from .values import disc_margin, finished_value, format_discs, format_value, is_finished

# With more empty squares than this, the fit's error is close to that of
# saying "even" (tavrin/calibration.py ERRORS): estimates are shown to the
# whole disc and marked rough.
ROUGH_ABOVE = 44
# The least error of a difference of two searched values, in discs: where the data saw no
# error at all (moves alike by symmetry), a search is still not a solve.
SMALLEST_ERROR = 0.5


@dataclass(frozen=True)
class Estimate:
    """A value as the player reads it, black's view.

    `raw` is the engine's value (a finished game's: values.finished_value of its
    margin), the one that orders moves: equal raw values are equally good moves.
    `discs` is the final disc margin it stands for: exact for `exact` (a solved
    position or a finished game), the side of a forced win for `forced` (a search
    that reached the game's end), else the calibrated estimate, `rough` where the
    calibration knows little."""

    raw: float
    discs: float
    exact: bool = False
    forced: bool = False
    rough: bool = False

    def for_mover(self, player: int) -> float:
        """The disc margin from the side of `player`."""
        return self.discs if player == BLACK else -self.discs


def interpolate(xs: tuple[float, ...], ys: tuple[float, ...], x: float) -> float:
    """The piecewise-linear function through the knots (xs ascending), level beyond the ends.
    (Continued along the end segments, the readings of values past the knots overshoot: the
    error of a difference of two moves' values doubles in the midgame.)"""
    if x <= xs[0]:
        return ys[0]
    for k in range(1, len(xs)):
        if x <= xs[k]:
            return ys[k - 1] + (ys[k] - ys[k - 1]) * (x - xs[k - 1]) / (xs[k] - xs[k - 1])
    return ys[-1]


def fitted_depth(depth: int) -> int:
    """The depth whose fit reads a search of `depth`: its own, else the deepest of its parity."""
    deepest = FITTED_DEPTHS[-1]
    if depth <= deepest:
        return max(FITTED_DEPTHS[0], depth)
    return deepest if (deepest - depth) % 2 == 0 else deepest - 1


def calibrated(raw: float, empty: int, player: int, depth: int) -> float:
    """The final margin (black's view) that a search of `depth` with `player` to move, in a
    position of `empty` empty squares, means by its value `raw` (black's view)."""
    sign = 1.0 if player == BLACK else -1.0
    xs, ys = KNOTS[fitted_depth(depth) - FITTED_DEPTHS[0]][max(0, min(60, empty))]
    return sign * interpolate(xs, ys, sign * raw) + 0.0


def phase(empty: int) -> int:
    """The index in calibration.PHASES of the game phase of a position with `empty` empties."""
    return next((k for k, (most, fewest, _) in enumerate(PHASES) if fewest <= empty <= most), len(PHASES) - 1)


def difference_error(depth: int, empty: int) -> float:
    """The measured error in discs (calibration.DIFFERENCE_ERRORS) of what one move loses
    against another when both are valued by an analysis of `depth` in a position of `empty`
    empties.  Depths the data could not check take the figure of the deepest one it could,
    and a phase it held no pair of at that depth the figure of the nearest shallower depth:
    both overstate the error, so that an analysis marks fewer moves, never more.  A search is
    never taken for exact: the figure is SMALLEST_ERROR at least."""
    checked = sorted(DIFFERENCE_ERRORS)
    k = phase(empty)
    for d in reversed([d for d in checked if d <= max(depth, checked[0])]):
        figure = DIFFERENCE_ERRORS[d][k]
        if figure is not None:
            return max(SMALLEST_ERROR, figure)
    return max(f for row in DIFFERENCE_ERRORS.values() for f in row if f is not None)


def exact(margin: int) -> Estimate:
    """The value of a known result: black's final margin by the standard count."""
    return Estimate(finished_value(margin), float(margin), exact=True)


def finished(board: Board) -> Estimate:
    """The value of a finished game's position."""
    return exact(final_margin(board))


def searched(raw: float, board: Board, player: int, depth: int, solved: bool = False) -> Estimate:
    """The estimate of a search's value `raw` (black's view) of `board` with `player` to move at
    `depth`; `solved` when it is the solver's (a finished game's value of the exact margin)."""
    if solved:
        return exact(disc_margin(raw) if is_finished(raw) else 0)
    if is_finished(raw):
        return Estimate(raw, float(disc_margin(raw)), forced=True)
    empty = empties(board)
    return Estimate(raw, calibrated(raw, empty, player, depth), rough=empty > ROUGH_ABOVE)


def passed(board: Board, player: int, depth: int) -> tuple[int, int]:
    """Who searches a position where `player` must pass, and to what depth: the opponent, one
    ply less, since the pass is a ply; so the searched lines end with the same side's move as
    those of a position where nobody passes."""
    return opponent(player), max(0, depth - 1)


def format_estimate(value: Estimate, raw: bool = False) -> str:
    """How a value reads, black's view: in discs ('black +3.5', 'exact: draw', 'white wins
    (search)', 'black +2 (rough)'), or with `raw` as the engine's own value."""
    if raw:
        return format_value(value.raw, exact=value.exact)
    if value.forced:
        return f"{side_name(BLACK if value.discs > 0 else WHITE)} wins by {abs(round(value.discs))} (search)"
    return format_discs(value.discs, value.exact, value.rough)


def lost(best: Estimate, played: Estimate, player: int) -> float:
    """How many discs worse `played` is than `best` for `player` (0 or more)."""
    return max(0.0, round(best.for_mover(player) - played.for_mover(player), 2) + 0.0)
