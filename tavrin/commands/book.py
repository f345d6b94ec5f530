"""`tavrin book [FILE] --depth N`: the opening book that an AI data file holds, as
tavrin.ai_file.Book looks it up."""

import argparse
import sys
from pathlib import Path
from typing import Any, TextIO

from .. import Board, IllegalMove, options
from ..ai_file import Book, default_path
from ..notation import format_moves, parse_moves, side_name, square_name
from ..options import DEFAULT_DEPTH, OptionError
from ..values import format_value

_BOUND_MARK = {"E": " ", "L": "≥", "U": "≤"}


def add_parser(commands: Any) -> None:
    """Adds `book` to the subcommands of the `tavrin` parser."""
    book = commands.add_parser(
        "book",
        help="the opening book that the AI data holds",
        description="From the start position (or after --moves), the moves to positions that the AI data "
        "holds from a search at least N deep, with their values and how many such positions "
        "lie from each on.",
    )
    book.set_defaults(func=run_book)
    book.add_argument(
        "path", nargs="?", type=Path, default=None, metavar="FILE", help=f"AI data file (default {default_path()})"
    )
    book.add_argument(
        "--depth",
        type=options.depth_type,
        default=DEFAULT_DEPTH,
        metavar="N",
        help=f"positions searched at least N deep make the book (default {DEFAULT_DEPTH})",
    )
    book.add_argument(
        "--moves",
        default=None,
        metavar="MOVES",
        help="list the book moves after these moves from the start, such as f5d6",
    )


def print_book(book: Book, board: Board, out: TextIO) -> None:
    mover = book.to_move(board)
    where = "from the start" if not board.move_stack else f"after {format_moves(board.move_stack)}"
    if mover is None:
        print(f"The game is over {where}.", file=out)
        return
    moves = book.moves(board)
    print(
        f"Book moves {where}, {side_name(mover)} to move, from positions searched at least "
        f"{book.depth} deep (values from black's side; ≥ and ≤ mark bounds):",
        file=out,
    )
    if not moves:
        print("  none", file=out)
        return
    print(f"  {'move':4}  {'value':>14}  {'depth':>5}  {'positions':>9}", file=out)
    for m in moves:
        value = f"{_BOUND_MARK.get(m.flag, '?')}{format_value(m.value)}"
        print(f"  {square_name(m.square):4}  {value:>14}  {m.depth:5}  {m.positions:9,}", file=out)


def run_book(args: argparse.Namespace, out: TextIO | None = None) -> int:
    path = args.path if args.path is not None else default_path()
    try:
        board = Board()
        for move in parse_moves(args.moves) if args.moves is not None else []:
            board.push(move)
    except (ValueError, IllegalMove) as err:
        raise OptionError(f"bad moves: {err}") from None
    try:
        book = Book(path, args.depth)
    except OSError as err:
        raise OptionError(f"{path}: {err.strerror or err}") from None
    except ValueError as err:
        raise OptionError(str(err)) from None
    print_book(book, board, out if out is not None else sys.stdout)
    return 0
