"""`tavrin convert IN.wtb OUT.ggf`: a WTHOR game file as GGF, one game a line.

Records that break the rules are skipped, each named on stderr; a file that
is not a WTHOR game file leaves OUT as it was. OUT is written beside itself
under a temporary name and renamed over, so a reader never meets half a file.
"""

import argparse
import os
import secrets
import sys
from pathlib import Path
from typing import Any

from .. import Game, read_games

# Exit status for a file that cannot be read or written, or is not a WTHOR game file.
BAD_FILE = 2


def add_parser(commands: Any) -> None:
    """Adds `convert` to the subcommands of the `tavrin` parser."""
    convert = commands.add_parser(
        "convert",
        help="write the games of a WTHOR file (.wtb) as GGF",
        description="Write every game of a WTHOR game file as one GGF line. Players and tournaments "
        "are named by their numbers in the collection (PB[player 123]); TH is the record's "
        "theoretical result, black's disc difference with the empty squares given to the winner.",
    )
    convert.set_defaults(func=run_convert)
    convert.add_argument("input", type=Path, metavar="IN", help="WTHOR game file (.wtb)")
    convert.add_argument("output", type=Path, metavar="OUT", help="GGF file to write or replace")


def write_atomically(path: Path, text: str) -> None:
    """Replace `path` by a file holding `text`, or leave it as it was; OSError when it cannot."""
    temporary = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
    # O_EXCL: never write through a file or link that someone else put there; mode 0o666
    # lets the umask decide, as for any file the user creates.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _where(err: OSError, fallback: Path) -> str:
    return os.fsdecode(err.filename) if err.filename is not None else str(fallback)


def run_convert(args: argparse.Namespace) -> int:
    source, target = args.input, args.output
    skipped: list[ValueError] = []
    try:
        # Whole before anything is written: a file that turns out not to be a WTHOR file
        # leaves OUT as it was.
        games: list[Game] = list(read_games(source, format="wthor", on_skip=skipped.append))
    except OSError as err:
        print(f"tavrin convert: {_where(err, source)}: {err.strerror or err}", file=sys.stderr)
        return BAD_FILE
    except ValueError as err:
        print(f"tavrin convert: {source}: {err}", file=sys.stderr)
        return BAD_FILE
    lines = [game.ggf() + "\n" for game in games]
    try:
        write_atomically(target, "".join(lines))
    except OSError as err:
        print(f"tavrin convert: cannot write {target}: {err.strerror or err}", file=sys.stderr)
        return BAD_FILE
    for message in skipped:
        print(f"tavrin convert: {source}: skipped {message}", file=sys.stderr)
    shown = f", {len(skipped):,} skipped" if skipped else ""
    print(f"{target}: {len(games):,} of {len(games) + len(skipped):,} games from {source}{shown}")
    return 0
