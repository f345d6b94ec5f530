"""An exact solve split over a Dask cluster: the moves of the position are proved by tasks
of their own on the cluster's workers, and the answer is the same tavrin.Solution as
tavrin.Engine.solve gives on one machine.

It needs the `distributed` package (pip install 'tavrin[cluster]').  The workers must
have tavrin installed: they import the tasks of this module by name.

>>> import distributed, tavrin, tavrin.cluster
>>> board = tavrin.Board("X" * 56 + "XXO-XO-O X")     # black to move: d8 or g8
>>> with distributed.LocalCluster(n_workers=1, processes=False, dashboard_address="127.0.0.1:0") as local:
...     solution = tavrin.cluster.solve(board, local.scheduler_address, all_moves=True)
>>> solution.score.relative, solution.moves, solution.move_scores
(62.0, [(3, 7)], {(3, 7): 62, (6, 7): 52})
"""

import time
from typing import Any

from . import _core
from .board import Board
from .engine import EngineError
from .extras import dask_client, require
from .limits import Solution
from .notation import Move
from .public_engine import solution_of
from .rules import Board as Cells
from .rules import Square, copy_board, legal_moves, opponent, play
from .solve_time import MAX_THREADS

__all__ = ["SCHEDULER_TIMEOUT", "solve"]

# How long a scheduler may take to answer before solve() gives up, in seconds.
SCHEDULER_TIMEOUT = 30.0


def solve(
    board: Board,
    scheduler: str,
    wld: bool = False,
    all_moves: bool = False,
    threads: int = 1,
    timeout: float = SCHEDULER_TIMEOUT,
) -> Solution:
    """The exact solve of `board` split over the Dask cluster of the scheduler at `scheduler`
    (such as 'tcp://host:8786'): `wld`, `all_moves` and the Solution as for
    tavrin.Engine.solve, each task solving on `threads` threads (1 to 256).  A position whose
    side to move has no move, or a finished game, is solved here, without the cluster.
    `board` is not changed.

    ConnectionError when the scheduler does not answer within `timeout` seconds;
    tavrin.extras.MissingExtra when `distributed` is not installed; a RuntimeError when a
    task fails on the cluster (what is still running is then cancelled, as on Ctrl-C).
    """
    if type(threads) is not int or not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"threads is a whole number from 1 to {MAX_THREADS}, not {threads!r}")
    game = board.game()
    cells, turn = game.board, game.player
    started = time.perf_counter()
    if not legal_moves(cells, turn):
        # The solver plays the pass out, or gives a finished game's result.
        local = _core.solve(cells, turn, wld, all_moves, None, threads)
        return solution_of(game, wld, local.score, local.best, local.line, local.nodes, local.seconds, local.moves)
    require("tavrin.cluster.solve", "distributed")
    distributed, client = dask_client(scheduler, timeout)
    with client:
        tasks = _Tasks(client, distributed)
        score, best, moves, line = _split(tasks, cells, turn, wld, all_moves, threads)
    if moves is not None:
        # As the solver lists them: row by row from a1.
        moves = dict(sorted(moves.items(), key=lambda ms: (ms[0][1], ms[0][0])))
    return solution_of(game, wld, score, best, line, tasks.nodes, time.perf_counter() - started, moves)


# The tasks of a solve on the cluster: module functions, so that a worker imports them by name.


def bound_task(cells: Cells, player: int, alpha: int, beta: int, threads: int) -> tuple[int, int]:
    """The solver's fail-soft answer within (alpha, beta), and its nodes."""
    r = _core.solve_bound(cells, player, alpha, beta, None, threads)
    return r.score, r.nodes


def solve_task(cells: Cells, player: int, wld: bool, threads: int) -> tuple[int, list[Move], int]:
    """An exact solve's score, line and nodes."""
    r = _core.solve(cells, player, wld, False, None, threads)
    return r.score, list(r.line), r.nodes


class _Tasks:
    """The futures of one solve's tasks on a Dask client: a round of tasks is submitted and
    waited for as a whole; any failure or interruption cancels what is still running."""

    def __init__(self, client: Any, distributed: Any) -> None:
        self.client = client
        self.distributed = distributed
        self.nodes = 0

    def run(self, calls: list[tuple[Any, ...]]) -> list[Any]:
        futures = [self.client.submit(*call, pure=False) for call in calls]
        try:
            results = []
            for future in futures:
                try:
                    results.append(future.result())
                except self.distributed.KilledWorker:
                    raise EngineError(
                        "the cluster's workers died running a solve task as often as its scheduler "
                        "allows (distributed.scheduler.allowed-failures)"
                    ) from None
                except Exception as error:
                    raise EngineError(f"a solve task failed on the cluster: {type(error).__name__}: {error}") from None
            return results
        except BaseException:
            self.client.cancel([f for f in futures if not f.done()])
            raise


def _children(cells: Cells, player: int) -> list[tuple[Square, Cells]]:
    out = []
    for move in legal_moves(cells, player):
        child = copy_board(cells)
        play(child, player, move)
        out.append((move, child))
    return out


def _split(
    tasks: _Tasks, cells: Cells, player: int, wld: bool, all_moves: bool, threads: int
) -> tuple[int, list[Square], dict[Square, int] | None, list[Move]]:
    """Score, best moves, every move's score (with all_moves) and line of a position whose
    side has moves, each move's child proved by tasks of its own."""
    children = _children(cells, player)
    other = opponent(player)
    if all_moves:
        # Every move's exact value is asked for: one whole solve a move, its line kept.
        solved = tasks.run([(solve_task, child, other, wld, threads) for _, child in children])
        scores = {move: -score for (move, _), (score, _, _) in zip(children, solved)}
        tasks.nodes += sum(n for _, _, n in solved)
        best_score = max(scores.values())
        best = [m for m, s in scores.items() if s == best_score]
        first = next(i for i, (m, _) in enumerate(children) if m == best[0])
        return best_score, best, scores, [best[0], *solved[first][1]]
    if wld:
        # One round: the window (-1, 1) settles each move's sign.
        proved = tasks.run([(bound_task, child, other, -1, 1, threads) for _, child in children])
        tasks.nodes += sum(n for _, n in proved)
        # The child's bound v is the opponent's: the move's margin is -v.
        signs = {move: (v < 0) - (v > 0) for (move, _), (v, _) in zip(children, proved)}
        best_score = max(signs.values())
        best = [m for m, s in signs.items() if s == best_score]
    else:
        # Rounds of null-window proofs around g, the best score so far: each move whose bounds
        # still admit g is asked whether it is below g, g, or above it, all at once, until no
        # move is above g and some move is g. g starts at 0 (most endgames are close) and, as
        # the solver's root does, gallops (steps of 2, 4, 8, ...) while the value lies to one
        # side, then halves the interval left.
        lo = {move: -64 for move, _ in children}
        hi = {move: 64 for move, _ in children}
        g = 0
        rises = falls = 0
        rose = fell = False
        while True:
            asked = [
                (move, child) for move, child in children if lo[move] <= g <= hi[move] and not lo[move] == hi[move] == g
            ]
            proved = tasks.run([(bound_task, child, other, -g - 1, -g + 1, threads) for _, child in asked])
            for (move, _), (v, n) in zip(asked, proved):
                tasks.nodes += n
                margin = -v
                if margin <= g - 1:
                    hi[move] = margin
                elif margin >= g + 1:
                    lo[move] = margin
                else:
                    lo[move] = hi[move] = g
            low, high = max(lo.values()), max(hi.values())
            if low > g:
                rose, falls = True, 0
                g = (low + high) // 2 if fell else low + 2 * ((1 << rises) - 1)
                rises += 1
            elif high < g:
                fell, rises = True, 0
                g = (low + high) // 2 if rose else high - 2 * ((1 << falls) - 1)
                falls += 1
            else:
                break
            g = min(max(g - (g & 1), low), high)
            # One step short of a bound still at +-64 tests the bound itself: a wipeout is
            # settled by stable discs at once.
            if g == high - 2 and not fell:
                g = high
            if g == low + 2 and not rose:
                g = low
        best_score = g
        best = [move for move, _ in children if lo[move] == hi[move] == g]
    child = next(c for m, c in children if m == best[0])
    ((_, line, n),) = tasks.run([(solve_task, child, other, wld, threads)])
    tasks.nodes += n
    return best_score, best, None, [best[0], *line]
