"""Each marked line is a mistake mypy --strict must report with the code after "E:"."""

from pathlib import Path

import _tavrin

board = [[0] * 8 for _ in range(8)]

_tavrin.init(Path("ai.bin"))  # E: arg-type
_tavrin.init(None)  # E: arg-type
_tavrin.save(path="ai.bin")  # E: call-arg
_tavrin.minimax_moves(board, 1, 3, 0.0)  # E: call-arg
_tavrin.minimax_moves(board, 1, 3, alpha=0.0, beta=1.0)  # E: call-arg
_tavrin.minimax_moves(board, "1", 3, 0.0, 1.0)  # E: arg-type
_tavrin.minimax_moves([["0"] * 8] * 8, 1, 3, 0.0, 1.0)  # E: list-item
_tavrin.minimax_moves(board, 1, 3, "0", 1.0)  # E: arg-type
result = _tavrin.minimax_moves(board, 1, 3, 0.0, 1.0)
result["value"]  # E: typeddict-item
rows: list[list[int]] = result["moves"]  # E: assignment
best: int = result["val"]  # E: assignment
_tavrin.minimax(board)  # E: attr-defined
