"""minimax_moves under random and hostile arguments.

Boards of any shape, made of every kind of sequence the conversion accepts,
holding any integer (odd codes and the 32-bit extremes included) and now
and then something that cannot be converted; any player; depths 0 to 3 and
a few refused ones; windows with NaN and infinities. Every call either
returns a well-formed result or raises the one error the arguments call for,
and a refused call leaves the table as it was.
"""

import math

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _tavrin

from conftest import start_board

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class Refused:
    """Marks a generated item that the conversion must refuse."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Refused({self.value!r})"


class IndexedRow:
    """A sequence known to Python only through __len__ and __getitem__."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


def mostly(common, rare, rare_in_ten=1):
    return st.integers(0, 9).flatmap(lambda k: rare if k < rare_in_ten else common)


int32 = st.integers(INT32_MIN, INT32_MAX)
cells = mostly(
    st.sampled_from([0, 0, 0, 0, 1, 2]),
    st.one_of(int32, st.sampled_from([INT32_MIN, INT32_MAX, -1, 3, 255, True, False])),
    2,
)
refused_cells = st.sampled_from([INT32_MAX + 1, INT32_MIN - 1, 2**64, 1.0, 2.5, "1", None, [0]])
refused_rows = st.sampled_from([None, 7, 1.5, "\0" * 8, b"\0" * 8, {i: 0 for i in range(8)}])
refused_numbers = st.sampled_from([INT32_MAX + 1, INT32_MIN - 1, 1.0, None, "1"])
refused_windows = st.sampled_from([10**400, -(10**400), "0.5", b"0", None])
windows = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([math.inf, -math.inf, math.nan, 0, True]),
    st.integers(-(2**70), 2**70),
)
row_kinds = st.sampled_from(["list", "tuple", "bytearray", "generator", "range", "map", "indexed"])
board_kinds = st.sampled_from(["list", "tuple", "generator", "map", "indexed"])


@st.composite
def rows(draw, any_length):
    kind = draw(row_kinds)
    n = draw(mostly(st.just(8), st.integers(0, 11), 3) if any_length else st.sampled_from([8, 8, 8, 9]))
    if kind == "range":
        step = draw(st.sampled_from([1, -1, 2]))
        low = INT32_MIN - min(0, step * n)
        high = INT32_MAX - max(0, step * n)
        start = draw(st.one_of(st.integers(-3, 3), st.sampled_from([low, high])))
        return kind, list(range(start, start + step * n, step))
    return kind, draw(st.lists(cells, min_size=n, max_size=n))


@st.composite
def calls(draw):
    """(board description, player, depth, alpha, beta); now and then one of
    them, or one row or cell of the board, is made unconvertible."""
    board_kind = draw(board_kinds)
    any_shape = draw(st.integers(0, 3)) == 0
    board_rows = draw(st.lists(rows(any_shape), min_size=0 if any_shape else 8, max_size=11 if any_shape else 9))
    player = draw(
        mostly(st.sampled_from([1, 2]), st.one_of(int32, st.sampled_from([0, 3, INT32_MIN, INT32_MAX, True])), 2)
    )
    depth = draw(mostly(st.integers(0, 3), st.integers(INT32_MIN, -1)))
    alpha, beta = draw(windows), draw(windows)
    where = draw(
        mostly(st.just(None), st.sampled_from(["cell", "row", "board", "player", "depth", "alpha", "beta"]), 3)
    )
    if where == "cell" and any(items for _, items in board_rows):
        r = draw(st.sampled_from([i for i, (_, items) in enumerate(board_rows) if items]))
        kind, items = board_rows[r]
        items = list(items)
        items[draw(st.integers(0, len(items) - 1))] = Refused(draw(refused_cells))
        board_rows[r] = ("list" if kind == "range" else kind, items)
    elif where == "row" and board_rows:
        board_rows[draw(st.integers(0, len(board_rows) - 1))] = ("bad", Refused(draw(refused_rows)))
    elif where == "board" and board_rows:
        board_kind = draw(st.sampled_from(["range", "bytearray"]))
    elif where == "player":
        player = Refused(draw(refused_numbers))
    elif where == "depth":
        depth = Refused(draw(refused_numbers))
    elif where == "alpha":
        alpha = Refused(draw(refused_windows))
    elif where == "beta":
        beta = Refused(draw(refused_windows))
    return (board_kind, board_rows), player, depth, alpha, beta


def plain(x):
    return x.value if isinstance(x, Refused) else x


def as_sequence(kind, values):
    """values as a sequence of the kind a row and a board share, else as a list."""
    if kind == "tuple":
        return tuple(values)
    if kind == "generator":
        return (v for v in values)
    if kind == "map":
        return map(lambda v: v, values)
    if kind == "indexed":
        return IndexedRow(values)
    return values


def make_row(kind, items):
    if kind == "bad":
        return plain(items)
    values = [plain(x) for x in items]
    if kind == "bytearray" and all(type(v) in (int, bool) and 0 <= v <= 255 for v in values):
        return bytearray(values)
    if kind == "range" and values and all(type(v) is int for v in values) and len(values) > 1:
        step = values[1] - values[0]
        return range(values[0], values[-1] + step, step)
    return as_sequence(kind, values)


def make_board(kind, board_rows):
    made = [make_row(k, items) for k, items in board_rows]
    if kind in ("range", "bytearray"):
        # A sequence of ints where rows belong.
        return range(len(made)) if kind == "range" else bytearray(len(made))
    return as_sequence(kind, made)


def board_refused(kind, board_rows):
    if kind in ("range", "bytearray"):
        return True
    for row_kind, items in board_rows:
        if row_kind == "bad" or any(isinstance(x, Refused) for x in items):
            return True
    return False


def expected_error(board, player, depth, alpha, beta):
    if board_refused(*board) or isinstance(player, Refused) or isinstance(depth, Refused):
        return TypeError
    if isinstance(alpha, Refused) or isinstance(beta, Refused):
        return TypeError
    _, board_rows = board
    if len(board_rows) < 8 or any(len(items) < 8 for _, items in board_rows[:8]):
        return ValueError
    if depth < 0:
        return ValueError
    return None


def check_result(result, depth):
    assert type(result) is dict
    assert list(result) == ["moves", "val"]
    assert type(result["val"]) is float
    moves = result["moves"]
    assert type(moves) is list
    for move in moves:
        assert type(move) is tuple and len(move) == 2
        assert all(type(c) is int and 0 <= c <= 7 for c in move)
    assert len(set(moves)) == len(moves)
    if depth == 0:
        assert moves == []


@pytest.fixture(scope="module")
def save_bytes(tmp_path_factory):
    """Fresh keys and an empty table, and a way to read the table back."""
    d = tmp_path_factory.mktemp("hostile")
    _tavrin.init(str(d / "missing.bin"))
    path = d / "table.bin"

    def read():
        _tavrin.save(str(path))
        return path.read_bytes()

    return read


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(call=calls())
def test_any_arguments_give_a_result_or_the_right_error(save_bytes, call):
    board, player, depth, alpha, beta = call
    expected = expected_error(board, player, depth, alpha, beta)
    args = (make_board(*board), plain(player), plain(depth), plain(alpha), plain(beta))
    lists_before = (
        [list(r) for r in args[0]] if type(args[0]) is list and all(type(r) is list for r in args[0]) else None
    )
    event(expected.__name__ if expected else "result")
    before = save_bytes()
    if expected is None:
        result = _tavrin.minimax_moves(*args)
        event("result with moves" if result["moves"] else "result without moves")
        check_result(result, args[2])
    else:
        with pytest.raises(expected):
            _tavrin.minimax_moves(*args)
        assert save_bytes() == before, "a refused call changed the table"
    if lists_before is not None:
        assert [list(r) for r in args[0]] == lists_before


def board_shrunk_by_its_own_row():
    board = start_board()

    def row():
        del board[2:]
        yield from [0] * 8

    board[1] = row()
    return board


def board_grown_by_its_own_row():
    board = start_board()

    def row():
        board.extend([[0] * 8] * 1000)
        yield from [0] * 8

    board[1] = row()
    return board


def row_cleared_by_its_own_cell():
    board = start_board()

    class Cell:
        def __index__(self):
            board[0].clear()
            return 0

    board[0][0] = Cell()  # type: ignore[call-overload]
    return board


class LyingLength(IndexedRow):
    def __init__(self, items, length):
        super().__init__(items)
        self._length = length

    def __len__(self):
        return self._length


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("from __index__")


def generator_that_raises():
    yield [0] * 8
    raise KeyError("from the generator")


@pytest.mark.parametrize(
    "make, outcome",
    [
        (board_shrunk_by_its_own_row, ValueError),
        (board_grown_by_its_own_row, None),
        (row_cleared_by_its_own_cell, ValueError),
        (lambda: LyingLength(start_board(), 20), None),
        (lambda: LyingLength(start_board(), 3), None),
        (lambda: LyingLength(start_board(), -1), ValueError),  # from len()
        (lambda: [[RaisingIndex()] * 8] * 8, TypeError),
        (generator_that_raises, KeyError),  # propagates unchanged
    ],
    ids=[
        "shrunk",
        "grown",
        "row-cleared",
        "length-too-long",
        "length-too-short",
        "negative-length",
        "raising-index",
        "raising-generator",
    ],
)
def test_boards_that_change_or_fail_while_converted(save_bytes, make, outcome):
    """Python code run by the conversion changes or breaks the very board
    being converted; the copy only ever sees what the conversion produced."""
    before = save_bytes()
    if outcome is None:
        check_result(_tavrin.minimax_moves(make(), 1, 2, -math.inf, math.inf), 2)
    else:
        with pytest.raises(outcome):
            _tavrin.minimax_moves(make(), 1, 2, -math.inf, math.inf)
        assert save_bytes() == before
