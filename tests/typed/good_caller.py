"""Calls of _tavrin as a typed program makes them: mypy --strict accepts every
line, and the tests also run this file, so the stub admits nothing the module refuses."""

import sys
from typing import assert_type

import _tavrin

board = [[0] * 8 for _ in range(8)]
board[3][3] = board[4][4] = 2
board[3][4] = board[4][3] = 1

_tavrin.init("ai.bin")
_tavrin.init(b"ai.bin")
_tavrin.save(bytearray(b"ai.bin"))

result = _tavrin.minimax_moves(board, 1, 2, float("-inf"), float("inf"))
assert_type(result["moves"], list[tuple[int, int]])
assert_type(result["val"], float)
col, row = result["moves"][0]
assert_type(col, int)

# Rows of any sequence type, bool cells and an int window are converted too.
tuples = tuple(tuple(bool(v) for v in r) for r in board)
_tavrin.minimax_moves(tuples, True, 1, -1, 1)
_tavrin.minimax_moves([bytearray(r) for r in board], 2, 1, -1e9, 1e9)


def value(position: list[list[int]], player: int) -> float:
    return _tavrin.minimax_moves(position, player, 1, -1e9, 1e9)["val"]


print(col, row, value(board, 2), file=sys.stderr)
