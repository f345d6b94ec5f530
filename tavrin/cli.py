"""The `tavrin` command line: play, selfplay, analyze and data."""

import argparse
import os
import random
import sys
from collections.abc import Sequence
from pathlib import Path

from . import data
from .analyze import run_analyze
from .engine import EngineError, default_ai_data_path
from .notation import parse_position
from .play import run_play
from .rules import BLACK, WHITE, Board, start_board
from .selfplay import run_selfplay

DEFAULT_DEPTH = 5
# Every ply fills a square, so no search goes deeper than the 60 squares that
# are empty at the start.
MAX_DEPTH = 60


def _depth(text: str) -> int:
    try:
        depth = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not 1 <= depth <= MAX_DEPTH:
        raise argparse.ArgumentTypeError(f"depth must be from 1 to {MAX_DEPTH}; got {depth}")
    return depth


def _games(text: str) -> int:
    try:
        games = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if games < 1:
        raise argparse.ArgumentTypeError(f"the number of games must be 1 or more; got {games}")
    return games


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tavrin", description="Reversi against the _tavrin search engine.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--depth", type=_depth, default=DEFAULT_DEPTH, metavar="N",
                         help=f"search depth in plies, 1 to {MAX_DEPTH} (default {DEFAULT_DEPTH})")
        sub.add_argument("--ai-data", type=Path, default=None, metavar="PATH",
                         help=f"AI data file (default {default_ai_data_path()})")

    play = commands.add_parser("play", help="play against the engine")
    common(play)
    play.add_argument("--color", choices=("black", "white"), default="black", help="your colour (default black)")
    play.add_argument("--seed", type=int, default=None, help="seed for the engine's choice among equal moves")
    play.add_argument("--position", default=None, metavar="POSITION",
                      help="start from this position (same format as for analyze) instead of the opening")

    selfplay = commands.add_parser("selfplay", help="let the engine play itself")
    common(selfplay)
    selfplay.add_argument("--games", type=_games, default=1, metavar="K", help="number of games (default 1)")
    selfplay.add_argument("--seed", type=int, default=None, help="seed for the choice among equal moves")
    selfplay.add_argument("--show", action="store_true",
                          help="print the board and the value of each decision as the game goes")

    analyze = commands.add_parser("analyze", help="show the best moves of a position")
    analyze.add_argument("position", nargs="+", metavar="POSITION",
                         help='64 cells a1..h8 row by row of X, O or -, a space, and the side to move X or O')
    common(analyze)

    data.add_parser(commands)
    return parser


def _position(command: str, text: str) -> tuple[Board, int] | None:
    try:
        return parse_position(text)
    except ValueError as err:
        print(f"tavrin {command}: bad position: {err}", file=sys.stderr)
        return None


def _run(args: argparse.Namespace) -> int:
    if args.command == "data":
        return data.run_data(args)
    ai_data: Path = args.ai_data if args.ai_data is not None else default_ai_data_path()
    if args.command == "analyze":
        parsed = _position("analyze", " ".join(args.position))
        if parsed is None:
            return 2
        return run_analyze(*parsed, args.depth, ai_data)

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    if args.command == "selfplay":
        return run_selfplay(args.depth, args.games, seed, ai_data, args.show)

    if args.position is None:
        board, to_move = start_board(), BLACK
    else:
        parsed = _position("play", args.position)
        if parsed is None:
            return 2
        board, to_move = parsed
    human = BLACK if args.color == "black" else WHITE
    return run_play(args.depth, human, board, to_move, ai_data, random.Random(seed))


def _shield_positions(argv: Sequence[str]) -> list[str]:
    """Position cells often start with "-", which argparse would take for an option.

    argparse reads any word with a space in it as a positional argument, and
    position parsing ignores surrounding blanks, so a leading space shields
    such a word without changing its meaning."""
    return [" " + a if len(a) > 2 and a[0] == "-" and set(a) <= set("XO-") else a for a in argv]


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(_shield_positions(sys.argv[1:] if argv is None else argv))
    try:
        return _run(args)
    except KeyboardInterrupt:
        print("\nInterrupted.", file=sys.stderr)
        return 130
    except EngineError as err:
        print(f"tavrin {args.command}: {err}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`tavrin selfplay | head`): stop quietly, and
        # keep the interpreter from complaining again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
