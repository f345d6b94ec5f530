"""A game's moves set against the best ones: what each move lost, and which were mistakes.

The rule of a mistake.  What a move lost is the difference of two values of
one analysis: the best move's and the move's, both searched to the same
depth.  Its error is not that of a value (the calibration's ERRORS, near the
spread of the games' results in the opening), since most of what a search
gets wrong it gets wrong for both moves alike; it is the measured error of a
*difference* at that depth and game phase (calibration.DIFFERENCE_ERRORS: the
90% quantile of the error against an exact solve or a search at least four
plies deeper).  With L the discs lost, M that error and T the threshold:

- a mistake: L - M > T, the move lost more than T discs even if the analysis
  overstates the loss by as much as it does in nine cases out of ten;
- an inaccuracy: L > T and L > M, a loss that stands out of the noise but
  whose size may be below the threshold (or, in a position solved exactly,
  where M is 0, any loss that is not a mistake);
- otherwise nothing: the loss cannot be told from the analysis's own error.

A game's review (recheck_plies) then values each searched move again with the
best other move, both RECHECK_PLIES deeper: L is that pair's difference and M
RECHECKED_ERROR_SHARE of the error at the pair's depth, so that the analysis
depth chooses the move to compare with and a deeper search says what the move
lost; a move that was best at the analysis's depth may lose there too.

A searched position a few empties above the exact solves (WLD_EMPTIES) is also
solved for win, draw or loss, and the solve overrules the searches: a move that
throws away the best result (a win to a draw or a loss, a draw to a loss) is a
mistake whatever its searched loss L, which is still shown (MoveReview.throws
names what it threw away); a move that keeps the best result is at most an
inaccuracy, since all that says it loses is the searches' noise.

A move that an engine chose by a search deeper than the analysis (Ply.depth)
gets no verdict from it: the deeper answer wins; a win/draw/loss solve is
deeper than any search.

A whole game's positions are analysed in parallel, each on a table of its own
(`jobs` threads: the searches and solves release the interpreter lock), so
the values are those of one position analysed alone, whatever the order."""

import os
import queue
import threading
import time
from collections.abc import Callable
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass

from . import _core
from ._core import Stop, Stopped
from .analysis import Analyst
from .estimate import Estimate, difference_error, exact, lost
from .game import Game
from .notation import square_name
from .rules import BLACK, Board, Square, empties

# A move that loses more than this many discs against the best move is a mistake, when the
# analysis is sure of it: above the step of the estimates between moves of like value, below
# what a lost corner costs.
DEFAULT_THRESHOLD = 4.0

# The depth of a whole game's analysis when none is asked: the pair RECHECK_PLIES deeper is most
# of the cost, so depth 7 with the pair at 13 takes about 11 s a 60-move game on 8 idle cores of
# an x86-64 machine (depth 8 with the pair at 14: 27 s; depth 6 with the pair at 12: 4.4 s;
# bench/NOTES.md).
ANALYSIS_DEPTH = 7
# Positions with at most this many empty squares are solved exactly by a game's analysis when
# no --solve is given: about 2 s for a position of 20 empties on one core, so that the endgame
# does not outlast the midgame's searches.
ANALYSIS_SOLVE_EMPTIES = 20
# So many empties above the exact solves, a searched position's moves are also solved for win,
# draw or loss (cheaper than the exact margin): a move that throws away the result is known to
# lose, and its loss is judged as a solved one's.
WLD_EMPTIES = 2

# A game's review values each searched move again with the best other move, both RECHECK_PLIES
# deeper on an emptied table, and judges the move by that pair: the analysis's depth finds which
# move to set it against, the deeper pair what it loses.  Its error is RECHECKED_ERROR_SHARE of
# the measured error of a difference at the pair's depth: the 90% quantile bounds nine errors in
# ten of any pair of moves, and judged by all of it a deeper pair marks under half of the moves
# that a search 8 plies deeper finds losing 8 discs or more.  6 plies deeper and 0.2 of it, 82%
# of the marks (91% of those not thrown results) hold against that search and 61% of those moves
# are marked; 4 plies deeper and 0.35 of it, 72% (81%) and 59%; 2 plies and a quarter, 80% and
# 55% (bench/NOTES.md).  The two searches cost several times the position's analysis.
RECHECK_PLIES = 6
RECHECKED_ERROR_SHARE = 0.2
# A move whose pair, RECHECK_PLIES deeper, loses within AMBIGUOUS_SHARE of the measured error of
# a difference at that depth of the threshold (either side: a mark or none that the noise could
# turn) is valued again with the same other move DEEP_RECHECK_PLIES deeper than the analysis,
# and judged by that pair; 0 never.  Off: 2 plies and then 4 for the ambiguous third of the
# moves marked more, and fewer of the marks held, than 4 plies for every move (bench/NOTES.md).
DEEP_RECHECK_PLIES = 0
AMBIGUOUS_SHARE = 0.5
# The share of the error at its depth that such a deeper pair is judged by.
DEEP_ERROR_SHARE = 0.35

MISTAKE = "mistake"
INACCURACY = "inaccuracy"


def default_jobs() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


@dataclass
class MoveReview:
    """One move of a game: who played it, its value, the best move and value, the discs it
    lost against the best (from the mover's side), the depth of the analysis (the empty
    squares when solved), the error `margin` of that loss (0 when solved) and the verdict:
    MISTAKE, INACCURACY or None.  Where the position was solved for win, draw or loss,
    `result` is the move's result from the mover's side (1 a win, 0 a draw, -1 a loss) and
    `best_result` the best move's.  Values are black's view (tavrin.Score(value, player)
    reads one from the mover's side).

    >>> from tavrin.estimate import exact
    >>> move = MoveReview(19, 1, (7, 1), exact(-10), (5, 5), exact(12), 22.0, 20, MISTAKE)
    >>> move.name, move.best_name, move.mistake, move.exact
    ('h2', 'f6', True, True)
    >>> MoveReview(40, 1, (7, 1), exact(-2), (5, 5), exact(0), 2.0, 8, MISTAKE, 0.0, -1, 0).throws
    'loses the draw'
    """

    number: int
    player: int
    move: Square
    value: Estimate
    best: Square
    best_value: Estimate
    lost: float
    depth: int
    verdict: str | None
    margin: float = 0.0
    result: int | None = None
    best_result: int | None = None

    @property
    def throws(self) -> str | None:
        """What the move threw away under perfect play, where the position was solved for win,
        draw or loss: 'loses the win' (a draw or a loss where a win was there), 'turns the
        win into a loss', 'loses the draw'; None when it kept the best result or nothing
        was solved."""
        if self.result is None or self.best_result is None or self.result >= self.best_result:
            return None
        if self.best_result > 0:
            return "loses the win" if self.result == 0 else "turns the win into a loss"
        return "loses the draw"

    @property
    def exact(self) -> bool:
        """Solved: the values are exact results."""
        return self.value.exact and self.best_value.exact

    @property
    def mistake(self) -> bool:
        return self.verdict == MISTAKE

    @property
    def name(self) -> str:
        """The move as it is written: 'f5'."""
        return square_name(self.move)

    @property
    def best_name(self) -> str:
        """The best move as it is written (the move itself when it was one of the best)."""
        return square_name(self.best)


def verdict(loss: float, margin: float, threshold: float) -> str | None:
    """The rule of the module's docstring: MISTAKE, INACCURACY or None for a loss of `loss`
    discs whose error is `margin`."""
    if loss - margin > threshold:
        return MISTAKE
    if (loss > threshold and loss > margin) or (margin == 0 and loss > 0):
        return INACCURACY
    return None


def analysis_depth(depth: int | None) -> int:
    """The one depth of a whole game's analysis: the one asked for, else ANALYSIS_DEPTH."""
    return depth if depth is not None else ANALYSIS_DEPTH


@dataclass
class PositionValues:
    """Every legal move's value in one position, best first, with the depth (the empty
    squares when `exact`)."""

    values: list[tuple[Square, Estimate]]
    depth: int
    exact: bool
    # Searched positions a few empties above the exact solves: each move's result under perfect
    # play for the side to move (1 win, 0 draw, -1 loss), when the win/draw/loss solve is done.
    results: dict[Square, int] | None = None
    # The move played valued again deeper with the best other move: (depth, that move, the
    # played move's value, the other move's value).
    recheck: tuple[int, Square, Estimate, Estimate] | None = None
    # The share of the measured error at the recheck's depth that its pair is judged by.
    recheck_share: float = 0.0
    # The positions searched or solved for `values`.
    nodes: int = 0


def position_values(
    analyst: Analyst,
    board: Board,
    player: int,
    depth: int,
    solve_empties: int,
    stop: Stop | None = None,
    wld_empties: int = 0,
) -> PositionValues:
    """Every move of `player` (who has one) valued: solved exactly with at most
    `solve_empties` empty squares, else searched to `depth` on the analyst's table; with at
    most `solve_empties` + `wld_empties` empties, each move's win, draw or loss solved too."""
    if solve_empties and empties(board) <= solve_empties:
        solution = _core.solve(board, player, False, True, stop)
        assert solution.moves is not None  # asked for every move
        sign = 1 if player == BLACK else -1
        ranked = sorted(solution.moves.items(), key=lambda ms: -ms[1])
        return PositionValues([(m, exact(sign * s)) for m, s in ranked], empties(board), True, nodes=solution.nodes)
    began = analyst.nodes
    rated = PositionValues(analyst.move_values(board, player, depth, stop), depth, False)
    rated.nodes = analyst.nodes - began
    if solve_empties and empties(board) <= solve_empties + wld_empties:
        rated.results = dict(_core.solve(board, player, True, True, stop).moves or {})
    return rated


def throws(rated: PositionValues, move: Square) -> bool:
    """The win/draw/loss solve of the position shows that `move` throws away its best result."""
    return rated.results is not None and rated.results[move] < max(rated.results.values())


def judge(number: int, player: int, move: Square, rated: PositionValues, threshold: float, empty: int) -> MoveReview:
    """The review of `move` among the values of its position, which has `empty` empty squares."""
    played = dict(rated.values)[move]
    best_square, best = rated.values[0]
    if played.raw == best.raw:
        best_square = move  # the move played was one of the best
    depth = rated.depth
    if rated.recheck is not None:
        depth, other_square, played, other = rated.recheck
        sign = 1.0 if player == BLACK else -1.0
        # The better of the two at the deeper depth is the best the analysis knows.
        best_square, best = (other_square, other) if sign * other.raw > sign * played.raw else (move, played)
    margin = 0.0 if rated.exact else difference_error(depth, empty)
    if rated.recheck is not None:
        margin = round(rated.recheck_share * margin, 2)
    result = best_result = None
    if rated.results is not None:
        result, best_result = rated.results[move], max(rated.results.values())
        if result < best_result:
            # The best the searches know among the moves that keep the best result.
            best_square, best = next((m, v) for m, v in rated.values if rated.results[m] == best_result)
    loss = lost(best, played, player)
    judged = verdict(loss, margin, threshold)
    if result is not None and best_result is not None:
        # The solve overrules the searches: a result thrown away is a certain mistake, and a
        # move that keeps the best result loses only by the searches' noise.
        if result < best_result:
            judged, margin = MISTAKE, 0.0
        elif judged == MISTAKE:
            judged = INACCURACY
    return MoveReview(number, player, move, played, best_square, best, loss, depth, judged, margin, result, best_result)


def recheck(
    analyst: Analyst,
    board: Board,
    player: int,
    move: Square,
    rated: PositionValues,
    plies: int,
    stop: Stop | None,
    threshold: float = DEFAULT_THRESHOLD,
    deeper: int = 0,
) -> None:
    """Value `move` and the best other move again `plies` deeper, into rated.recheck, in a
    searched position with another move, unless a win/draw/loss solve has already shown that
    `move` throws a result away (its loss is then judged as a solved one's).  With `deeper`,
    a pair whose loss is within AMBIGUOUS_SHARE of its error of `threshold` is valued again
    `deeper` plies deeper than the analysis instead."""
    if plies <= 0 or rated.exact or len(rated.values) < 2 or throws(rated, move):
        return
    other = next(m for m, _ in rated.values if m != move)
    for extra, share in ((plies, RECHECKED_ERROR_SHARE), (deeper, DEEP_ERROR_SHARE)):
        depth = min(rated.depth + extra, max(1, empties(board)))
        if rated.recheck is not None:
            _, _, played, against = rated.recheck
            loss = lost(against, played, player)  # 0 when the move is the better of the pair
            if depth <= rated.recheck[0] or abs(loss - threshold) > AMBIGUOUS_SHARE * difference_error(
                rated.recheck[0], empties(board)
            ):
                return
        analyst.clear()
        rated.recheck = (
            depth,
            other,
            analyst.move_value(board, player, move, depth, stop),
            analyst.move_value(board, player, other, depth, stop),
        )
        rated.recheck_share = share


def deepened_values(
    analyst: Analyst, board: Board, player: int, seconds: float, limit: int, solve_empties: int, stops: "Stops"
) -> PositionValues:
    """position_values at depth 1, 2, ... `limit` until `seconds` end: the last finished depth's.
    A solve that the budget cuts short gives way to the searches; depth 1 runs without a
    deadline when nothing finished, so there is always an answer."""
    if solve_empties and empties(board) <= solve_empties:
        try:
            return position_values(analyst, board, player, 1, solve_empties, stops.new(seconds))
        except Stopped:
            stops.raise_if_requested()
    started = time.perf_counter()
    rated: PositionValues | None = None
    for depth in range(1, max(1, min(limit, empties(board))) + 1):
        left = seconds - (time.perf_counter() - started)
        if left <= 0:
            break
        try:
            rated = position_values(analyst, board, player, depth, 0, stops.new(left))
        except Stopped:
            stops.raise_if_requested()
            break
    return rated if rated is not None else position_values(analyst, board, player, 1, 0, stops.new(None))


class Stops:
    """The stops of one analysis's searches: request() ends every one, those made after too.
    The caller's own stop, when given, counts as a request once it is requested: the searches
    made after it are stopped from the start, and follow() ends those in flight."""

    def __init__(self, stop: Stop | None = None) -> None:
        self._lock = threading.Lock()
        self._outer = stop
        self._stops: list[Stop] = []
        self._requested = False

    def new(self, seconds: float | None) -> Stop:
        stop = Stop(seconds)
        with self._lock:
            # Those that ended are dropped: a long analysis makes one for each position.
            self._stops = [s for s in self._stops if not s.stopped][-64:]
            self._stops.append(stop)
            if self._requested or self._outer_requested():
                stop.request()
        return stop

    def _outer_requested(self) -> bool:
        return self._outer is not None and self._outer.requested

    def request(self) -> None:
        with self._lock:
            self._requested = True
            for stop in self._stops:
                stop.request()

    def follow(self) -> None:
        """Pass a request of the caller's stop on to every search in flight."""
        if self._outer_requested() and not self._requested:
            self.request()

    @property
    def requested(self) -> bool:
        with self._lock:
            return self._requested or self._outer_requested()

    def raise_if_requested(self) -> None:
        if self.requested:
            raise Stopped("requested")


def review_game(
    game: Game,
    threshold: float,
    depth: int,
    solve_empties: int,
    jobs: int = 1,
    reviewed: Callable[[MoveReview], None] | None = None,
    stop: Stop | None = None,
    seconds: float | None = None,
    recheck_plies: int = 0,
    deep_recheck_plies: int = 0,
) -> list[MoveReview]:
    """Every move of the game (passes aside), valued with every other move of its position:
    solved exactly with at most `solve_empties` empties, else searched to `depth` (with
    `seconds`, deepened up to `depth` within that many seconds a position); judged by
    `verdict` against `threshold`; at a fixed depth, with `recheck_plies`, each searched move is
    judged by itself and the best other move valued that much deeper (recheck()), or
    `deep_recheck_plies` deeper when that pair is ambiguous.  `jobs` positions are analysed at once, each on a table of
    its own.  `reviewed` is told of each move in the game's order as soon as it and those
    before it are done; what it raises ends the analysis.  `stop` (or Ctrl-C, SIGTERM in the
    calling thread) ends it with Stopped (or the signal's exception), every search ended
    first."""
    todo = [
        (number, ply, ply.move, board, player)
        for number, (ply, (board, player)) in enumerate(zip(game.plies, game.positions()), 1)
        if ply.move is not None
    ]
    if not todo:
        return []
    jobs = max(1, min(jobs, len(todo)))
    stops = Stops(stop)
    analysts: queue.SimpleQueue[Analyst] = queue.SimpleQueue()
    for _ in range(jobs):
        analysts.put(Analyst())

    def one(board: Board, player: int, move: Square) -> PositionValues:
        analyst = analysts.get()
        try:
            if seconds is not None:
                return deepened_values(analyst, board, player, seconds, depth, solve_empties, stops)
            rated = position_values(analyst, board, player, depth, solve_empties, stops.new(None), WLD_EMPTIES)
            recheck(analyst, board, player, move, rated, recheck_plies, stops.new(None), threshold, deep_recheck_plies)
            return rated
        finally:
            analysts.put(analyst)

    reviews: list[MoveReview] = []
    with ThreadPoolExecutor(jobs, thread_name_prefix="analysis") as pool:
        futures: list[Future[PositionValues]] = [
            pool.submit(one, board, player, move) for _, _, move, board, player in todo
        ]
        try:
            for (number, ply, move, board, player), future in zip(todo, futures):
                # Waited for in short steps, so that a signal reaches the calling thread.
                while not future.done():
                    wait([future], timeout=0.2, return_when=FIRST_EXCEPTION)
                    stops.follow()
                review = judge(number, player, move, future.result(), threshold, empties(board))
                if (
                    review.verdict is not None
                    and not review.exact
                    and review.throws is None
                    and ply.depth is not None
                    and ply.depth > review.depth
                ):
                    # The engine chose this move by a deeper search: the deeper answer wins (a
                    # solve, exact or win/draw/loss, is deeper than any search).
                    review.verdict = None
                reviews.append(review)
                if reviewed is not None:
                    reviewed(review)
        except BaseException:
            for future in futures:
                future.cancel()
            stops.request()
            raise
    return reviews


__all__ = [
    "ANALYSIS_DEPTH",
    "ANALYSIS_SOLVE_EMPTIES",
    "AMBIGUOUS_SHARE",
    "DEEP_ERROR_SHARE",
    "DEEP_RECHECK_PLIES",
    "DEFAULT_THRESHOLD",
    "INACCURACY",
    "MISTAKE",
    "MoveReview",
    "PositionValues",
    "RECHECK_PLIES",
    "RECHECKED_ERROR_SHARE",
    "Stopped",
    "WLD_EMPTIES",
    "Stops",
    "deepened_values",
    "analysis_depth",
    "default_jobs",
    "judge",
    "throws",
    "position_values",
    "recheck",
    "review_game",
    "verdict",
]
