"""The `tavrin` command line: play, selfplay, analyze, nboard, match, serve, solve, data, convert, learn
and book, one module each in tavrin.commands, each registering its parser and the function that
runs it (`set_defaults(func=...)`); main() runs it and turns its faults into one line and an exit
status."""

import argparse
import os
import sys
from collections.abc import Sequence

from . import __version__, options
from .commands import analyze, book, convert, data, learn, match, nboard, play, selfplay, serve, solve
from .engine import EngineError
from .extras import MissingExtra
from .options import OptionError
from .signals import EXIT_INTERRUPTED, EXIT_TERMINATED, Terminated, raise_on_terminate

# In the order `tavrin --help` lists them.
COMMANDS = (play, selfplay, analyze, nboard, match, serve, solve, data, convert, learn, book)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tavrin", description="Reversi against the _tavrin search engine.")
    parser.add_argument("--version", action="version", version=f"tavrin {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(options.shield_positions(sys.argv[1:] if argv is None else argv))
    raise_on_terminate()
    try:
        code: int = args.func(args)
        return code
    except OptionError as err:
        print(f"tavrin {args.command}: {err}", file=sys.stderr)
        return 2
    except MissingExtra as err:
        print(f"tavrin: error: {err}", file=sys.stderr)
        return 1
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
