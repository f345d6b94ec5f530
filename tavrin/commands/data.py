"""`tavrin data`: look into, prune, merge and start AI data files.

The work is done by tavrin.ai_file, which streams the file format itself and never touches the engine's table, so these commands
take seconds on files of millions of entries and can run beside a game that
uses the same file: a command that writes takes the file's lock, as the
game's saves do, works on what the file holds then and replaces it
atomically, so neither loses what the other wrote. Ctrl-C or SIGTERM ends
any of them at once and leaves every file as it was.
"""

import argparse
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .. import ai_file
from ..ai_file import AiFileError, FileInfo, default_path
from ..options import whole_number
from ..values import size_name

# Exit status for a file that cannot be read or is not a valid AI data file.
BAD_FILE = 2


def _count(text: str) -> int:
    n = whole_number(text)
    if n < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more; got {n}")
    return n


def _depth(text: str) -> int:
    depth = whole_number(text)
    if not -(2**31) <= depth < 2**31:
        raise argparse.ArgumentTypeError(f"depth out of range; got {depth}")
    return depth


def add_parser(commands: Any) -> None:
    """Adds `data` and its actions to the subcommands of the `tavrin` parser."""
    data = commands.add_parser("data", help="look into, prune, merge or start AI data files")
    data.set_defaults(func=run_data)
    actions = data.add_subparsers(dest="action", required=True, metavar="ACTION")

    def file_argument(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "path", nargs="?", type=Path, default=None, metavar="PATH", help=f"AI data file (default {default_path()})"
        )
        sub.add_argument("--ai-data", type=Path, default=None, metavar="PATH", help="the same as PATH")

    info = actions.add_parser("info", help="entry count, size and how the entries spread")
    file_argument(info)

    prune = actions.add_parser(
        "prune",
        help="keep the deepest entries, rewriting the file in place",
        description="Keep the deepest entries. When --max-entries splits the entries of one depth, "
        "exact values go before bounds, then earlier records in the file before later ones.",
    )
    file_argument(prune)
    prune.add_argument("--min-depth", type=_depth, default=None, metavar="D", help="drop entries of depth below D")
    prune.add_argument("--max-entries", type=_count, default=None, metavar="N", help="keep at most N entries")
    prune.add_argument(
        "--drop-invalid",
        action="store_true",
        help="drop entries no search stores: a value that is NaN or infinite, a move off the board",
    )

    merge = actions.add_parser(
        "merge",
        help="write one file of the entries of several",
        description="Write OUT with the keys of the first input and every entry of the inputs; for a key "
        "in several inputs the deeper entry wins, at equal depth an exact value over a bound, "
        "and then the later input's, as the game's saves to a shared file merge. Inputs under "
        "other keys than the first's are refused. OUT may be one of the inputs; when it exists "
        "and is none of them, what it holds goes in before the first input, so that a merge "
        "never drops what the file it writes holds.",
    )
    merge.add_argument("out", type=Path, metavar="OUT", help="file to write (may be one of the inputs)")
    merge.add_argument("inputs", type=Path, nargs="+", metavar="IN", help="files to merge, in order")
    merge.add_argument(
        "--force",
        action="store_true",
        help="merge inputs under other keys too (no search under the first's keys finds their entries)",
    )

    new = actions.add_parser(
        "new",
        help="start an empty file with the keys of another",
        description="Write OUT, a new file of no entries under the keys of FILE, so that files grown from "
        "it (on other machines, say) can be merged with FILE and with each other.",
    )
    new.add_argument("out", type=Path, metavar="OUT", help="file to write; it must not exist")
    new.add_argument("--keys-from", type=Path, required=True, metavar="FILE", help="file whose keys to take")


def _path_of(args: argparse.Namespace) -> Path:
    if args.path is not None and args.ai_data is not None and args.path != args.ai_data:
        raise ValueError("give the file as PATH or as --ai-data, not both")
    return args.path or args.ai_data or default_path()


def _n(n: int) -> str:
    return f"{n:,}"


def _flag_name(byte: int) -> str:
    return chr(byte) if 0x21 <= byte < 0x7F else f"\\x{byte:02x}"


_FLAG_MEANING = {ord("E"): "exact", ord("L"): "lower bound", ord("U"): "upper bound"}


def _spread(title: str, counts: dict[int, int], total: int, name: Callable[[int], str] = str) -> list[str]:
    lines = [f"{title}:"]
    names = {k: name(k) for k in counts}
    label = max(map(len, names.values()), default=1)
    width = max((len(_n(c)) for c in counts.values()), default=1)
    for k, c in counts.items():
        share = 100 * c / total
        lines.append(f"  {names[k]:>{label}}  {_n(c):>{width}}  " + (f"{share:5.1f} %" if share >= 0.05 else " <0.1 %"))
    return lines


def _info_lines(path: Path, s: FileInfo) -> list[str]:
    entries = s.entries
    lines = [
        f"file:         {path}",
        f"entries:      {_n(entries)}",
        f"size on disk: {size_name(s.file_bytes)}"
        + (f", {s.file_bytes / entries:.1f} bytes an entry" if entries else ""),
        "keys:         " + ("drawn" if s.keys_drawn else "not drawn (all 130 zero: every position shares key 0)"),
    ]
    if s.records != entries:
        lines.append(
            f"records:      {_n(s.records)}, of which {_n(s.records - entries)} "
            "are replaced by a later record of the same key"
        )
    if s.invalid:
        lines.append(
            f"invalid:      {_n(s.invalid)} entries the game ignores ({_n(s.invalid_values)} "
            f"with a value that is NaN or infinite, {_n(s.moves_off_board)} with a move off the "
            "board); `prune --drop-invalid` removes them"
        )
    if entries:
        lines += _spread("depth", dict(sorted(s.by_depth.items())), entries)
        lines += _spread("flag", s.by_flag, entries, lambda b: f"{_FLAG_MEANING.get(b, 'flag')} {_flag_name(b)}")
        lines += _spread("stored moves", s.by_move_count, entries)
        lines += ai_file.worth(s)
    return lines


def _info(args: argparse.Namespace) -> int:
    path = _path_of(args)
    print("\n".join(_info_lines(path, ai_file.info(path))))
    return 0


def _prune(args: argparse.Namespace) -> int:
    if args.min_depth is None and args.max_entries is None and not args.drop_invalid:
        raise ValueError("give --min-depth, --max-entries, --drop-invalid or several")
    path = _path_of(args)
    r = ai_file.prune(path, args.min_depth, args.max_entries, args.drop_invalid)
    if not r.rewritten:
        print(f"{path}: nothing to prune, all {_n(r.entries_before)} entries kept")
        return 0
    print(
        f"{path}: {_n(r.entries_before)} -> {_n(r.entries_after)} entries, "
        f"{size_name(r.bytes_before)} -> {size_name(r.bytes_after)}"
    )
    if r.records_before != r.entries_before:
        print(f"  {_n(r.records_before - r.entries_before)} records replaced by later ones dropped")
    if r.split_depth is not None:
        print(f"  entries of depth {r.split_depth} partly kept: exact values first, then in file order")
    return 0


def _merge(args: argparse.Namespace) -> int:
    inputs = args.inputs
    r = ai_file.merge(args.out, inputs, args.force)
    if not r.written:
        others = ", ".join(str(args.inputs[i]) for i in r.other_keys)
        print(
            f"tavrin data merge: {others} {'has' if len(r.other_keys) == 1 else 'have'} other keys than "
            f"{args.inputs[0]}, so searches would never find those entries: nothing written "
            "(--force merges them anyway)",
            file=sys.stderr,
        )
        return BAD_FILE
    for i in r.other_keys:
        print(
            f"tavrin data merge: warning: {args.inputs[i]} has other keys than {args.inputs[0]}: "
            "searches will not find its entries",
            file=sys.stderr,
        )
    sources = f"{len(inputs)} files" + (f" and what {args.out} held" if r.merged_out else "")
    print(
        f"{args.out}: {_n(r.entries_out)} entries from {_n(r.records_in)} records in {sources}, {size_name(r.bytes_out)}"
    )
    return 0


def _new(args: argparse.Namespace) -> int:
    size = ai_file.new(args.out, args.keys_from)
    print(f"{args.out}: no entries, the keys of {args.keys_from}, {size_name(size)}")
    return 0


def run_data(args: argparse.Namespace) -> int:
    action = {"info": _info, "prune": _prune, "merge": _merge, "new": _new}[args.action]
    try:
        return action(args)
    except BrokenPipeError:
        raise  # the reader went away (`| head`): the command line ends quietly
    except AiFileError as err:
        print(f"tavrin data {args.action}: {err.path}: {err.message}", file=sys.stderr)
    except OSError as err:
        where = os.fsdecode(err.filename) if err.filename is not None else ""
        print(f"tavrin data {args.action}: {where}: {err.strerror}", file=sys.stderr)
    except ValueError as err:
        print(f"tavrin data {args.action}: {err}", file=sys.stderr)
    return BAD_FILE
