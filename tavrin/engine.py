"""The game program's use of the _tavrin engine: its AI data file and its decisions."""

import math
import os
import random
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import _tavrin

from .notation import Move, square_name
from .rules import BLACK, Board, Square, copy_board, empties, legal_moves, must_pass, opponent, play

AI_DATA_NAME = "ai_data.bin"


def default_ai_data_path() -> Path:
    """$XDG_DATA_HOME/tavrin/ai_data.bin, or ~/.local/share/tavrin/ai_data.bin.

    A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask."""
    base = os.environ.get("XDG_DATA_HOME", "")
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "share"
    return root / "tavrin" / AI_DATA_NAME


def load_ai_data(path: Path) -> None:
    # The engine falls back to fresh keys and an empty table on any file it
    # cannot read, a missing one included, and says nothing: that is a first run.
    _tavrin.init(os.fsencode(path))


def open_ai_data(path: Path) -> None:
    """Load the AI data for a run that saves it, after making its directory.

    The engine's save reports nothing, so a place it cannot write to is
    found out here, once, and told to the user; the run goes on without it."""
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.is_dir():
            raise IsADirectoryError(f"{path} is a directory")
        if not os.access(path.parent, os.W_OK) or (path.exists() and not os.access(path, os.W_OK)):
            raise PermissionError(f"{path} is not writable")
    except OSError as err:
        print(f"tavrin: warning: the AI data will not be saved: {err}", file=sys.stderr)
    load_ai_data(path)


def save_ai_data(path: Path) -> None:
    _tavrin.save(os.fsencode(path))


class EngineError(RuntimeError):
    """The engine answered with no legal move for a side that has one."""


# Every ply fills a square, so no search goes deeper than the 60 squares that
# are empty at the start.
MAX_DEPTH = 60


def search(board: Board, player: int, depth: int, alpha: float = -math.inf,
           beta: float = math.inf) -> tuple[list[Square], float]:
    """The engine's answer as it stands: its list of equally best moves and their value (black's view)."""
    result = _tavrin.minimax_moves(board, player, depth, alpha, beta)
    return result["moves"], result["val"]


def _after(board: Board, player: int, square: Square) -> Board:
    child = copy_board(board)
    play(child, player, square)
    return child


def confirm_best(board: Board, player: int, depth: int, listed: list[Square], value: float) -> list[Square]:
    """The moves of `listed` that truly reach `value`.

    A child searched with a narrowed window may return a bound that happens to
    equal the best value, and the engine lists its move too. Searching the
    position after each move with the window of the two doubles around
    `value` returns `value` itself only when the move reaches it exactly; a
    worse move fails outside the window. The searches see the position as the
    engine's own tree does (the opponent to move, depth - 1)."""
    low, high = math.nextafter(value, -math.inf), math.nextafter(value, math.inf)
    legal = set(legal_moves(board, player))
    return [m for m in listed if m in legal
            and search(_after(board, player, m), opponent(player), depth - 1, low, high)[1] == value]


def _engine_move_values(board: Board, player: int, depth: int) -> list[tuple[Square, float]]:
    return [(m, search(_after(board, player, m), opponent(player), depth - 1)[1]) for m in legal_moves(board, player)]


@dataclass
class Decision:
    """What the engine chose in one position: the confirmed best moves (in its order), the
    moves it listed, their value (black's view), the depth searched and the seconds spent."""

    moves: list[Square]
    listed: list[Square]
    value: float
    depth: int
    seconds: float

    def choose(self, rng: random.Random) -> Square:
        return rng.choice(self.moves)


def _decide_at(board: Board, player: int, depth: int) -> tuple[list[Square], list[Square], float]:
    listed, value = search(board, player, depth)
    confirmed = confirm_best(board, player, depth, listed, value)
    if confirmed:
        return confirmed, listed, value
    # Only when the table answered with moves of another position that shares
    # the key, or none of the listed moves held: every move is searched.
    values = _engine_move_values(board, player, depth)
    if not values:
        named = " ".join(square_name(m) for m in listed) or "none"
        raise EngineError(f"the engine answered moves {named}, and the side to move has no legal move")
    best = max(v for _, v in values) if player == BLACK else min(v for _, v in values)
    return [m for m, v in values if v == best], listed, best


class StepCosts:
    """What each depth cost in the last few deepenings of one kind of step.

    Within one deepening the times of the shallow depths mislead when the table
    answers them: they come back at once, and the first depth beyond what the
    table holds costs as much as a search from scratch.  The same depth cost about
    as much a move or two earlier, so those times keep the prediction honest."""

    KEPT = 3          # deepenings remembered
    GROWTH = 6.0      # assumed cost ratio from one depth to the next where nothing was measured

    def __init__(self) -> None:
        self._runs: list[dict[int, float]] = []

    def begin(self) -> None:
        self._runs = [*self._runs[-(self.KEPT - 1):], {}]

    def record(self, depth: int, seconds: float) -> None:
        self._runs[-1][depth] = seconds

    def recent(self, depth: int) -> float:
        """The dearest cost of `depth` in the deepenings before this one; one level up from
        `depth - 1` when it never ran there.  (This deepening's own trend is the caller's.)"""
        earlier = self._runs[:-1]
        seen = [run[depth] for run in earlier if depth in run]
        if seen:
            return max(seen)
        below = [run[depth - 1] for run in earlier if depth - 1 in run]
        return max(below, default=0.0) * self.GROWTH


DECISION_COSTS = StepCosts()


def deepen[T](step: Callable[[int], T], limit: int, seconds: float,
              costs: StepCosts | None = None) -> tuple[T, int]:
    """`step(1)`, `step(2)`, ... up to `step(limit)`, stopping before a depth that is predicted
    to end after `seconds` from the start; the last result and its depth.  The prediction is
    the larger of this deepening's own trend and what the depth cost recently (`costs`).
    A search call cannot be interrupted, so the budget is kept by not starting what would
    overrun it; depth 1 always runs."""
    costs = costs if costs is not None else StepCosts()
    costs.begin()
    started = time.perf_counter()
    result: T | None = None
    reached = 0
    last = previous = 0.0
    for d in range(1, max(1, limit) + 1):
        if reached:
            # Each depth costs a roughly steady multiple of the one before.
            growth = min(max(last / previous, 2.0), 30.0) if previous > 0 else StepCosts.GROWTH
            predicted = max(last * growth, costs.recent(d))
            if (time.perf_counter() - started) + predicted > seconds:
                break
        begun = time.perf_counter()
        result = step(d)
        reached = d
        previous, last = last, time.perf_counter() - begun
        costs.record(d, last)
    assert result is not None
    return result, reached


def _depth_limit(board: Board, depth: int | None) -> int:
    """The deepest search worth running: no line of play outlasts the empty squares."""
    return min(depth or MAX_DEPTH, max(1, empties(board)))


def decide(board: Board, player: int, depth: int | None = None, seconds: float | None = None) -> Decision:
    """Search for `player`, who must have a legal move: to `depth`, or, with a time budget
    `seconds`, depth 1, 2, 3 ... (at most `depth`) while the times so far predict that the
    next depth ends within the budget (see deepen)."""
    if not legal_moves(board, player):
        raise EngineError("the side to move has no legal move")
    started = time.perf_counter()
    limit = _depth_limit(board, depth)
    if seconds is None:
        moves, listed, value = _decide_at(board, player, limit)
        reached = limit
    else:
        (moves, listed, value), reached = deepen(lambda d: _decide_at(board, player, d), limit, seconds,
                                                 DECISION_COSTS)
    return Decision(moves, listed, value, reached, time.perf_counter() - started)


def position_value(board: Board, player: int, depth: int) -> float:
    """The value (black's view) of the position with `player` to move, passes played out:
    when `player` has no move but the opponent has, the opponent's search answers, and
    a finished game gets its final value."""
    if depth > 0 and must_pass(board, player):
        player = opponent(player)
    return search(board, player, depth)[1]


def move_values(board: Board, player: int, depth: int) -> list[tuple[Square, float]]:
    """Every legal move of `player` with its value at `depth` (one search of the position
    after each move, passes played out), best first for `player`; ties in the rules' order."""
    values = [(m, position_value(_after(board, player, m), opponent(player), depth - 1))
              for m in legal_moves(board, player)]
    sign = 1.0 if player == BLACK else -1.0
    return sorted(values, key=lambda mv: -sign * mv[1])


_MOVE_VALUE_COSTS = StepCosts()


def move_values_within(board: Board, player: int, depth: int | None, seconds: float | None
                       ) -> tuple[list[tuple[Square, float]], int]:
    """move_values to `depth`, or deepened under a budget of `seconds` (at most `depth`); with the depth reached."""
    limit = _depth_limit(board, depth)
    if seconds is None:
        return move_values(board, player, limit), limit
    return deepen(lambda d: move_values(board, player, d), limit, seconds, _MOVE_VALUE_COSTS)


def expected_line(board: Board, player: int, first: Square, depth: int) -> list[Move]:
    """`first`, then the moves the engine's table holds as best for the positions after it,
    while they are legal, `depth` plies in all; passes are written in and take a ply."""
    board = _after(board, player, first)
    player = opponent(player)
    line: list[Move] = [first]
    while len(line) < depth:
        if not legal_moves(board, player):
            if not legal_moves(board, opponent(player)):
                break
            line.append(None)
            player = opponent(player)
            continue
        # The searches that valued the moves left their results in the table, so
        # this is mostly a lookup; its first move set the value it returns.
        moves, _ = search(board, player, depth - len(line))
        if not moves or moves[0] not in legal_moves(board, player):
            break
        play(board, player, moves[0])
        line.append(moves[0])
        player = opponent(player)
    return line
