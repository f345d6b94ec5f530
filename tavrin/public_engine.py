"""The engine as a library offers it: play(board, limit), analyse(board, limit) and solve(board),
which never change the board they are given, with live information through on_info.

It wraps the game program's tavrin.engine.Engine (whose own play(game) plays
the move into the game, as the commands want), so the search, its time
keeping, the exact endgames and the AI data are those of every command.  The
learnt table is the process's: every Engine of a process shares it.

Live information comes from tavrin.depth_reports: each finished depth of a
search is reported with what the search returns there (the best move and its
value), and each exact solve with its nodes and line; the midgame search
counts no nodes, so its Info says None."""

import random
import threading
import time
from collections.abc import Callable
from os import PathLike
from pathlib import Path
from types import TracebackType
from typing import Any

from . import engine as program
from ._core import Stop
from .ai_data import AiData
from .board import Board
from .depth_reports import Solved, report_depths
from .estimate import Estimate, exact, searched
from .hints import hints
from .limits import Info, Limit, PlayResult, Solution
from .notation import Move
from .review import PositionValues
from .rules import BLACK, WHITE, Square, empties, final_margin
from .rules import Board as Cells
from .score import Score
from .strength import DEFAULT_DEPTH, MAX_DEPTH

__all__ = ["Engine"]

type InfoHandler = Callable[[Info], None]


class Engine:
    """Chooses moves, values them and solves endgames.

    `ai_data`: what the searches learn, kept in a file across runs: a path or a
    tavrin.ai_data.AiData.  Used as a context manager, the engine loads the file on
    entering and saves it on leaving; without one, nothing is read or written.
    `seed` makes the choice among equally good moves repeatable; `max_memory` bounds the
    bytes that the learnt table holds (None: the engine's own bound, 1 GiB), which keeps its most valuable entries
    (the deepest, exact values over bounds) and leaves out the rest.  `on_info`, when
    set (here or later as an attribute), is called on the searching thread with an
    Info at each finished depth and each exact solve.  An engine runs one search at
    a time; stop() may come from any thread.

    >>> engine = Engine(seed=1)
    >>> board = Board()
    >>> result = engine.play(board, Limit(depth=2))
    >>> result.move in board.legal_moves, board.move_stack
    (True, [])
    """

    def __init__(
        self,
        ai_data: AiData | str | PathLike[str] | None = None,
        seed: int | None = None,
        on_info: InfoHandler | None = None,
        max_memory: int | None = None,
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
        # The position being searched, for the reports: its cells, the side to move and
        # when the search began; what a finished depth returns says no more.
        self._cells: Cells | None = None
        self._player = BLACK
        self._began = 0.0
        # A win/draw/loss solve runs on the module's solver directly, with a stop of its own;
        # budgeted hints (analyse with a time limit) end when their event is set.
        self._stop_lock = threading.Lock()
        self._own_stop: Stop | None = None
        self._hints_cancel: threading.Event | None = None
        report_depths(self._engine, self._finished_depth, self._solved)

    def _solved(self, cells: Cells, player: int, solution: Solved) -> None:
        margin = solution.score if player == BLACK else -solution.score
        self._report(
            Info(
                empties(cells), Score(exact(margin), player), list(solution.line), solution.nodes, self._seconds(), True
            )
        )

    # Live information.
    def _seconds(self) -> float:
        return time.perf_counter() - self._began

    def _report(self, info: Info) -> None:
        if self.on_info is not None:
            self.on_info(info)

    def _finished_depth(self, depth: int, result: Any) -> None:
        """`result` is a decision's (moves, listed, value) or move values' [(square, estimate), ...]."""
        if self.on_info is None or self._cells is None:
            return
        estimate: Estimate | None = None
        best: Square | None = None
        if isinstance(result, tuple):
            moves, _, value = result
            estimate = searched(value, self._cells, self._player, depth)
            best = moves[0] if moves else None
        elif result:
            best, estimate = result[0]
        score = Score(estimate, self._player) if estimate is not None else None
        self._report(Info(depth, score, [best], None, self._seconds(), False))

    def _begin(self, board: Board, limit: Limit) -> None:
        game = board.game()
        self._cells, self._player, self._began = game.board, game.player, time.perf_counter()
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
        search is running.

        >>> Engine().stop()
        """
        self._engine.stop()
        with self._stop_lock:
            if self._own_stop is not None:
                self._own_stop.request()
            if self._hints_cancel is not None:
                self._hints_cancel.set()

    # Searches.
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
        decision = self._engine.move(game)
        score = Score(decision.estimate, game.player) if decision.estimate is not None else None
        return PlayResult(decision.move, score, decision.depth, decision.exact, decision.seconds)

    def analyse(self, board: Board, limit: Limit | None = None, multipv: int | None = None) -> list[Info]:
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

        >>> board = Board("X" * 60 + "O--- X")        # black to move: f8 takes every disc
        >>> [(info.name, info.score.relative, info.exact) for info in Engine().analyse(board)]
        [('f8', 64.0, True)]
        """
        if multipv is not None and (type(multipv) is not int or multipv < 1):
            raise ValueError(f"multipv is the number of moves to value, 1 or more, not {multipv!r}")
        limit = limit if limit is not None else Limit()
        game = board.game()
        if game.over():
            raise ValueError("the game is over: there is no move to value")
        self._begin(board, limit)
        turn = game.player
        if game.must_pass():
            depth = limit.depth if limit.depth is not None else DEFAULT_DEPTH
            value = self._engine.position_value(game.board, turn, depth)
            return [
                Info(
                    empties(game.board) if value.exact else depth,
                    Score(value, turn),
                    [None],
                    None,
                    self._seconds(),
                    value.exact,
                )
            ]
        if limit.time is not None:
            rated = self._budgeted_values(game.board, turn, limit.time, limit.depth)
        else:
            rated = self._engine.move_values(game.board, turn, limit.depth)
        seconds = self._seconds()
        return [
            Info(rated.depth, Score(estimate, turn), [square], None, seconds, rated.exact)
            for square, estimate in rated.values[:multipv]
        ]

    def _budgeted_values(self, cells: Cells, turn: int, seconds: float, depth: int | None) -> program.MoveValues:
        """Every move's values within `seconds` on every core (tavrin.hints), up to `depth`,
        solved when the engine solves the position and the solve ends in time; stop() ends it
        with the deepest depth finished."""

        def finished(values: PositionValues) -> None:
            best, estimate = values.values[0]
            self._report(Info(values.depth, Score(estimate, turn), [best], None, self._seconds(), values.exact))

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
        return program.MoveValues(found.values, found.depth, found.exact)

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
        move too, into the Solution's move_scores (slower).  `board` is not changed.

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
            with self._stop_lock:
                self._own_stop = stop
            try:
                solution = program.solve(game.board, turn, wld=True, all_moves=all_moves, stop=stop)
            finally:
                with self._stop_lock:
                    self._own_stop = None
        else:
            solution = self._engine.solve(game.board, turn, all_moves=all_moves, seconds=time)
        over = game.over()
        # A finished game's margin is known even when only win, draw or loss was asked for.
        margin = final_margin(game.board) if over else solution.score if turn == BLACK else -solution.score
        score = Score(exact(margin), turn) if over or not wld else None
        move_scores = None if solution.moves is None else dict(solution.moves)
        return Solution(
            turn, _winner(margin), score, solution.best, solution.line, solution.nodes, solution.seconds, move_scores
        )


def _now() -> float:
    return time.perf_counter()


def _winner(margin: int) -> int | None:
    """The side that a final margin (black's view; for a win/draw/loss solve, its sign) favours."""
    return BLACK if margin > 0 else WHITE if margin < 0 else None
