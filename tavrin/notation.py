"""Reversi notation: squares such as "c4", side names, move lists and one-line positions.

Columns are the letters a to h, rows the digits 1 to 8, so (col, row) =
(2, 3) is "c4".  A position line is 64 cells from a1 to h8, row by row
(a1 b1 ... h1 a2 ...), each "X" or "*" (black), "O" (white) or "-" or "."
(empty), in either case, then blanks and the side to move, "X" or "O": the
line format of Reversi problem sets.  A move list runs squares together
("f5d6c3"), with or without blanks or move numbers ("1. f5 d6"); "pa" is a pass.
"""

import re

from .rules import BLACK, EMPTY, SIZE, WHITE, Board, Square

FILES = "abcdefgh"
PASS_NAME = "pa"

type Move = Square | None
"""A square, or None for a pass."""

_CELL_CODES = {"x": BLACK, "*": BLACK, "o": WHITE, "0": WHITE, "-": EMPTY, ".": EMPTY}
_SIDE_CODES = {"x": BLACK, "*": BLACK, "black": BLACK, "o": WHITE, "0": WHITE, "white": WHITE}
_CELL_TEXT = {BLACK: "X", WHITE: "O", EMPTY: "-"}
_SIDE_NAMES = {BLACK: "black", WHITE: "white"}


def square_name(square: Square) -> str:
    col, row = square
    return f"{FILES[col]}{row + 1}"


def move_name(move: Move) -> str:
    return PASS_NAME if move is None else square_name(move)


def parse_square(text: str) -> Square:
    """'c4' -> (2, 3); ValueError with a message fit for the user otherwise."""
    word = text.strip().lower()
    if len(word) != 2 or word[0] not in FILES or word[1] not in "12345678":
        raise ValueError(f"{text.strip()!r} is not a square: type a column a-h and a row 1-8, such as c4")
    return FILES.index(word[0]), int(word[1]) - 1


def parse_move(text: str) -> Move:
    """A square or "pa"/"pass" (None)."""
    if text.strip().lower() in (PASS_NAME, "pass"):
        return None
    return parse_square(text)


def parse_moves(text: str) -> list[Move]:
    """'f5d6 C3 pa' or '1. f5 d6 2. c3' -> squares and passes (None), in order.

    Only the shape is checked here; whether the moves are legal is the game's business."""
    words = re.sub(r"\b\d+\.", " ", text.lower()).split()
    moves: list[Move] = []
    for word in words:
        if word == "pass":
            moves.append(None)
            continue
        if len(word) % 2:
            raise ValueError(f"{word!r} is not a run of moves: each move is a square such as f5, or pa for a pass")
        moves.extend(parse_move(word[i : i + 2]) for i in range(0, len(word), 2))
    return moves


def parse_whole(text: str) -> int:
    """A whole number written in ASCII digits with an optional sign; ValueError otherwise
    (int() would also take other scripts' digits, such as full-width ones)."""
    word = text.strip()
    if not re.fullmatch(r"[+-]?[0-9]+", word):
        raise ValueError(f"{word!r} is not a whole number")
    return int(word)


def format_moves(moves: list[Move]) -> str:
    return " ".join(move_name(m) for m in moves)


def side_name(player: int) -> str:
    """ "black" or "white"."""
    return _SIDE_NAMES[player]


def player_letter(player: int) -> str:
    """ "X" for black, "O" for white: the letters of boards and position lines."""
    return _CELL_TEXT[player]


def parse_side(text: str) -> int:
    """X, O, black, white (any case; also * and 0) -> the player code."""
    word = text.strip().lower()
    if word not in _SIDE_CODES:
        raise ValueError(f"side to move is {text.strip()!r}; it must be X (black) or O (white)")
    return _SIDE_CODES[word]


def parse_cells(cells: str) -> Board:
    """64 cells a1..h8 -> a board; blanks between cells are ignored."""
    cells = "".join(cells.split())
    if len(cells) != SIZE * SIZE:
        raise ValueError(f"a position has 64 cells from a1 to h8; got {len(cells)}")
    for i, ch in enumerate(cells):
        if ch.lower() not in _CELL_CODES:
            where = square_name((i % SIZE, i // SIZE))
            raise ValueError(f"cell {i + 1} ({where}) is {ch!r}; cells are X (black), O (white) or - (empty)")
    return [[_CELL_CODES[cells[SIZE * r + c].lower()] for c in range(SIZE)] for r in range(SIZE)]


def parse_position(text: str) -> tuple[Board, int]:
    """A position line -> (board, side to move); ValueError naming the first fault otherwise.

    The cells and the side are split at the last run of blanks (a space or a tab)."""
    parts = text.strip().rsplit(None, 1)
    if len(parts) != 2:
        raise ValueError("a position is 64 cells of X, O or -, a space, then the side to move X or O")
    cells, side = parts
    board = parse_cells(cells)
    return board, parse_side(side)


def format_position(board: Board, player: int) -> str:
    cells = "".join(_CELL_TEXT[v] for row in board for v in row)
    return f"{cells} {_CELL_TEXT[player]}"
