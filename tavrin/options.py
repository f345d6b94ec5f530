"""Command-line options that several commands share: strength, AI data file, and where a game starts.

Each `add_*` function puts its options on a subcommand's parser; the matching
reader turns the parsed values into what the command runs with.  Faults that
argparse cannot see (a malformed position, an illegal move in a record) raise
OptionError with one message fit for the user."""

import argparse
import random
import sys
from collections.abc import Sequence
from pathlib import Path

from . import board as public
from . import ggf, public_engine, wthor
from . import limits as public_limits
from .ai_data import DEFAULT_AI_DATA_LIMIT, AiData, default_ai_data_path
from .display import use_colour as use_colour  # whether standard output takes colour, for the commands
from .engine import DEFAULT_SOLVE_EMPTIES as DEFAULT_SOLVE_EMPTIES  # the solve threshold, for the commands
from .engine import Engine, default_max_memory
from .game import Game, IllegalMove
from .ggf import GameRecord, GGFError
from .notation import parse_moves, parse_position, parse_whole
from .rules import BLACK, Board
from .solve_time import MAX_THREADS as MAX_THREADS  # the most threads a solve takes
from .solve_time import default_threads as default_threads  # every core this process may use
from .start import Start

# The depths that the strength options default to and go up to, for every command's help.
from .strength import DEFAULT_DEPTH as DEFAULT_DEPTH
from .strength import MAX_DEPTH as MAX_DEPTH
from .strength import Strength
from .values import parse_size
from .wthor import WthorError


class OptionError(ValueError):
    """An option whose value the command cannot use; the message says why."""


def whole_number(text: str) -> int:
    """An argparse type: any whole number, refused with one line otherwise."""
    try:
        return parse_whole(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


def depth_type(text: str) -> int:
    depth = whole_number(text)
    if not 1 <= depth <= MAX_DEPTH:
        raise argparse.ArgumentTypeError(f"depth must be from 1 to {MAX_DEPTH}; got {depth}")
    return depth


def seconds_type(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"the time must be more than 0 seconds; got {text}")
    return seconds


def count_type(text: str) -> int:
    count = whole_number(text)
    if count < 1:
        raise argparse.ArgumentTypeError(f"the number must be 1 or more; got {count}")
    return count


def threads_type(text: str) -> int:
    """An argparse type: a thread count from 1 to MAX_THREADS."""
    count = whole_number(text)
    if not 1 <= count <= MAX_THREADS:
        raise argparse.ArgumentTypeError(f"threads must be from 1 to {MAX_THREADS}; got {count}")
    return count


def memory_size(text: str) -> int:
    """A size such as 512M, 2G, 1.5GiB or 3000000 (bytes), of 1M or more; K, M, G and T count in
    1024s."""
    size = file_size_type(text)
    if size < 1 << 20:
        raise argparse.ArgumentTypeError(f"the limit must be 1M or more; got {text!r}")
    return size


# Memory: --max-memory SIZE.


def add_max_memory(parser: argparse.ArgumentParser, holder: str = "the run") -> None:
    parser.add_argument(
        "--max-memory",
        type=memory_size,
        default=None,
        metavar="SIZE",
        help=f"the most memory {holder} holds, such as 2G: between decisions the learnt "
        "table keeps its deepest entries within it (default 1G, or a quarter of the "
        "RAM when that is less)",
    )


def max_memory(args: argparse.Namespace) -> int:
    return args.max_memory if args.max_memory is not None else default_max_memory()


# Strength: --depth N and --time SECONDS.


def add_strength(parser: argparse.ArgumentParser, depth_help: str | None = None, time_help: str | None = None) -> None:
    """--depth N and --time SECONDS, both None when not given; the helps say what they bound
    (by default an engine's decisions)."""
    parser.add_argument(
        "--depth",
        type=depth_type,
        default=None,
        metavar="N",
        help=depth_help
        or f"search depth in plies, 1 to {MAX_DEPTH} (default {DEFAULT_DEPTH}; with --time, the deepest the engine may go)",
    )
    parser.add_argument(
        "--time",
        type=seconds_type,
        default=None,
        metavar="SECONDS",
        help=time_help or "time per decision: the engine deepens while the next depth is predicted to end within it",
    )


def strength(args: argparse.Namespace) -> Strength:
    return Strength.of(args.depth, args.time)


# Exact endgames: --solve N.


def add_solve(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--solve",
        type=solve_type,
        default=DEFAULT_SOLVE_EMPTIES,
        metavar="N",
        help=f"solve exactly from N empty squares on (default {DEFAULT_SOLVE_EMPTIES}; "
        "0 never; with --time, more when the budget allows)",
    )


def solve_type(text: str) -> int:
    empties = whole_number(text)
    if not 0 <= empties <= MAX_DEPTH:
        raise argparse.ArgumentTypeError(f"--solve must be from 0 to {MAX_DEPTH}; got {empties}")
    return empties


# The AI data file: --ai-data PATH.


def add_ai_data(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--ai-data", type=Path, default=None, metavar="PATH", help=f"AI data file (default {default_ai_data_path()})"
    )


def ai_data_path(args: argparse.Namespace) -> Path:
    return args.ai_data if args.ai_data is not None else default_ai_data_path()


# The AI data file's size limit, for commands that save: --ai-data-limit SIZE.


def file_size_type(text: str) -> int:
    """A size such as 512M, 2G, 1.5GiB or 3000000 (bytes); K, M, G and T count in 1024s; 0 is none."""
    try:
        return parse_size(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def add_ai_data_limit(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--ai-data-limit",
        type=file_size_type,
        default=DEFAULT_AI_DATA_LIMIT,
        metavar="SIZE",
        help=f"keep the AI data file within SIZE, such as 200M or 2G, dropping the shallowest "
        f"entries at each save (default {DEFAULT_AI_DATA_LIMIT // 2**20}M; 0 no limit)",
    )


# Where a game starts: --position CELLS [SIDE], --moves MOVES, --game FILE [--game-number N].


def add_start(parser: argparse.ArgumentParser, position_option: bool = True) -> None:
    """`position_option` False leaves the position to a positional argument of the command's own
    (as `analyze` has); start() then takes its words as `position`."""
    if position_option:
        parser.add_argument(
            "--position",
            nargs="+",
            default=None,
            metavar="CELLS",
            help="start from this position: 64 cells a1..h8 of X, O or - and the side "
            "to move X or O, as one word or two",
        )
    parser.add_argument(
        "--moves",
        default=None,
        metavar="MOVES",
        help="moves played from the start (or from the position), such as f5d6c3 or 'f5 d6 c3'; pa is a pass",
    )
    parser.add_argument(
        "--game",
        type=Path,
        default=None,
        metavar="FILE",
        help="a GGF game record or a WTHOR file (.wtb); a file of several games gives its last one",
    )
    parser.add_argument(
        "--game-number", type=count_type, default=None, metavar="N", help="with --game: the Nth game of the file"
    )


def parse_position_words(words: Sequence[str]) -> tuple[Board, int]:
    if len(words) > 2:
        raise OptionError(
            f"bad position: give the 64 cells and the side to move as one word or two; got {len(words)} words"
        )
    try:
        return parse_position(" ".join(words))
    except ValueError as err:
        raise OptionError(f"bad position: {err}") from None


def read_game_file(path: Path, number: int | None) -> tuple[GameRecord | None, int]:
    """Game `number` of a GGF or WTHOR file (None: its last) and the count of games read to
    find it, or (None, the file's count) when it holds fewer. The games before it are not
    parsed, nor anything after it read."""
    try:
        if path.suffix.lower() == ".wtb":
            with open(path, "rb") as stream:
                return wthor.find_game(stream, number)
        with open(path, encoding="utf-8", errors="replace") as text:
            return ggf.find_game(text, number)
    except OSError as err:
        raise OptionError(f"cannot read {path}: {err.strerror or err}") from None
    except (GGFError, WthorError) as err:
        raise OptionError(f"{path}: {err}") from None


def start(args: argparse.Namespace, position: Sequence[str] | None = None) -> Start:
    """The game the options describe; the opening when none of them is given."""
    words = position if position else getattr(args, "position", None)
    if args.game is not None:
        if words or args.moves is not None:
            raise OptionError("--game already holds the start and the moves: give no position or --moves with it")
        record, count = read_game_file(args.game, args.game_number)
        if record is None:
            raise OptionError(
                f"{args.game} holds {count} game{'s' * (count != 1)}; there is no game {args.game_number}"
            )
        return Start(record.game, dict(record.tags), True)
    if args.game_number is not None:
        raise OptionError("--game-number needs --game")
    board, player = parse_position_words(words) if words else (None, BLACK)
    try:
        moves = parse_moves(args.moves) if args.moves is not None else []
    except ValueError as err:
        raise OptionError(f"bad moves: {err}") from None
    try:
        game = Game.from_moves(moves, board, player)
    except IllegalMove as err:
        raise OptionError(f"bad moves: {err}") from None
    return Start(game, {}, bool(words) or args.moves is not None)


def start_board(args: argparse.Namespace, position: Sequence[str] | None = None) -> public.Board:
    """The game the options describe as a tavrin.Board, its moves on its move stack (the
    opening when none of the options is given); OptionError as start() says."""
    return public.Board._of(start(args, position).game)


def start_record(
    args: argparse.Namespace, position: Sequence[str] | None = None
) -> tuple[public.Board, dict[str, str]]:
    """start_board's board, with the tags of the record it came from (--game: its players,
    date, ...; empty otherwise), for a command that records the game it goes on with."""
    chosen = start(args, position)
    return public.Board._of(chosen.game), dict(chosen.tags)


def shield_positions(argv: Sequence[str]) -> list[str]:
    """Position cells often start with "-", which argparse would take for an option.

    argparse reads any word with a space in it as a positional argument (a tab
    does not count), and
    position parsing ignores surrounding blanks, so a leading space shields
    such a word without changing its meaning."""
    return [" " + a if len(a) > 2 and a[0] == "-" and set(a.lower()) <= set("xo0-.* \t") else a for a in argv]


# The engine of a command that plays (play, selfplay, nboard).


def add_seed(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--seed", type=int, default=None, help="seed for the engine's choice among equal moves")


def seed(args: argparse.Namespace) -> int:
    """--seed, or a fresh one (which selfplay prints, so a run can be repeated)."""
    return args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)


def playing_engine(args: argparse.Namespace, seed: int, background: bool = False) -> Engine:
    """The engine of a command that plays, on the AI data of --ai-data and its limit, at the
    strength asked.  `background`: the file loads on a thread of its own (play shows its first
    prompt meanwhile) and, for a player at a terminal, a process of its own saves it at the end."""
    data = AiData(
        ai_data_path(args), limit=args.ai_data_limit, background=background, detach=background and sys.stdin.isatty()
    )
    return Engine(data, strength(args), random.Random(seed), args.solve, max_memory(args))


def limit(args: argparse.Namespace) -> public_limits.Limit:
    """The tavrin.Limit of --depth, --time and --solve, for the commands that play through
    tavrin.Engine."""
    chosen = strength(args)
    return public_limits.Limit(depth=chosen.depth, time=chosen.seconds, solve=getattr(args, "solve", None))


def engine(args: argparse.Namespace, seed: int, background: bool = False) -> public_engine.Engine:
    """playing_engine's engine as a tavrin.Engine: the AI data of --ai-data and its limit,
    --max-memory, and `seed`; it loads on open() or on entering it as a context manager."""
    data = AiData(
        ai_data_path(args), limit=args.ai_data_limit, background=background, detach=background and sys.stdin.isatty()
    )
    return public_engine.Engine(data, seed=seed, max_memory=max_memory(args))


# Where `tavrin serve` listens.


def add_listen(parser: argparse.ArgumentParser, port: int) -> None:
    """--port and --host: where a server listens (default `port` on this machine alone)."""
    parser.add_argument(
        "--port", type=port_number, default=port, help=f"port to listen on, 0 for any free one (default {port})"
    )
    parser.add_argument(
        "--host",
        type=host_address,
        default="127.0.0.1",
        help="address to listen on (default 127.0.0.1: this machine only; any other "
        "lets whoever reaches it use the page, with no login)",
    )


def port_number(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is from 0 to 65535; got {port}")
    return port


def host_address(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError(
            "give an address to listen on, such as 127.0.0.1 (this machine) or 0.0.0.0 (every address)"
        )
    return text.strip()
