"""Reversi notation: squares such as "c4" and one-line positions.

Columns are the letters a to h, rows the digits 1 to 8, so (col, row) =
(2, 3) is "c4".  A position line is 64 cells from a1 to h8, row by row
(a1 b1 ... h1 a2 ...), each "X" (black), "O" (white) or "-" (empty), then a
space and the side to move, "X" or "O": the line format of Reversi problem sets.
"""

from .rules import BLACK, EMPTY, SIZE, WHITE, Board, Square

FILES = "abcdefgh"
_CELL_CODES = {"X": BLACK, "O": WHITE, "-": EMPTY}
_CELL_TEXT = {code: text for text, code in _CELL_CODES.items()}


def square_name(square: Square) -> str:
    col, row = square
    return f"{FILES[col]}{row + 1}"


def parse_square(text: str) -> Square:
    """'c4' -> (2, 3); ValueError with a message fit for the user otherwise."""
    word = text.strip().lower()
    if len(word) != 2 or word[0] not in FILES or word[1] not in "12345678":
        raise ValueError(f"{text.strip()!r} is not a square: type a column a-h and a row 1-8, such as c4")
    return FILES.index(word[0]), int(word[1]) - 1


def player_letter(player: int) -> str:
    return _CELL_TEXT[player]


def parse_position(text: str) -> tuple[Board, int]:
    """A position line -> (board, side to move); ValueError naming the first fault otherwise."""
    cells, sep, side = text.strip().partition(" ")
    if not sep:
        raise ValueError("a position is 64 cells of X, O or -, a space, then the side to move X or O")
    if len(cells) != SIZE * SIZE:
        raise ValueError(f"a position has 64 cells from a1 to h8; got {len(cells)}")
    for i, ch in enumerate(cells):
        if ch not in _CELL_CODES:
            where = square_name((i % SIZE, i // SIZE))
            raise ValueError(f"cell {i + 1} ({where}) is {ch!r}; cells are X (black), O (white) or - (empty)")
    if side.strip() not in ("X", "O"):
        raise ValueError(f"side to move is {side.strip()!r}; it must be X (black) or O (white)")
    board = [[_CELL_CODES[cells[SIZE * r + c]] for c in range(SIZE)] for r in range(SIZE)]
    return board, _CELL_CODES[side.strip()]


def format_position(board: Board, player: int) -> str:
    cells = "".join(_CELL_TEXT[v] for row in board for v in row)
    return f"{cells} {_CELL_TEXT[player]}"
