import pytest

from tavrin.ai_data import default_ai_data_path
from tavrin.notation import format_position, parse_moves, parse_position, parse_square, square_name
from tavrin.rules import BLACK, EMPTY, WHITE, start_board

START_LINE = "-" * 27 + "OX------XO" + "-" * 27 + " X"


@pytest.mark.parametrize(
    ("text", "square"),
    [("c4", (2, 3)), ("a1", (0, 0)), ("h8", (7, 7)), ("H1", (7, 0)), (" d3 ", (3, 2))],
)
def test_square_names(text, square):
    assert parse_square(text) == square
    assert square_name(square) == text.strip().lower()


@pytest.mark.parametrize("text", ["", "c", "c44", "i4", "c0", "c9", "4c", "cc", "pass"])
def test_malformed_squares_are_refused(text):
    with pytest.raises(ValueError, match="is not a square"):
        parse_square(text)


def test_position_cells_run_row_by_row_from_a1():
    board, side = parse_position(START_LINE)
    assert (board, side) == (start_board(), BLACK)
    # Cell index 8 * row + col: the 27th character (index 26) is c4.
    cells = ["-"] * 64
    cells[26], cells[63] = "X", "O"
    board, side = parse_position("".join(cells) + " O")
    assert board[3][2] == BLACK and board[7][7] == WHITE and side == WHITE
    assert sum(v != EMPTY for row in board for v in row) == 2
    assert format_position(board, side) == "".join(cells) + " O"


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("-" * 64, "a space, then the side to move"),
        ("-" * 63 + " X", "64 cells from a1 to h8; got 63"),
        ("-" * 65 + " X", "got 65"),
        ("-" * 10 + "y" + "-" * 53 + " X", r"cell 11 \(c2\) is 'y'"),
        ("-" * 64 + " B", "side to move is 'B'"),
        ("-" * 64 + " X O", "got 65"),
    ],
)
def test_malformed_positions_name_the_fault(text, message):
    with pytest.raises(ValueError, match=message):
        parse_position(text)


@pytest.mark.parametrize(
    "text",
    [
        START_LINE.lower(),
        START_LINE.replace("-", ".").replace(" X", "\tX"),
        START_LINE.replace("X", "*").replace(" *", " x"),
        " ".join(START_LINE[i : i + 8] for i in range(0, 64, 8)) + "  X",
    ],
)
def test_position_lines_in_the_other_spellings(text):
    assert parse_position(text) == (start_board(), BLACK)


@pytest.mark.parametrize(
    ("text", "moves"),
    [
        ("f5d6C3", ["f5", "d6", "c3"]),
        ("1. f5 d6 2. c3 pa", ["f5", "d6", "c3", None]),
        ("F5 PA d6", ["f5", None, "d6"]),
    ],
)
def test_move_lists(text, moves):
    assert parse_moves(text) == [None if m is None else parse_square(m) for m in moves]


@pytest.mark.parametrize("text", ["f5d", "f5 z9", "f5d6c"])
def test_malformed_move_lists_are_refused(text):
    with pytest.raises(ValueError):
        parse_moves(text)


@pytest.mark.parametrize(
    ("xdg", "expected"),
    [
        ("/data/xdg", "/data/xdg/tavrin/ai_data.bin"),
        ("", "/home/u/.local/share/tavrin/ai_data.bin"),
        ("relative/dir", "/home/u/.local/share/tavrin/ai_data.bin"),
        (None, "/home/u/.local/share/tavrin/ai_data.bin"),
    ],
)
def test_default_ai_data_path_follows_xdg(monkeypatch, xdg, expected):
    monkeypatch.setenv("HOME", "/home/u")
    if xdg is None:
        monkeypatch.delenv("XDG_DATA_HOME", raising=False)
    else:
        monkeypatch.setenv("XDG_DATA_HOME", xdg)
    assert str(default_ai_data_path()) == expected
