"""`tavrin solve`: the exact result of an endgame, its best moves and the line of perfect play,
on every core of this machine or split over a Dask cluster."""

import argparse
import json
from typing import Any

from .. import BLACK, WHITE, Engine, Solution, cluster, extras, options
from ..notation import format_moves, move_name, player_letter, side_name, square_name
from ..values import outcome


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
        type=options.threads_type,
        default=None,
        metavar="N",
        help=f"solve on N threads (default: every core this process may use, {options.default_threads()} "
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
        return "draw" if black == 0 else f"{side_name(BLACK if black > 0 else WHITE)} wins"
    return outcome(black)


def _score(solution: Solution, wld: bool) -> int:
    """The solver's score for the side to move: the final margin, or in win/draw/loss mode its sign."""
    if wld or solution.score is None:
        return solution.relative
    return round(solution.score.relative)


def _json(solution: Solution, wld: bool) -> dict[str, Any]:
    out: dict[str, Any] = {"score": _score(solution, wld), "best": [square_name(m) for m in solution.moves]}
    if solution.move_scores is not None:
        out["moves"] = {square_name(m): s for m, s in solution.move_scores.items()}
    out["pv"] = [move_name(m) for m in solution.line]
    out["nodes"] = solution.nodes
    out["seconds"] = round(solution.seconds, 6)
    if wld:
        out["wld"] = True
    return out


def run_solve(args: argparse.Namespace) -> int:
    if not args.position and args.game is None and args.moves is None:
        raise options.OptionError("give a position, or a game with --game or --moves")
    board = options.start_board(args, args.position)
    player = board.turn
    if args.scheduler is not None:
        if board.legal_moves:
            extras.require("solve --scheduler", "distributed")
        try:
            solution = cluster.solve(board, args.scheduler, args.wld, args.all, args.threads or 1)
        except ConnectionError as error:
            raise options.OptionError(str(error)) from None
    else:
        solution = Engine(threads=args.threads).solve(board, wld=args.wld, all_moves=args.all)
    if args.json:
        print(json.dumps(_json(solution, args.wld)))
        return 0
    side = f"{side_name(player).capitalize()} ({player_letter(player)})"
    value = _score(solution, args.wld)
    score = f"{value:+d}" if not args.wld else {1: "win", 0: "draw", -1: "loss"}[value]
    if board.is_game_over():
        print(f"The game is over: {_result_text(value, player, args.wld)} ({side} {score}).")
        return 0
    print(
        f"{side} to move, {board.empties} empty squares: exact: {_result_text(value, player, args.wld)} "
        f"({score} for {side_name(player)})"
    )
    if solution.moves:
        print(f"Best: {' '.join(square_name(m) for m in solution.moves)}")
    else:
        print(f"{side_name(player).capitalize()} has no legal move and passes.")
    print(f"Line: {format_moves(solution.line)}")
    if solution.move_scores is not None:
        print(
            "Moves: "
            + ", ".join(
                f"{square_name(m)} {s:+d}" for m, s in sorted(solution.move_scores.items(), key=lambda ms: -ms[1])
            )
        )
    rate = solution.nodes / solution.seconds if solution.seconds > 0 else 0.0
    print(f"Nodes: {solution.nodes:,} in {solution.seconds:.3f} s ({rate / 1e6:.1f} M nodes/s)")
    return 0
