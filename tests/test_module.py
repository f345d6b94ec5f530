"""The module surface, argument conversion and the result dictionary."""

import os
import pathlib
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import _tavrin

from conftest import INF, start_board

SIG_INT = "typing.SupportsInt | typing.SupportsIndex"
SIG_FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
SIG_BOARD = f"collections.abc.Sequence[collections.abc.Sequence[{SIG_INT}]]"
MINIMAX_SIGNATURE = (
    f"(arg0: {SIG_BOARD}, arg1: {SIG_INT}, arg2: {SIG_INT}, arg3: {SIG_FLOAT}, arg4: {SIG_FLOAT}) -> dict"
)
DOCS = {
    "init": "init(arg0: str) -> None\n\nLoad AI data from file (or generate fresh if missing)\n",
    "save": "save(arg0: str) -> None\n\nSave AI data to file\n",
    "minimax_moves": f"minimax_moves{MINIMAX_SIGNATURE}\n\n"
    'Run minimax. Returns {"moves": [(col, row), ...], "val": score}\n',
}
START_MOVES = [(3, 2), (2, 3), (5, 4), (4, 5)]


def test_module_surface():
    assert _tavrin.__doc__ is None
    assert [n for n in vars(_tavrin) if not n.startswith("__")] == ["init", "save", "minimax_moves"]
    for name, doc in DOCS.items():
        assert getattr(_tavrin, name).__doc__ == doc


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class RowsByGetitem:
    """A sequence known only by __len__ and __getitem__."""

    def __init__(self, rows):
        self.rows = rows

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        return self.rows[i]


def nine_by_nine():
    board = [row + [7] for row in start_board()]
    return board + [[5] * 9]


ACCEPTED_BOARDS = {
    "tuple of tuples": lambda: tuple(tuple(r) for r in start_board()),
    "bytearray rows": lambda: [bytearray(r) for r in start_board()],
    "generator of rows": lambda: (r for r in start_board()),
    "nine rows of nine cells": nine_by_nine,
    "True cells": lambda: [[True if v == 1 else v for v in r] for r in start_board()],
    "__index__ cells": lambda: [[Indexable(v) for v in r] for r in start_board()],
    "getitem sequence": lambda: RowsByGetitem(start_board()),
    "map rows": lambda: [map(int, r) for r in start_board()],
    "__int__ cells, truncated": lambda: [[Decimal(v) + Decimal("0.7") for v in r] for r in start_board()],
}


@pytest.mark.parametrize("make_board", ACCEPTED_BOARDS.values(), ids=ACCEPTED_BOARDS.keys())
def test_accepted_board_forms_read_the_same_cells(engine, make_board):
    assert _tavrin.minimax_moves(make_board(), 1, 1, -INF, INF) == {"moves": START_MOVES, "val": -35.53583333333333}


@pytest.mark.parametrize(
    "args",
    [
        (1, 1, 0, INF),
        (True, 1, -INF, INF),
        (Indexable(1), Indexable(1), -INF, INF),
        (1, 1, Fraction(-1, 1) * 10**6, 10**6),
    ],
    ids=["int alpha", "bool player", "__index__ player and depth", "fraction and int window"],
)
def test_accepted_scalar_forms(engine, args):
    result = _tavrin.minimax_moves(start_board(), *args)
    assert result["moves"] == START_MOVES
    assert result["val"] == -35.53583333333333


def with_cell(value, row=0, col=0, extra=False):
    board = [r + [0] if extra else r for r in start_board()]
    board[row][col] = value
    return board


REFUSED = {
    "float cell": ((with_cell(1.0), 1, 1, -INF, INF), {}),
    "float player": ((start_board(), 1.0, 1, -INF, INF), {}),
    "str rows": ((["00000000"] * 8, 1, 1, -INF, INF), {}),
    "bytes rows": (([bytes(8)] * 8, 1, 1, -INF, INF), {}),
    "str board": (("0" * 64, 1, 1, -INF, INF), {}),
    "dict board": (({i: [0] * 8 for i in range(8)}, 1, 1, -INF, INF), {}),
    "None board": ((None, 1, 1, -INF, INF), {}),
    "str ninth cell": ((with_cell("x", 0, 8, extra=True), 1, 1, -INF, INF), {}),
    "float ninth row": ((start_board() + [[0.5] * 8], 1, 1, -INF, INF), {}),
    "depth 2**31": ((start_board(), 1, 2**31, -INF, INF), {}),
    "cell below int32": ((with_cell(-(2**31) - 1), 1, 1, -INF, INF), {}),
    "str alpha": ((start_board(), 1, 1, "0", INF), {}),
    "None beta": ((start_board(), 1, 1, -INF, None), {}),
    "int beyond double": ((start_board(), 1, 1, -INF, 10**400), {}),
    "four arguments": ((start_board(), 1, 1, -INF), {}),
    "six arguments": ((start_board(), 1, 1, -INF, INF, 0), {}),
    "keyword argument": ((start_board(), 1, 1, -INF), {"beta": INF}),
}


@pytest.mark.parametrize("args, kwargs", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments_raise_type_error_and_leave_table(engine, args, kwargs):
    before = engine.snapshot()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _tavrin.minimax_moves(*args, **kwargs)
    assert engine.snapshot() == before


@pytest.mark.parametrize(
    "board, depth, message",
    [
        (start_board()[:7], 1, "at least 8 rows"),
        ([], 1, "got 0 rows"),
        ([r[:7] if i == 5 else r for i, r in enumerate(start_board())], 1, "row 5 has 7 cells"),
        (start_board(), -1, "depth must be 0 or more"),
        (start_board(), -(2**31), "depth must be 0 or more"),
    ],
)
def test_short_boards_and_negative_depth_raise_value_error(engine, board, depth, message):
    before = engine.snapshot()
    with pytest.raises(ValueError, match=message):
        _tavrin.minimax_moves(board, 1, depth, -INF, INF)
    assert engine.snapshot() == before


def test_generator_board_is_exhausted_even_when_a_later_argument_fails(engine):
    rows = (r for r in start_board())
    with pytest.raises(TypeError):
        _tavrin.minimax_moves(rows, 1.5, 1, -INF, INF)  # type: ignore[arg-type]
    assert next(rows, None) is None


def test_result_is_a_fresh_dict_of_tuples_and_a_float(engine):
    board = start_board()
    snapshot = [r[:] for r in board]
    first = _tavrin.minimax_moves(board, 1, 0, -INF, INF)
    assert list(first) == ["moves", "val"]
    assert first == {"moves": [], "val": 0.0} and type(first["val"]) is float
    result = _tavrin.minimax_moves(board, 1, 1, -INF, INF)
    assert all(type(m) is tuple and len(m) == 2 and all(type(v) is int for v in m) for m in result["moves"])
    result["moves"].clear()
    assert _tavrin.minimax_moves(board, 1, 1, -INF, INF)["moves"] == START_MOVES
    assert board == snapshot


def test_path_arguments_are_text_or_bytes_only(engine):
    before = engine.snapshot()
    for bad in (pathlib.Path(engine.path()), None, 3):
        for fn in (_tavrin.init, _tavrin.save):
            with pytest.raises(TypeError):
                fn(bad)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        _tavrin.save(path=engine.path())  # type: ignore[call-arg]
    assert engine.snapshot() == before


def test_version_gate_refuses_another_interpreter():
    """A 3.13 build loaded lazily into 3.12 reaches the gate in the entry function."""
    py312 = next(
        (
            p
            for p in [os.path.expanduser("~/.pyenv/versions/3.12.1/bin/python3.12"), "python3.12"]
            if subprocess.run(["sh", "-c", f"command -v {p}"], capture_output=True).returncode == 0
        ),
        None,
    )
    if py312 is None:
        pytest.skip("no python3.12 on this machine")
    code = (
        "import importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "found = importlib.util.spec_from_file_location('_tavrin', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print(sys.version)\n"
    )
    # The environment is passed on whole: a sanitized build loads only where
    # the sanitizer runtime is preloaded.
    out = subprocess.run([py312, "-c", code, _tavrin.__file__], capture_output=True, text=True, check=True).stdout
    message, version = out.rstrip("\n").split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_import_succeeds_under_this_interpreter():
    assert sys.version.startswith("3.13") and not sys.version[4].isdigit()
    out = subprocess.run(
        [sys.executable, "-c", "import _tavrin; print(_tavrin.__name__)"],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    ).stdout
    assert out == "_tavrin\n"
