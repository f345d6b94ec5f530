"""The board as text: X for black discs, O for white, * for the squares marked as legal."""

from collections.abc import Collection

from .notation import FILES
from .rules import BLACK, SIZE, WHITE, Board, Square, score

_GLYPHS = {BLACK: "X", WHITE: "O"}


def draw_board(board: Board, marks: Collection[Square] = ()) -> str:
    header = "    " + " ".join(FILES)
    lines = [header]
    for r in range(SIZE):
        cells = []
        for c in range(SIZE):
            cells.append(_GLYPHS.get(board[r][c], "*" if (c, r) in marks else "."))
        lines.append(f"  {r + 1} {' '.join(cells)} {r + 1}")
    lines.append(header)
    black, white = score(board)
    lines.append(f"    X black {black:2}   O white {white:2}")
    return "\n".join(lines)


def result_line(board: Board) -> str:
    black, white = score(board)
    if black > white:
        outcome = "black wins"
    elif white > black:
        outcome = "white wins"
    else:
        outcome = "a draw"
    return f"Final score: black {black}, white {white}: {outcome}"
