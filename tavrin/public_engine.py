"""The engine as a library offers it: play(board, limit) and solve(board), which never change
the board they are given.

It wraps the game program's tavrin.engine.Engine (whose own play(game) plays
the move into the game, as the commands want), so the search, its time
keeping, the exact endgames and the AI data are those of every command.  The
learnt table is the process's: every Engine of a process shares it."""

import random
from os import PathLike
from pathlib import Path
from types import TracebackType

from . import engine as program
from .ai_data import AiData
from .board import Board
from .estimate import Estimate, exact
from .limits import Limit, PlayResult
from .rules import BLACK, final_margin, opponent
from .score import Score
from .strength import Strength

__all__ = ["Engine"]


class Engine:
    """Chooses moves and solves endgames.

    `ai_data`: what the searches learn, kept in a file across runs: a path or a
    tavrin.ai_data.AiData.  Used as a context manager, the engine loads the file on
    entering and saves it on leaving; without one, nothing is read or written.
    `seed` makes the choice among equally good moves repeatable.  An engine runs one
    search at a time; stop() may come from any thread.

    >>> engine = Engine(seed=1)
    >>> board = Board()
    >>> result = engine.play(board, Limit(depth=2))
    >>> result.move in board.legal_moves, board.move_stack
    (True, [])
    """

    def __init__(self, ai_data: AiData | str | PathLike[str] | None = None, seed: int | None = None) -> None:
        if ai_data is not None and not isinstance(ai_data, AiData):
            ai_data = AiData(Path(ai_data))
        self.ai_data = ai_data
        self._engine = program.Engine(ai_data, rng=random.Random(seed))

    # The AI data's life.
    def __enter__(self) -> "Engine":
        """Load the AI data file, if any (a missing file is a first run).

        >>> with Engine() as engine:
        ...     engine.play(Board(), Limit(depth=1)).depth
        1
        """
        self._engine.open()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        """Save what the searches learnt to the AI data file, if any."""
        self._engine.save()

    def stop(self) -> None:
        """End the search in progress, from any thread: play() then answers with its last
        finished depth, and solve() raises tavrin.Stopped.  Nothing happens when no search
        is running."""
        self._engine.stop()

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
        turn = game.player
        self._engine.strength = limit.strength()
        self._engine.solve_empties = limit.solve if limit.solve is not None else program.DEFAULT_SOLVE_EMPTIES
        decision = self._engine.move(game)
        score = Score(decision.estimate, turn) if decision.estimate is not None else None
        return PlayResult(decision.move, score, decision.depth, decision.exact, decision.seconds)

    def solve(self, board: Board, time: float | None = None) -> Score:
        """The exact score of the position under perfect play, by the standard count (a pass
        is played out; a finished game's score is its result).  `time` bounds the seconds
        (None: no bound); tavrin.Stopped when the solve is cut short.

        >>> board = Board("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXOOO- X")
        >>> score = Engine().solve(board)
        >>> score.black(), score.relative, score.exact
        (64.0, 64.0, True)
        """
        if time is not None:
            Limit(time=time)  # the same check of the seconds as a limit's
        game = board.game()
        turn = game.player
        if game.over():
            return Score(exact(final_margin(game.board)), turn)
        player = opponent(turn) if game.must_pass() else turn
        self._engine.strength = Strength(None, time)
        solution = self._engine.solve(game.board, player, seconds=time)
        margin = solution.score if player == BLACK else -solution.score
        estimate: Estimate = exact(margin)
        return Score(estimate, turn)
