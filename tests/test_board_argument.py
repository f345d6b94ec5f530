"""The board argument read directly (a list of 8 lists of 8 exact ints) and
through the general conversion must be one and the same: the same results,
the same table, and for anything just off that shape the same outcome as the
same cells given as tuples.
"""

import enum
import math

import pytest

import _tavrin
from tavrin import _core

from conftest import start_board

INF = math.inf
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class Cell(enum.IntEnum):
    WHITE = 2


class Rows(list):
    pass


def tuples(board):
    return tuple(tuple(row) for row in board)


def with_cell(value, row=3, col=5):
    board = start_board()
    board[row][col] = value
    return board


def searches():
    yield _tavrin.minimax_moves
    yield _core.search
    yield _core.Analysis().search


# Boards the direct read takes: odd codes and the 32-bit extremes read as
# the general conversion reads them, at the leaf and below it.
@pytest.mark.parametrize(
    "board",
    [
        start_board(),
        with_cell(INT32_MAX),
        with_cell(INT32_MIN, 0, 0),
        with_cell(-1, 7, 7),
        with_cell(3, 2, 4),
    ],
    ids=["start", "int32 max", "int32 min", "minus one", "code 3"],
)
@pytest.mark.parametrize("player", [1, 2, 0, 7])
@pytest.mark.parametrize("depth", [0, 2])
def test_direct_and_general_boards_give_one_result(fresh_keys, board, player, depth):
    for search in searches():
        assert search(board, player, depth, -INF, INF) == search(tuples(board), player, depth, -INF, INF)


def outcome(search, board):
    try:
        return search(board, 1, 1, -INF, INF)
    except Exception as e:  # the type and the first line of the message; the repr of the board differs
        return type(e), str(e).splitlines()[0]


def nine_rows():
    board = start_board()
    board.append(["not a cell"])  # type: ignore[list-item]
    return board


def long_row():
    board = start_board()
    board[4].append(1)
    return board


def short_row():
    board = start_board()
    board[6].pop()
    return board


# Just off the direct shape: each goes the general way, to the same result or
# error as the same cells in tuples.
@pytest.mark.parametrize(
    "make",
    [
        lambda: with_cell(INT32_MAX + 1),
        lambda: with_cell(INT32_MIN - 1),
        lambda: with_cell(2**70),
        lambda: with_cell(-(2**70)),
        lambda: with_cell(True),
        lambda: with_cell(Cell.WHITE),
        lambda: with_cell(2.0),
        lambda: with_cell(None),
        lambda: Rows(start_board()),
        lambda: [Rows(row) for row in start_board()],
        nine_rows,
        long_row,
        short_row,
        lambda: start_board()[:7],
    ],
    ids=[
        "int32 max + 1",
        "int32 min - 1",
        "2**70",
        "-2**70",
        "bool",
        "int enum",
        "float",
        "None",
        "list subclass",
        "row subclass",
        "nine rows, the last bad",
        "a row of nine",
        "a row of seven",
        "seven rows",
    ],
)
def test_boards_off_the_direct_shape_behave_as_before(fresh_keys, make):
    for search in searches():
        board = make()
        as_tuples = tuple(tuple(row) if isinstance(row, list) else row for row in board)
        assert outcome(search, board) == outcome(search, as_tuples)


@pytest.fixture
def fresh_keys(tmp_path):
    _tavrin.init(str(tmp_path / "none.bin"))
    yield
    _tavrin.init(str(tmp_path / "none.bin"))
