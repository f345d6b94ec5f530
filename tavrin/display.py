"""The board as text: X for black discs, O for white, * for the squares marked as legal.

The last move is drawn in brackets and the discs it turned in lower case, so
both show without colour; on a terminal that takes colour they are
highlighted as well."""

import os
import sys
from collections.abc import Collection
from typing import TextIO

from .notation import FILES, player_letter
from .rules import EMPTY, SIZE, Board, Square, final_margin, score
from .values import outcome

_RESET = "\033[0m"
_STYLES = {
    "X": "\033[1;33m",  # black discs: bold yellow
    "O": "\033[1;36m",  # white discs: bold cyan
    "mark": "\033[2m",  # dim
    "last": "\033[7m",  # reverse video
    "turned": "\033[4m",  # underlined
}


def use_colour(stream: TextIO | None = None) -> bool:
    """Colour only for a terminal, and never when NO_COLOR is set to anything."""
    stream = stream if stream is not None else sys.stdout
    if os.environ.get("NO_COLOR"):
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _cell(
    value: int, square: Square, marks: Collection[Square], last: Square | None, turned: Collection[Square], colour: bool
) -> str:
    if value == EMPTY:
        glyph, style = ("*", "mark") if square in marks else (".", "")
    else:
        glyph = player_letter(value)
        style = glyph
        if square in turned:
            glyph = glyph.lower()
    if not colour or not style:
        return glyph
    extra = _STYLES["last"] if square == last else _STYLES["turned"] if square in turned else ""
    return f"{_STYLES[style]}{extra}{glyph}{_RESET}"


def draw_board(
    board: Board,
    marks: Collection[Square] = (),
    last: Square | None = None,
    turned: Collection[Square] = (),
    colour: bool = False,
) -> str:
    header = "    " + " ".join(FILES)
    lines = [header]
    for r in range(SIZE):
        row = ""
        for c in range(SIZE):
            # The gap before a cell takes "[" and the one after it "]" for the last move.
            gap = "[" if (c, r) == last else "]" if (c - 1, r) == last else " "
            row += gap + _cell(board[r][c], (c, r), marks, last, turned, colour)
        row += "]" if (SIZE - 1, r) == last else " "
        lines.append(f"  {r + 1}{row}{r + 1}")
    lines.append(header)
    black, white = score(board)
    lines.append(f"    X black {black:2}   O white {white:2}")
    return "\n".join(lines)


def result_line(board: Board) -> str:
    """The discs on the board, and the result by the standard count (empty squares to the winner)."""
    black, white = score(board)
    left = black + white < SIZE * SIZE and black != white
    extra = f" ({SIZE * SIZE - black - white} empty to the winner)" if left else ""
    return f"Final score: black {black}, white {white}{extra}: {outcome(final_margin(board), 'a draw')}"
