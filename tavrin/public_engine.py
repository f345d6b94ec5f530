"""The engine as a library offers it: play(board, limit), analyse(board, limit) and solve(board),
which never change the board they are given, with live information through on_info.

It wraps the game program's tavrin.engine.Engine (whose own play(game) plays
the move into the game, as the commands want), so the search, its time
keeping, the exact endgames and the AI data are those of every command.  The
learnt table is the process's: every Engine of a process shares it.

Live information comes from the program engine's on_info hook: each finished
depth of a decision with its best line, value and nodes, each finished depth of
an analysis with every move's value, and each exact solve with its nodes and
line."""

import random
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from os import PathLike
from pathlib import Path
from types import TracebackType

from . import engine as program
from ._core import Stop
from .ai_data import AiData
from .board import Board
from .estimate import exact, searched
from .game import Game
from .hints import hints
from .limits import Info, Limit, PlayResult, Solution
from .notation import Move
from .review import PositionValues
from .rules import BLACK, WHITE, Square, empties, final_margin
from .rules import Board as Cells
from .score import Score
from .solve_time import MAX_THREADS, default_threads
from .strength import DEFAULT_DEPTH, MAX_DEPTH
from .values import disc_margin

__all__ = ["Engine"]

type InfoHandler = Callable[[Info], None]


class Engine:
    """Chooses moves, values them and solves endgames.

    `ai_data`: what the searches learn, kept in a file across runs: a path or a
    tavrin.ai_data.AiData.  Used as a context manager, the engine loads the file on
    entering and saves it on leaving; without one, nothing is read or written.
    `seed` makes the choice among equally good moves repeatable; `max_memory` bounds the
    bytes that the learnt table holds (None: the engine's own bound, 1 GiB), which keeps its most valuable entries
    (the deepest, exact values over bounds) and leaves out the rest.  `threads` is the
    threads of its exact solves, 1 to 256 (None: every core this process may use; the
    answer is the same on any number), also an attribute that may be set.  `on_info`, when
    set (here or later as an attribute), is called on the searching thread with an
    Info at each finished depth (its best move's; nodes count from the search's start)
    and each exact solve.  An engine runs one search at a time; stop() may come from
    any thread.

    >>> engine = Engine(seed=1)
    >>> board = Board()
    >>> result = engine.play(board, Limit(depth=2))
    >>> result.move in board.legal_moves, board.move_stack
    (True, [])
    >>> Engine(threads=2).threads
    2
    """

    def __init__(
        self,
        ai_data: AiData | str | PathLike[str] | None = None,
        seed: int | None = None,
        on_info: InfoHandler | None = None,
        max_memory: int | None = None,
        threads: int | None = None,
    ) -> None:
        if ai_data is not None and not isinstance(ai_data, AiData):
            ai_data = AiData(Path(ai_data))
        if max_memory is not None and (type(max_memory) is not int or max_memory <= 0):
            raise ValueError(f"a memory bound is a number of bytes above 0, not {max_memory!r}")
        self.ai_data = ai_data
        self.on_info = on_info
        self._engine = program.Engine(
            ai_data,
            rng=random.Random(seed),
            max_memory=program.DEFAULT_MAX_MEMORY if max_memory is None else max_memory,
        )
        self.threads = threads
        # The position being searched, for the reports: its cells, the side to move and
        # when the search began; what a finished depth returns says no more.
        self._cells: Cells | None = None
        self._player = BLACK
        self._began = 0.0
        # A win/draw/loss solve runs on the module's solver directly, with a stop of its own;
        # budgeted hints (analyse with a time limit) end when their event is set.
        self._stop_lock = threading.Lock()
        self._own_stop: Stop | None = None
        # Whether a call searches now, and whether stop() came during it: a stop that comes
        # before the call's search has begun (while the learnt table is readied, say) ends
        # that search as soon as it begins, rather than being lost.
        self._busy = False
        self._stopped = False
        self._engine.cancel_when = lambda: self._stopped
        # Whether the search in progress is an analysis, and what it tells of each finished
        # depth: the best so many moves (None: all), and to whom.
        self._analysing = False
        self._multipv: int | None = None
        self._on_depth: Callable[[list[Info]], object] | None = None
        # The nodes of the last exact solve heard: a passing side's value may be one.
        self._solve_nodes = 0
        self._engine.on_info = self._heard
        # Budgeted hints (analyse with a time limit) end when this event is set.
        self._hints_cancel: threading.Event | None = None

    @property
    def threads(self) -> int:
        """The threads of the engine's exact solves, 1 to 256; set to None for every core this
        process may use.  ValueError for any other number.

        >>> engine = Engine(threads=1)
        >>> engine.threads = 4
        >>> engine.threads
        4
        >>> engine.threads = 0
        Traceback (most recent call last):
        ...
        ValueError: threads is a whole number from 1 to 256 (or None: every core), not 0
        """
        return self._engine.solve_threads

    @threads.setter
    def threads(self, threads: int | None) -> None:
        if threads is None:
            threads = default_threads()
        elif type(threads) is not int or not 1 <= threads <= MAX_THREADS:
            raise ValueError(
                f"threads is a whole number from 1 to {MAX_THREADS} (or None: every core), not {threads!r}"
            )
        self._engine.solve_threads = threads

    # Live information.
    def _seconds(self) -> float:
        return time.perf_counter() - self._began

    def _report(self, info: Info) -> None:
        if self.on_info is not None:
            self.on_info(info)

    def _heard(self, report: program.Report) -> None:
        """A finished depth or solve of the program engine, as this engine's Infos."""
        if isinstance(report, program.MoveValues):
            if self._cells is None or not report.values:
                return
            ranked = self._move_infos(report, self._multipv)
            self._report(ranked[0])
            if self._on_depth is not None:
                self._on_depth(ranked)
            return
        if report.exact:
            self._solve_nodes = report.nodes
        # An analysis reports its moves' values (above), not the solve that found them.
        if self.on_info is None or self._cells is None or self._analysing:
            return
        if report.exact:
            margin = 0 if report.value == 0 else disc_margin(report.value)
            score = Score(exact(margin), self._player)
        else:
            estimate = searched(report.value, self._cells, self._player, report.depth)
            score = Score(estimate, self._player, report.outcome)
        self._report(Info(report.depth, score, list(report.line), report.nodes, self._seconds(), report.exact))

    def _move_infos(self, rated: program.MoveValues, multipv: int | None = None) -> list[Info]:
        """Move values as Infos, best first, each line its move."""
        seconds = self._seconds()
        return [
            Info(rated.depth, Score(estimate, self._player), [square], rated.nodes, seconds, rated.exact)
            for square, estimate in rated.values[:multipv]
        ]

    def _begin(self, board: Board, limit: Limit) -> None:
        game = board.game()
        self._cells, self._player, self._began = game.board, game.player, time.perf_counter()
        self._analysing = False
        self._solve_nodes = 0
        self._limit_to(limit)

    def _limit_to(self, limit: Limit) -> None:
        self._engine.strength = limit.strength()
        self._engine.solve_empties = limit.solve if limit.solve is not None else program.DEFAULT_SOLVE_EMPTIES

    # The AI data's life.
    def __enter__(self) -> "Engine":
        """Load the AI data file, if any (a missing file is a first run).

        >>> with Engine() as engine:
        ...     engine.play(Board(), Limit(depth=1)).depth
        1
        """
        self.open()
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        """Save what the searches learnt to the AI data file, if any."""
        self.save()

    def open(self) -> None:
        """Load the AI data file, if any, as entering the engine as a context manager does (a
        missing file is a first run)."""
        self._engine.open()

    def save(self) -> bool:
        """Save what the searches learnt to the AI data file, if any, as leaving the context
        does; it may be called after each game too.  False when the save failed (stderr says
        why in one line); True otherwise, also with no file.

        >>> Engine().save()
        True
        """
        return self._engine.save()

    def stop(self) -> None:
        """End the search in progress, from any thread: play() and analyse() then answer with
        their last finished depth, and solve() raises tavrin.Stopped.  Nothing happens when no
        search is running; a stop during a call whose search has not yet begun ends that
        search as it begins.

        >>> Engine().stop()
        """
        with self._stop_lock:
            self._stopped = self._busy
            if self._own_stop is not None:
                self._own_stop.request()
            if self._hints_cancel is not None:
                self._hints_cancel.set()
        self._engine.stop()

    def ready(self) -> None:
        """Ready the learnt table for the next search, between searches: under a time limit it
        grows the table now for what the next play() is likely to add, and with a memory bound
        it holds the table within it, which may take a good part of a second once the table
        is large.  play() does this itself, before its clock starts, when ready() was not
        called since the last play(); a front-end that sends its answer first and then calls
        ready() keeps that wait out of the time between a request and its answer.

        >>> Engine().ready()
        """
        self._engine.between_decisions()

    @contextmanager
    def _running(self) -> Iterator[None]:
        """One call's searches: stop() from now on ends them."""
        with self._stop_lock:
            self._busy, self._stopped = True, False
        try:
            yield
        finally:
            with self._stop_lock:
                self._busy = self._stopped = False

    # Searches.
    def solves(self, board: Board, limit: Limit | None = None) -> bool:
        """Whether play() and analyse() within `limit` (Limit() when None) solve this position
        exactly rather than search it: at most Limit.solve empty squares (16 when None), or
        with a time limit as many more as the time is predicted to allow.

        >>> Engine().solves(Board()), Engine().solves(Board("X" * 60 + "O--- X"))
        (False, True)
        >>> Engine().solves(Board("X" * 60 + "O--- X"), Limit(solve=0))
        False
        """
        self._limit_to(limit if limit is not None else Limit())
        return self._engine.solves(board.game().board)

    def play(self, board: Board, limit: Limit | None = None) -> PlayResult:
        """The engine's move for the side to move within `limit` (Limit() when None: depth 5),
        a pass (move None) when the side must pass; `board` is not changed.  Positions with
        few enough empty squares (Limit.solve) are solved, and the score is then exact.
        ValueError when the game is over.

        >>> result = Engine(seed=1).play(Board(), Limit(depth=3))
        >>> result.name in ("d3", "c4", "f5", "e6"), result.depth, result.exact
        (True, 3, False)
        """
        limit = limit if limit is not None else Limit()
        game = board.game()
        if game.over():
            raise ValueError("the game is over: there is no move to make")
        self._begin(board, limit)
        with self._running():
            decision = self._engine.move(game)
        score = Score(decision.estimate, game.player, decision.outcome) if decision.estimate is not None else None
        return PlayResult(decision.move, score, decision.depth, decision.exact, decision.seconds, tuple(decision.moves))

    def analyse(
        self,
        board: Board,
        limit: Limit | None = None,
        multipv: int | None = None,
        on_depth: Callable[[list[Info]], object] | None = None,
    ) -> list[Info]:
        """Every legal move's value, best first, each searched to the same depth, which each
        Info carries: the limit's depth, or with a time limit the deepest that finished in
        time (at most the limit's depth, if given; at least 1, whatever the time).  A time
        limit is spent on every core: each depth is searched from the start on a core of its
        own, so the answer is the same as analyse at the depth reached (tavrin.hints).
        `multipv` keeps the best so many (None: all).  Each Info's line starts with its move,
        and its score is for the side to move in `board`.  In a position that is solved
        (Limit.solve; with a time limit, when the solve finishes in time) every value is
        exact; when the side must pass there is one Info, the pass, valued from the other
        side's move.  `board` is not changed; ValueError when the game is over.
        `on_depth`, when given, is called on the searching thread after each finished depth
        (and an exact solve) with what analyse would answer were it the last: a time-limited
        analysis shows its moves as it deepens.  Each Info's nodes are the analysis's so far.

        >>> board = Board("X" * 60 + "O--- X")        # black to move: f8 takes every disc
        >>> [(info.name, info.score.relative, info.exact) for info in Engine().analyse(board)]
        [('f8', 64.0, True)]
        >>> depths = []
        >>> infos = Engine().analyse(Board(), Limit(time=60, depth=3), on_depth=depths.append)
        >>> [[(info.depth, info.name) for info in ranked][:2] for ranked in depths]
        [[(1, 'd3'), (1, 'c4')], [(2, 'd3'), (2, 'c4')], [(3, 'd3'), (3, 'c4')]]
        >>> [i.score for i in depths[-1]] == [i.score for i in infos], [r[0].nodes > 0 for r in depths]
        (True, [True, True, True])
        """
        if multipv is not None and (type(multipv) is not int or multipv < 1):
            raise ValueError(f"multipv is the number of moves to value, 1 or more, not {multipv!r}")
        limit = limit if limit is not None else Limit()
        game = board.game()
        if game.over():
            raise ValueError("the game is over: there is no move to value")
        self._begin(board, limit)
        self._analysing, self._multipv, self._on_depth = True, multipv, on_depth
        try:
            with self._running():
                return self._analysed(game, limit, multipv)
        finally:
            self._analysing, self._multipv, self._on_depth = False, None, None

    def _analysed(self, game: Game, limit: Limit, multipv: int | None) -> list[Info]:
        turn = game.player
        if game.must_pass():
            depth = limit.depth if limit.depth is not None else DEFAULT_DEPTH
            analyst = self._engine.analyst()
            began = analyst.nodes
            value = self._engine.position_value(game.board, turn, depth)
            return [
                Info(
                    empties(game.board) if value.exact else depth,
                    Score(value, turn),
                    [None],
                    self._solve_nodes if value.exact else analyst.nodes - began,
                    self._seconds(),
                    value.exact,
                )
            ]
        if limit.time is not None:
            rated = self._budgeted_values(game.board, turn, limit.time, limit.depth)
        else:
            rated = self._engine.move_values(game.board, turn, limit.depth)
        return self._move_infos(rated, multipv)

    def _budgeted_values(self, cells: Cells, turn: int, seconds: float, depth: int | None) -> program.MoveValues:
        """Every move's values within `seconds` on every core (tavrin.hints), up to `depth`,
        solved when the engine solves the position and the solve ends in time; stop() ends it
        with the deepest depth finished."""

        def finished(values: PositionValues) -> None:
            # The depths run side by side, each from the start: nodes are those of every
            # search finished so far.
            self._heard(program.MoveValues(values.values, values.depth, values.exact, values.nodes))

        cancel = threading.Event()
        with self._stop_lock:
            self._hints_cancel = cancel
        try:
            found = hints(
                cells,
                turn,
                seconds,
                max_depth=depth if depth is not None else MAX_DEPTH,
                solve_empties=self._engine.limits().solve_up_to,
                cancel=cancel,
                finished_depth=finished,
            )
        finally:
            with self._stop_lock:
                self._hints_cancel = None
        return program.MoveValues(found.values, found.depth, found.exact, found.nodes)

    def expected_line(self, board: Board, move: Square, depth: int) -> list[Move]:
        """`move`, then the best moves that an analysis at `depth` expects after it, while they
        are legal, `depth` plies in all (passes, written None, take a ply).  Right after
        analyse() of the same position at that depth it follows that analysis's own searches;
        otherwise it searches them.  ValueError when `move` is not legal; `board` is not changed.

        >>> engine = Engine()
        >>> infos = engine.analyse(Board(), Limit(depth=3))
        >>> line = engine.expected_line(Board(), infos[0].move, 3)
        >>> len(line), line[0] == infos[0].move
        (3, True)
        """
        if type(depth) is not int or not 1 <= depth <= MAX_DEPTH:
            raise ValueError(f"a depth is a whole number from 1 to {MAX_DEPTH}, not {depth!r}")
        game = board.game()
        if move not in game.legal_moves():
            raise ValueError(f"{move!r} is not a legal move in this position")
        return self._engine.expected_line(game.board, game.player, move, depth)

    def solve(self, board: Board, wld: bool = False, time: float | None = None, all_moves: bool = False) -> Solution:
        """The exact result of the position under perfect play, by the standard count (a pass
        is played out; a finished game's result is its own).  With `wld` only who wins is
        proven (faster; the Solution's score is then None).  `time` bounds the seconds (None:
        no bound); tavrin.Stopped when the solve is cut short.  `all_moves` solves every legal
        move too, into the Solution's move_scores (slower).  The solve runs on the engine's
        `threads`.  `board` is not changed.

        >>> board = Board("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXOOO- X")
        >>> solution = Engine().solve(board)
        >>> solution.score.black(), solution.score.relative, solution.winner == BLACK, solution.line
        (64.0, 64.0, True, [(7, 7)])
        >>> Engine().solve(board, wld=True).relative
        1
        >>> last_row = Board("X" * 56 + "XXO-XO-O X")     # after g8, white's d8 takes e8 to g8 back
        >>> Engine().solve(last_row, all_moves=True).move_scores
        {(3, 7): 62, (6, 7): 52}
        """
        if time is not None:
            Limit(time=time)  # the same check of the seconds as a limit's
        game = board.game()
        turn = game.player
        self._cells, self._player, self._began = game.board, turn, _now()
        # The solver plays a pass out itself (its line then starts with None, and the side
        # has no best move) and answers a finished game with the game's result.
        if wld:
            stop = Stop(time)
            with self._running():
                with self._stop_lock:
                    self._own_stop = stop
                    if self._stopped:
                        stop.request()
                try:
                    solution = program.solve(game.board, turn, True, all_moves, stop, self.threads)
                finally:
                    with self._stop_lock:
                        self._own_stop = None
        else:
            with self._running():
                solution = self._engine.solve(game.board, turn, all_moves=all_moves, seconds=time)
        return solution_of(
            game, wld, solution.score, solution.best, solution.line, solution.nodes, solution.seconds, solution.moves
        )


def solution_of(
    game: Game,
    wld: bool,
    score: int,
    best: list[Square],
    line: list[Move],
    nodes: int,
    seconds: float,
    moves: dict[Square, int] | None,
) -> Solution:
    """The Solution of a solve of the game's position: `score` the solver's, for the side to
    move (with `wld` its sign), `moves` each move's when every move was solved."""
    turn = game.player
    over = game.over()
    # A finished game's margin is known even when only win, draw or loss was asked for.
    margin = final_margin(game.board) if over else score if turn == BLACK else -score
    exact_score = Score(exact(margin), turn) if over or not wld else None
    move_scores = None if moves is None else dict(moves)
    return Solution(turn, _winner(margin), exact_score, list(best), list(line), nodes, seconds, move_scores)


def _now() -> float:
    return time.perf_counter()


def _winner(margin: int) -> int | None:
    """The side that a final margin (black's view; for a win/draw/loss solve, its sign) favours."""
    return BLACK if margin > 0 else WHITE if margin < 0 else None
