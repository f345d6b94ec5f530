"""The engine as the game program uses it: one object behind every front-end.

An Engine holds how hard it searches, its random choice among equal moves
and what its depths cost, and, when it owns the run's AI data, the file's
life (`with Engine(...)` loads it and saves it at the end).  Front-ends ask it
for a move (passes included), a hint, move values or the expected line, and
hold no search policy of their own.

A decision is one call of the private extension `tavrin._core`: `go` chooses
between the exact solver and the midgame search, deepens to the budget's
deadline abandoning the depth in progress, confirms the moves the search
lists and falls back when the learnt table's answer cannot stand, all without
the interpreter lock; it ends early on `stop()` from another thread (the
answer is then the last finished depth's) and on a signal (whose exception,
KeyboardInterrupt for Ctrl-C, it raises).  The random choice among the
equally best moves stays here, with the engine's `random.Random`."""

import os
import random
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from types import TracebackType

from . import _core
from ._core import Decision, Info, Solution, Stop, Stopped

__all__ = ["Decision", "Engine", "EngineError", "Info", "MoveValues", "Report", "Solution", "Stopped", "solve"]

from .ai_data import AiData
from .analysis import Analyst
from .estimate import Estimate, exact, searched
from .game import Game
from .notation import Move
from .rules import BLACK, Board, Square, empties, legal_moves, must_pass, opponent
from .strength import Strength, depth_limit
from .values import disc_margin, finished_value, size_name


class EngineError(RuntimeError):
    """The engine answered with no legal move for a side that has one, or was asked to move
    when nobody can."""


@dataclass
class MoveValues:
    """Every legal move's value (black's view), best first, the depth searched, and whether
    the values are exact (a solved position: the depth is then its empty squares).  Moves
    are equally good when their raw values are equal.  `nodes`: the positions searched for
    them, the shallower depths of a deepening included."""

    values: list[tuple[Square, Estimate]]
    depth: int
    exact: bool = False
    nodes: int = 0

    @property
    def best(self) -> Estimate:
        return self.values[0][1]


# What the engine's on_info hears: an Info after each finished depth of a decision and after
# each exact solve (of a decision, or asked for: hints and values of solved positions); the
# MoveValues of each finished depth of move values (hints), nodes counted from their start.
type Report = Info | MoveValues


def solve(
    board: Board, player: int, wld: bool = False, all_moves: bool = False, stop: Stop | None = None, threads: int = 1
) -> Solution:
    """The exact endgame solver, on a table of its own (never the learnt one), on `threads`
    threads (the same answer on any number)."""
    return _core.solve(board, player, wld, all_moves, stop, threads)


DEFAULT_SOLVE_EMPTIES = _core.DEFAULT_SOLVE_EMPTIES
# Each further empty square multiplies a solve's cost by about SOLVE_GROWTH; a solve of
# DEFAULT_SOLVE_EMPTIES empties costs at most SOLVE_SECONDS on one thread.
SOLVE_GROWTH = _core.SOLVE_GROWTH
SOLVE_SECONDS = _core.SOLVE_SECONDS


def _appraiser(board: Board, player: int) -> Callable[[Decision], Estimate]:
    """The estimate of a decision in this position: a solved position's exact margin, else the
    calibrated reading of the searched value."""

    def appraise(decision: Decision) -> Estimate:
        assert decision.value is not None
        if decision.exact:
            return exact(0 if decision.value == 0 else disc_margin(decision.value))
        return searched(decision.value, board, player, decision.depth)

    return appraise


# The memory a process may hold by default (--max-memory): 1 GiB, or a quarter of the RAM
# when that is less. At 1 s a move a game adds some 16 million entries to the learnt table, so
# within 1 GiB the table keeps the deepest of about a game and a half.
DEFAULT_MAX_MEMORY = 1 << 30
# What a process holds beside the learnt table: the interpreter with the package, the exact
# solver's table and the analyses' tables, measured at about 100 MB; the table gets the rest.
PROCESS_MEMORY = 128 << 20
# The fewest bytes a record of the AI data file takes (a record without moves).
MIN_RECORD_BYTES = 25
# The least a bounded table is given, however small the bound.
LEAST_TABLE_MEMORY = 16 << 20


def default_max_memory() -> int:
    """DEFAULT_MAX_MEMORY, or a quarter of the machine's RAM when that is less."""
    try:
        ram = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return DEFAULT_MAX_MEMORY
    return min(DEFAULT_MAX_MEMORY, ram // 4) if ram > 0 else DEFAULT_MAX_MEMORY


def table_bound(max_memory: int | None) -> int:
    """The learnt table's share of a process's memory bound, in bytes (0: no bound)."""
    if max_memory is None:
        return 0
    return max(LEAST_TABLE_MEMORY, max_memory - PROCESS_MEMORY)


class Engine:
    """The engine of one game or connection.

    `ai_data` is the run's AI data when this engine owns its life: entering the
    engine loads it, leaving it saves it.  Engines made by `session()` share the
    same table without owning the file.  `max_memory` bounds the memory the
    process holds (None: no bound), by holding the learnt table within its share
    between decisions (see between_decisions()).  `stop()` may come from any
    thread."""

    def __init__(
        self,
        ai_data: AiData | None = None,
        strength: Strength | None = None,
        rng: random.Random | None = None,
        solve_empties: int = DEFAULT_SOLVE_EMPTIES,
        max_memory: int | None = DEFAULT_MAX_MEMORY,
    ) -> None:
        self.ai_data = ai_data
        self.strength = strength if strength is not None else Strength()
        self.rng = rng if rng is not None else random.Random()
        # Positions with at most this many empty squares are solved exactly (0: never).
        self.solve_empties = solve_empties
        # The threads of its exact solves, in decisions and asked for, 1 to
        # tavrin.solve_time.MAX_THREADS: the answer is the same on any number; with a time
        # budget, more threads solve from more empty squares (a session takes its engine's).
        self.solve_threads = 1
        self._stop: Stop | None = None
        self._stop_lock = threading.Lock()
        # Asked as each search starts: True stops it at once (a front-end that was
        # told to stop before the search began, such as a GUI's command waiting).
        self.cancel_when: Callable[[], bool] | None = None
        # The AI state of the analyses (hints, move values), made on first use.
        self._analyst: Analyst | None = None
        # The table's entries when between_decisions() last looked, and whether it has run
        # since the last decision: not before the first, so that the bound holds a table
        # that a file filled.
        self._entries: int | None = None
        self._between_done = False
        # The process's memory bound (None: none), and the entries it has left out so far.
        self.max_memory = max_memory
        self.left_out = 0
        self._left_out_said = 0
        # The engine whose save says what the bound left out: this one, or the one whose
        # session() made it (they share the table).
        self._owner = self
        # Called with a Report after each finished depth and each exact solve, in the
        # searching thread, while the search waits: a front-end's live information.
        self.on_info: Callable[[Report], object] | None = None

    def session(self, strength: Strength | None = None) -> "Engine":
        """An engine for one more game on the same table, with its own strength and stop."""
        session = Engine(
            None, strength if strength is not None else self.strength, self.rng, self.solve_empties, self.max_memory
        )
        session._owner = self._owner
        session.solve_threads = self.solve_threads
        return session

    # Stopping.
    def stop(self) -> None:
        """End the search in progress, if any: its answer is the last finished depth's."""
        with self._stop_lock:
            if self._stop is not None:
                self._stop.request()

    @contextmanager
    def _searching(self, seconds: float | None) -> Iterator[Stop]:
        stop = Stop(seconds)
        with self._stop_lock:
            self._stop = stop
        # After the stop is in place, so that a request between the two is not lost.
        if self.cancel_when is not None and self.cancel_when():
            stop.request()
        try:
            yield stop
        finally:
            with self._stop_lock:
                self._stop = None

    def _report(self, report: Report) -> None:
        if self.on_info is not None:
            self.on_info(report)

    def _deepened[T](
        self, step: Callable[[int, Stop | None], T], limit: int, seconds: float | None = None
    ) -> tuple[T, int]:
        """`step` at the strength's depth (`limit`), or, with a time budget, at depth 1, 2, ...
        until the budget (`seconds`, the strength's when None) ends or `limit` is reached; a
        stop abandons the depth in progress. The last finished depth's result, and that depth.
        Depth 1 costs next to nothing and is run again without a stop when nothing finished,
        so there is always an answer."""
        if seconds is None:
            seconds = self.strength.seconds
        depths = range(1, limit + 1) if seconds is not None else range(limit, limit + 1)
        result: T | None = None
        reached = 0
        with self._searching(seconds) as stop:
            for d in depths:
                try:
                    result = step(d, stop)
                except Stopped:
                    break
                reached = d
        if result is None:
            return step(1, None), 1
        return result, reached

    def between_decisions(self) -> None:
        """Ready the learnt table for the next decision, between decisions: front-ends call it
        once their answer is out, and a decision that finds it not called since the last one
        calls it first, before its clock starts.

        Under a time budget the table is grown now for what the next decision is likely to add
        (twice what the last one did), so that no search meets the growth, which moves every
        entry and cannot be stopped.  With `max_memory`, the table is held within its share of
        it: it stops growing at a limit whose last growth fits, and when the next decision
        would find no room it keeps its most valuable entries (the deepest, exact values over
        bounds) and drops the rest; `left_out` counts them over the run (on the engine whose
        session() made this one, if any).  Short of memory for
        growth, the table grows as it fills."""
        self._between_done = True
        bound = table_bound(self.max_memory)
        if self.strength.seconds is None and bound == 0:
            return
        # Under a budget every search fills what it finds, so a bounded table takes its whole
        # limit at once (its memory comes as it is used) and never grows.
        budget = self.strength.seconds is not None
        held = _core.between_decisions(0, bound, budget)
        dropped = held.dropped
        if self._entries is not None and held.entries > self._entries:
            held = _core.between_decisions(2 * (held.entries - self._entries), bound, budget)
            dropped += held.dropped
        self._owner.left_out += dropped
        self._entries = held.entries

    def _room_for_the_file(self) -> None:
        """Before a save: room in a bounded table for every entry the file may hold, so that the
        save's merge of what the file holds now (other runs' entries) needs no growth. What a
        trim here drops is shallower than what the file keeps: the table keeps many times more
        than the file's limit holds."""
        bound = table_bound(self.max_memory)
        # While a load on its own thread is still in progress no search has run, and the save
        # ends the load and writes nothing.
        if (
            self.ai_data is None
            or not self.ai_data.saves
            or bound == 0
            or self.ai_data.limit == 0
            or self.ai_data.loading
        ):
            return
        self.ai_data.wait()
        held = _core.between_decisions(self.ai_data.limit // MIN_RECORD_BYTES, bound, self.strength.seconds is not None)
        self.left_out += held.dropped
        self._entries = held.entries

    # The AI data's life.
    def open(self) -> None:
        """Load the AI data (when this engine owns it)."""
        if self.ai_data is not None:
            self.ai_data.open()

    def __enter__(self) -> "Engine":
        self.open()
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.save()

    def save(self) -> bool:
        """Write what the searches learnt (when this engine owns the AI data and it is saved);
        False when the save failed (the AI data said why on stderr).  Entries that the memory
        bound left out since the last save are said in one line on stderr."""
        self._room_for_the_file()
        if self.left_out > self._left_out_said:
            print(
                f"tavrin: the learnt table was held within --max-memory {size_name(self.max_memory or 0)}: "
                f"{self.left_out - self._left_out_said:,} of its shallowest entries were left out",
                file=sys.stderr,
                flush=True,
            )
            self._left_out_said = self.left_out
        return self.ai_data.save() if self.ai_data is not None else True

    # Exact endgames.
    def limits(self) -> _core.Limits:
        """What a decision of this engine is asked for: its strength and its solve threshold."""
        depth = self.strength.depth
        return _core.Limits(
            depth=min(depth, _core.MAX_DEPTH) if depth else None,
            seconds=self.strength.seconds,
            solve_empties=self.solve_empties,
            solve_threads=self.solve_threads,
        )

    def solves(self, board: Board) -> bool:
        """Whether positions like this one are solved exactly rather than searched: at most
        `solve_empties` empty squares, or, with a time budget, as many more as the budget
        is predicted to allow."""
        return empties(board) <= self.limits().solve_up_to

    def solve(self, board: Board, player: int, all_moves: bool = False, seconds: float | None = None) -> Solution:
        """An exact solve of the position within `seconds` (the strength's budget when None) on
        `solve_threads` threads, stoppable as searches are (Stopped when cut short)."""
        with self._searching(seconds if seconds is not None else self.strength.seconds) as stop:
            solution = solve(board, player, False, all_moves, stop, self.solve_threads)
        margin = solution.score if player == BLACK else -solution.score
        self._report(
            Info(empties(board), solution.nodes, finished_value(margin), solution.line, solution.seconds, exact=True)
        )
        return solution

    # Decisions.
    def decide(self, board: Board, player: int, started: float | None = None) -> Decision:
        """Decide for `player`, who must have a legal move: solved exactly in a position that
        solves() (with a budget, within half of what is left of it), else searched to the
        strength's depth, or, with a time budget, at depth 1, 2, 3 ... (at most the depth) until
        the budget ends; then choose among the equally best moves with the engine's random
        choice.  With a time budget, a position beyond the exact solve's reach but within
        limits().wld_up_to is first solved win/draw/loss within half of what is left: the
        search then chooses among the winning (else drawing) moves only, and the Decision's
        `outcome` says the result (black's view).  The budget counts from `started` (a time.perf_counter() reading: when the
        request arrived, for a front-end that may have been busy), else from now.  `on_info`,
        when set, is called with an Info after each finished depth and each solve."""
        if not legal_moves(board, player):
            raise EngineError("the side to move has no legal move")
        if not self._between_done:
            self.between_decisions()
        self._between_done = False
        if started is None:
            started = time.perf_counter()
        position = _core.Position(board, player)
        # The budget is go's: the stop here only carries stop() and cancel_when.
        with self._searching(None) as stop:
            return _core.go(
                position,
                self.limits(),
                elapsed=max(0.0, time.perf_counter() - started),
                choose=self.rng.choice,
                appraise=_appraiser(board, player),
                observer=self.on_info,
                stop=stop,
            )

    def move(self, game: Game, started: float | None = None) -> Decision:
        """The engine's move in the game's position, a pass when the side to move has none.
        The game is not changed.  `started`: as for decide()."""
        if game.over():
            raise EngineError("the game is over: there is no move to make")
        if game.must_pass():
            return Decision(None, [], [], None, 0, 0.0)
        return self.decide(game.board, game.player, started)

    def play(self, game: Game) -> Decision:
        """The engine's move, played in the game with its value and time."""
        decision = self.move(game)
        value = decision.estimate
        game.play(
            decision.move,
            None if value is None else value.discs,
            decision.seconds if decision.move is not None else None,
            value is not None and value.exact,
            decision.depth if decision.move is not None else None,
        )
        return decision

    # Values.
    def analyst(self) -> Analyst:
        """The AI state of this engine's analyses, apart from the learnt table."""
        if self._analyst is None:
            self._analyst = Analyst()
        return self._analyst

    def move_values(self, board: Board, player: int, depth: int | None = None) -> MoveValues:
        """Every legal move's value, best first, with the depth searched: at `depth` when given,
        else as the strength asks (deepened within its budget when it has one).  Every move is
        searched to the same depth on the analysis table, emptied first, never the learnt one.
        In a solved position every value is exact and the depth is the empty squares.  Each
        finished depth, and an exact answer, is reported to on_info as its MoveValues."""
        rated = self.exact_values(board, player)
        if rated is not None:
            self._report(rated)
            return rated
        analyst = self.analyst()
        began = analyst.nodes

        def values_at(d: int, stop: Stop | None) -> MoveValues:
            rated = MoveValues(analyst.move_values(board, player, d, stop), d, nodes=analyst.nodes - began)
            self._report(rated)
            return rated

        if depth is not None:
            with self._searching(None) as stop:
                return values_at(depth, stop)
        return self._deepened(values_at, depth_limit(board, self.strength.depth))[0]

    def exact_values(self, board: Board, player: int) -> MoveValues | None:
        """Every legal move's exact value (black's view), best first, with the solve's nodes,
        when the position is one that is solved; None otherwise or when the solve was cut
        short."""
        if not self.solves(board) or not legal_moves(board, player):
            return None
        try:
            solution = self.solve(board, player, all_moves=True)
        except Stopped:
            return None
        assert solution.moves is not None
        sign = 1 if player == BLACK else -1
        ranked = sorted(solution.moves.items(), key=lambda ms: -ms[1])
        return MoveValues([(m, exact(sign * score)) for m, score in ranked], empties(board), True, solution.nodes)

    def position_value(self, board: Board, player: int, depth: int) -> Estimate:
        """The position's value (black's view), passes played out: exact where it is solved,
        else searched to `depth` on the analysis table."""
        if self.solves(board):
            if must_pass(board, player):
                player = opponent(player)
            try:
                score = self.solve(board, player).score
                return exact(score if player == BLACK else -score)
            except Stopped:
                pass
        with self._searching(None) as stop:
            return self.analyst().position_value(board, player, depth, stop)

    def expected_line(self, board: Board, player: int, first: Square, depth: int) -> list[Move]:
        """`first`, then the best moves of the analysis that valued the position's moves (its
        table holds them), while they are legal, `depth` plies in all; passes take a ply."""
        return self.analyst().expected_line(board, player, first, depth)
