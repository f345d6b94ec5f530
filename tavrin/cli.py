"""The `tavrin` command line: play, selfplay, analyze, nboard, match, serve, data, learn and book."""

import argparse
import os
import random
import sys
from collections.abc import Sequence
from pathlib import Path

from . import book, convert, data, learn, options, solve
from .ai_data import AiData
from .analyze import ANALYSIS_DEPTH, ANALYSIS_SOLVE_EMPTIES, DEFAULT_THRESHOLD, run_analyze
from .engine import DEFAULT_SOLVE_EMPTIES, Engine, EngineError
from .match import DEFAULT_TIMEOUT, run_match
from .nboard import run_nboard
from .notation import parse_side
from .options import OptionError
from .play import run_play
from .selfplay import run_selfplay
from .serve import host_address, port_number, run_serve
from .signals import EXIT_INTERRUPTED, EXIT_TERMINATED, Terminated, raise_on_terminate
from .strength import DEFAULT_DEPTH, MAX_DEPTH, Strength
from .webgames import DEFAULT_MAX_DEPTH

GAMES_FILE = "games.ggf"


def _side(text: str) -> int:
    try:
        return parse_side(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a side: give black, white, x or o") from None


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"the threshold must be 0 or more; got {text}")
    return value


def _plot_path(text: str) -> Path:
    path = Path(text)
    if path.suffix.lower() not in (".png", ".svg"):
        raise argparse.ArgumentTypeError(f"{text!r}: the plot is written as PNG or SVG, by the file's extension")
    return path


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tavrin", description="Reversi against the _tavrin search engine.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    play = commands.add_parser("play", help="play against the engine")
    options.add_strength(play)
    options.add_solve(play)
    options.add_ai_data(play)
    options.add_ai_data_limit(play)
    options.add_max_memory(play)
    play.add_argument("--color", type=_side, default="black", metavar="SIDE",
                      help="your side: black or white (also x or o; default black)")
    play.add_argument("--seed", type=int, default=None, help="seed for the engine's choice among equal moves")
    options.add_start(play)
    play.add_argument("--record", type=Path, default=None, metavar="PATH",
                      help=f"add the game to this GGF file (default {GAMES_FILE} beside the AI data)")

    selfplay = commands.add_parser("selfplay", help="let the engine play itself")
    options.add_strength(selfplay)
    options.add_solve(selfplay)
    options.add_ai_data(selfplay)
    options.add_ai_data_limit(selfplay)
    options.add_max_memory(selfplay)
    selfplay.add_argument("--games", type=options.count_type, default=1, metavar="K", help="number of games (default 1)")
    selfplay.add_argument("--seed", type=int, default=None, help="seed for the choice among equal moves")
    selfplay.add_argument("--show", action="store_true",
                          help="print the board and the value of each decision as the game goes")
    options.add_start(selfplay)
    selfplay.add_argument("--record", type=Path, default=None, metavar="PATH",
                          help="add every game to this GGF file, one per line")

    analyze = commands.add_parser(
        "analyze", help="value every move of a position, or every move of a game",
        description="With a position: every legal move's value and the expected line. With --game or "
                    "--moves: every move of the game against the best one, mistakes flagged.")
    analyze.add_argument("position", nargs="*", metavar="POSITION",
                         help="64 cells a1..h8 row by row of X, O or -, and the side to move X or O "
                              "(one word or two); with --moves, the game's start")
    options.add_strength(analyze)
    options.add_solve(analyze)
    options.add_ai_data(analyze)
    options.add_max_memory(analyze)
    options.add_start(analyze, position_option=False)
    analyze.add_argument("--threshold", type=_threshold, default=DEFAULT_THRESHOLD, metavar="DISCS",
                         help=f"whole games: a move losing more than DISCS against the best, beyond the "
                              f"analysis's measured error, is a mistake (default {DEFAULT_THRESHOLD:g})")
    analyze.add_argument("--raw", action="store_true",
                         help="show the engine's raw evaluation instead of discs")
    analyze.add_argument("--plot", type=_plot_path, default=None, metavar="FILE",
                         help="whole games: draw the value over the game to FILE (.png or .svg)")
    analyze.add_argument("--jobs", type=options.count_type, default=None, metavar="N",
                         help="whole games: positions analysed at once, each on a core "
                              "(default: every core)")
    # A whole game's analysis has defaults of its own (shown in its heading): deeper searches,
    # spread over the cores, and exact solves from more empty squares.
    analyze.set_defaults(solve=None)
    for action in analyze._actions:
        if action.dest == "depth":
            action.help = (f"search depth in plies, 1 to {MAX_DEPTH} (default {DEFAULT_DEPTH}, for a whole game "
                           f"{ANALYSIS_DEPTH}; with --time, the deepest the engine may go)")
        elif action.dest == "solve":
            action.help = (f"solve exactly from N empty squares on (default {DEFAULT_SOLVE_EMPTIES}, for a whole "
                           f"game {ANALYSIS_SOLVE_EMPTIES}; 0 never)")

    nboard = commands.add_parser("nboard", help="speak the NBoard protocol on stdin and stdout, for Othello GUIs")
    options.add_strength(nboard)
    options.add_solve(nboard)
    options.add_ai_data(nboard)
    options.add_ai_data_limit(nboard)
    options.add_max_memory(nboard)
    nboard.add_argument("--seed", type=int, default=None, help="seed for the choice among equal moves")

    match = commands.add_parser("match", help="play two NBoard engines against each other")
    match.add_argument("engines", nargs=2, metavar="ENGINE",
                       help='engine command line, such as "tavrin nboard --ai-data other.bin"')
    match.add_argument("--games", type=options.count_type, default=None, metavar="N",
                       help="number of games (default 10, or two per position of --openings)")
    match.add_argument("--depth", type=options.depth_type, default=DEFAULT_DEPTH, metavar="D",
                       help=f"send `set depth D` to both engines (default {DEFAULT_DEPTH})")
    for number in (1, 2):
        match.add_argument(f"--depth{number}", type=options.depth_type, default=None, metavar="D",
                           help=f"the depth sent to engine {number}, instead of --depth")
    match.add_argument("--openings", type=Path, default=None, metavar="FILE",
                       help="start positions, one position line each, instead of the built-in openings")
    match.add_argument("--record", type=Path, default=None, metavar="PATH",
                       help="write the games as GGF to PATH (default: on stdout after each game)")
    match.add_argument("--timeout", type=options.seconds_type, default=DEFAULT_TIMEOUT, metavar="S",
                       help=f"seconds an engine may take for one answer, sent as the games' clock TI "
                            f"(default {DEFAULT_TIMEOUT:g})")

    serve = commands.add_parser("serve", help="play and analyse in the web browser")
    serve.add_argument("--depth", type=options.depth_type, default=None, metavar="N",
                       help=f"the page's starting search depth (default {DEFAULT_DEPTH}, "
                            "or --max-depth when that is less)")
    serve.add_argument("--max-depth", type=options.depth_type, default=DEFAULT_MAX_DEPTH, metavar="N",
                       help=f"the deepest search the page may ask for (default {DEFAULT_MAX_DEPTH})")
    options.add_max_memory(serve)
    options.add_solve(serve)
    options.add_ai_data(serve)
    options.add_ai_data_limit(serve)
    serve.add_argument("--port", type=port_number, default=8080,
                       help="port to listen on, 0 for any free one (default 8080)")
    serve.add_argument("--host", type=host_address, default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only; any other "
                            "lets whoever reaches it use the page, with no login)")
    serve.add_argument("--open", action="store_true", help="open the page in the default web browser")

    solve.add_parser(commands)
    data.add_parser(commands)
    convert.add_parser(commands)
    learn.add_parser(commands)
    book.add_parser(commands)
    return parser


def _run(args: argparse.Namespace) -> int:
    if args.command == "data":
        return data.run_data(args)
    if args.command == "solve":
        return solve.run_solve(args)
    if args.command == "convert":
        return convert.run_convert(args)
    if args.command == "learn":
        return learn.run_learn(args)
    if args.command == "book":
        return book.run_book(args)
    if args.command == "match":
        depths = [args.depth if own is None else own for own in (args.depth1, args.depth2)]
        return run_match(args.engines, args.games, depths, args.openings, args.record, args.timeout)
    ai_data = options.ai_data_path(args)
    if args.command == "serve":
        if args.depth is not None and args.depth > args.max_depth:
            raise OptionError(f"--depth {args.depth} is deeper than --max-depth {args.max_depth}")
        depth = args.depth if args.depth is not None else min(DEFAULT_DEPTH, args.max_depth)
        engine = Engine(AiData(ai_data, limit=args.ai_data_limit), Strength(depth), solve_empties=args.solve,
                        max_memory=options.max_memory(args))
        return run_serve(engine, args.host, args.port, args.open, depth, args.max_depth)
    strength = options.strength(args)
    if args.command == "analyze":
        whole_game = args.game is not None or args.moves is not None
        if not whole_game and not args.position:
            raise OptionError("give a position, or a game with --game or --moves")
        if args.plot is not None and not whole_game:
            raise OptionError("--plot draws a whole game: give it --game or --moves")
        start = options.start(args, args.position)
        solve_empties = args.solve if args.solve is not None else DEFAULT_SOLVE_EMPTIES
        return run_analyze(Engine(AiData(ai_data, saves=False), strength, solve_empties=solve_empties,
                                  max_memory=options.max_memory(args)),
                           start, whole_game, args.threshold, args.plot, args.raw, jobs=args.jobs,
                           depth=args.depth if args.depth is not None or args.time is None else MAX_DEPTH,
                           solve_empties=args.solve)

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    # play shows its first prompt while a large file loads (the others need the table at once),
    # and, for a player at a terminal, ends at once while a process of its own saves.
    playing = args.command == "play"
    engine = Engine(AiData(ai_data, limit=args.ai_data_limit, background=playing,
                           detach=playing and sys.stdin.isatty()), strength, random.Random(seed), args.solve,
                    options.max_memory(args))
    if args.command == "nboard":
        return run_nboard(engine, args.depth, args.time)
    start = options.start(args)
    if args.command == "selfplay":
        return run_selfplay(engine, args.games, seed, args.show, start, args.record)

    record = args.record if args.record is not None else ai_data.parent / GAMES_FILE
    return run_play(engine, args.color, start, record)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(options.shield_positions(sys.argv[1:] if argv is None else argv))
    raise_on_terminate()
    try:
        return _run(args)
    except OptionError as err:
        print(f"tavrin {args.command}: {err}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\nInterrupted.", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Terminated:
        print("\nTerminated.", file=sys.stderr)
        return EXIT_TERMINATED
    except EngineError as err:
        print(f"tavrin {args.command}: {err}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`tavrin selfplay | head`): stop quietly, and
        # keep the interpreter from complaining again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
