"""`tavrin solve`: the exact result of an endgame, its best moves and the line of perfect play,
on every core of this machine or split over a Dask cluster."""

import argparse
import importlib
import json
import time
from dataclasses import dataclass
from typing import Any

from .. import _core, options
from ..engine import EngineError, Solution
from ..extras import require
from ..notation import Move, format_moves, move_name, player_letter, side_name, square_name
from ..rules import BLACK, Board, Square, copy_board, empties, legal_moves, opponent, play
from ..solve_time import MAX_THREADS, default_threads
from ..values import outcome

# How long a scheduler may take to answer before `--scheduler` gives up.
SCHEDULER_TIMEOUT = 30.0


@dataclass(frozen=True)
class SplitSolution:
    """A solve split over a cluster, with a Solution's fields: the score for the side to move,
    every best move, each move's score when asked for, the line, nodes of all tasks, seconds."""

    score: int
    best: list[Square]
    moves: dict[Square, int] | None
    line: list[Move]
    nodes: int
    seconds: float


def threads_type(text: str) -> int:
    """An argparse type: a thread count from 1 to MAX_THREADS."""
    count = options.whole_number(text)
    if not 1 <= count <= MAX_THREADS:
        raise argparse.ArgumentTypeError(f"threads must be from 1 to {MAX_THREADS}; got {count}")
    return count


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "solve",
        help="solve an endgame exactly",
        description="The final disc margin under perfect play for the side to move (empty squares go to the "
        "winner), every best move and the line of play. Passes are played; a finished game gives "
        "its result. The answer is the same on any number of threads and on a cluster.",
    )
    parser.set_defaults(func=run_solve)
    parser.add_argument(
        "position",
        nargs="*",
        metavar="POSITION",
        help="64 cells a1..h8 of X, O or -, and the side to move X or O (one word or two); "
        "with --moves, the game's start",
    )
    options.add_start(parser, position_option=False)
    parser.add_argument("--wld", action="store_true", help="only win, draw or loss (faster)")
    parser.add_argument("--all", action="store_true", help="score every legal move exactly")
    parser.add_argument(
        "--threads",
        type=threads_type,
        default=None,
        metavar="N",
        help=f"solve on N threads (default: every core this process may use, {default_threads()} "
        "here); with --scheduler, the threads of each task (default 1)",
    )
    parser.add_argument(
        "--scheduler",
        default=None,
        metavar="ADDRESS",
        help="split the moves into tasks on the Dask cluster of this scheduler (tcp://host:8786)",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON object")


def _result_text(score: int, player: int, wld: bool) -> str:
    """The result from black's side: 'black wins by 4', 'draw'; in win/draw/loss mode 'black wins'."""
    black = score if player == BLACK else -score
    if wld:
        return "draw" if black == 0 else f"{side_name(BLACK if black > 0 else opponent(BLACK))} wins"
    return outcome(black)


def _json(solution: Solution | SplitSolution, wld: bool) -> dict[str, Any]:
    out: dict[str, Any] = {"score": solution.score, "best": [square_name(m) for m in solution.best]}
    if solution.moves is not None:
        out["moves"] = {square_name(m): s for m, s in solution.moves.items()}
    out["pv"] = [move_name(m) for m in solution.line]
    out["nodes"] = solution.nodes
    out["seconds"] = round(solution.seconds, 6)
    if wld:
        out["wld"] = True
    return out


def solve_threads(
    board: Board,
    player: int,
    wld: bool = False,
    all_moves: bool = False,
    threads: int = 1,
    stop: _core.Stop | None = None,
) -> Solution:
    """The exact solver on `threads` threads: the same answer as on one, sooner."""
    return _core.solve(board, player, wld, all_moves, stop, threads)


# The tasks of a solve on a Dask cluster: module functions, so that a worker
# imports them by name.


def bound_task(board: Board, player: int, alpha: int, beta: int, threads: int) -> tuple[int, int]:
    """The solver's fail-soft answer within (alpha, beta), and its nodes."""
    r = _core.solve_bound(board, player, alpha, beta, None, threads)
    return r.score, r.nodes


def solve_task(board: Board, player: int, wld: bool, threads: int) -> tuple[int, list[Move], int]:
    """An exact solve's score, line and nodes."""
    r = _core.solve(board, player, wld, False, None, threads)
    return r.score, list(r.line), r.nodes


class _Cluster:
    """The futures of one solve's tasks on a Dask client: a round of tasks is submitted and
    waited for as a whole; any failure or interruption cancels what is still running."""

    def __init__(self, client: Any, distributed: Any) -> None:
        self.client = client
        self.distributed = distributed
        self.nodes = 0
        self.tasks = 0

    def run(self, calls: list[tuple[Any, ...]]) -> list[Any]:
        futures = [self.client.submit(*call, pure=False) for call in calls]
        self.tasks += len(futures)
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


def _children(board: Board, player: int) -> list[tuple[Square, Board]]:
    out = []
    for move in legal_moves(board, player):
        child = copy_board(board)
        play(child, player, move)
        out.append((move, child))
    return out


def _split(
    cluster: _Cluster, board: Board, player: int, wld: bool, all_moves: bool, threads: int
) -> tuple[int, list[Square], dict[Square, int] | None, list[Move]]:
    """Score, best moves, every move's score (with all_moves) and line of a position whose
    side has moves, each move's child proved by tasks of its own."""
    children = _children(board, player)
    other = opponent(player)
    if all_moves:
        # Every move's exact value is asked for: one whole solve a move, its line kept.
        solved = cluster.run([(solve_task, child, other, wld, threads) for _, child in children])
        scores = {move: -score for (move, _), (score, _, _) in zip(children, solved)}
        cluster.nodes += sum(n for _, _, n in solved)
        best_score = max(scores.values())
        best = [m for m, s in scores.items() if s == best_score]
        first = next(i for i, (m, _) in enumerate(children) if m == best[0])
        return best_score, best, scores, [best[0], *solved[first][1]]
    if wld:
        # One round: the window (-1, 1) settles each move's sign.
        proved = cluster.run([(bound_task, child, other, -1, 1, threads) for _, child in children])
        cluster.nodes += sum(n for _, n in proved)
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
            proved = cluster.run([(bound_task, child, other, -g - 1, -g + 1, threads) for _, child in asked])
            for (move, _), (v, n) in zip(asked, proved):
                cluster.nodes += n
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
    ((_, line, n),) = cluster.run([(solve_task, child, other, wld, threads)])
    cluster.nodes += n
    return best_score, best, None, [best[0], *line]


def solve_on_cluster(
    board: Board, player: int, wld: bool, all_moves: bool, address: str, threads: int = 1
) -> Solution | SplitSolution:
    """The exact solve split over the Dask cluster of the scheduler at `address`: the same
    answer as solve_threads. A position without moves for its side is solved here."""
    started = time.monotonic()
    if not legal_moves(board, player):
        return solve_threads(board, player, wld, all_moves, threads)
    # Imported here, as the one path that needs it; its API is untyped.
    require("solve --scheduler", "distributed")
    distributed: Any = importlib.import_module("distributed")
    try:
        client = distributed.Client(address, timeout=SCHEDULER_TIMEOUT)
    except (OSError, TimeoutError, ValueError) as error:
        raise options.OptionError(f"cannot reach the Dask scheduler at {address}: {error}") from None
    with client:
        cluster = _Cluster(client, distributed)
        score, best, moves, line = _split(cluster, board, player, wld, all_moves, threads)
    if moves is not None:
        moves = dict(sorted(moves.items(), key=lambda ms: (ms[0][1], ms[0][0])))
    return SplitSolution(score, best, moves, line, cluster.nodes, time.monotonic() - started)


def run_solve(args: argparse.Namespace) -> int:
    if not args.position and args.game is None and args.moves is None:
        raise options.OptionError("give a position, or a game with --game or --moves")
    game = options.start(args, args.position).game
    board, player = game.board, game.player
    if args.scheduler is not None:
        solution = solve_on_cluster(board, player, args.wld, args.all, args.scheduler, args.threads or 1)
    else:
        solution = solve_threads(board, player, args.wld, args.all, args.threads or default_threads())
    if args.json:
        print(json.dumps(_json(solution, args.wld)))
        return 0
    side = f"{side_name(player).capitalize()} ({player_letter(player)})"
    score = f"{solution.score:+d}" if not args.wld else {1: "win", 0: "draw", -1: "loss"}[solution.score]
    if game.over():
        print(f"The game is over: {_result_text(solution.score, player, args.wld)} ({side} {score}).")
        return 0
    print(
        f"{side} to move, {empties(board)} empty squares: exact: {_result_text(solution.score, player, args.wld)} "
        f"({score} for {side_name(player)})"
    )
    if solution.best:
        print(f"Best: {' '.join(square_name(m) for m in solution.best)}")
    else:
        print(f"{side_name(player).capitalize()} has no legal move and passes.")
    print(f"Line: {format_moves(solution.line)}")
    if solution.moves is not None:
        print(
            "Moves: "
            + ", ".join(f"{square_name(m)} {s:+d}" for m, s in sorted(solution.moves.items(), key=lambda ms: -ms[1]))
        )
    rate = solution.nodes / solution.seconds if solution.seconds > 0 else 0.0
    print(f"Nodes: {solution.nodes:,} in {solution.seconds:.3f} s ({rate / 1e6:.1f} M nodes/s)")
    return 0
