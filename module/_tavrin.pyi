# Types of the _tavrin extension module. Every parameter is positional only,
# as the module declares no parameter names; the types follow the module's own
# argument conversion.
from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt, TypedDict, type_check_only

@type_check_only
class MinimaxResult(TypedDict):
    moves: list[tuple[int, int]]
    val: float

def init(path: str | bytes | bytearray, /) -> None:
    """Load AI data from file (or generate fresh if missing)"""

def save(path: str | bytes | bytearray, /) -> None:
    """Save AI data to file"""

def minimax_moves(
    board: Sequence[Sequence[SupportsInt | SupportsIndex]],
    player: SupportsInt | SupportsIndex,
    depth: SupportsInt | SupportsIndex,
    alpha: SupportsFloat | SupportsIndex,
    beta: SupportsFloat | SupportsIndex,
    /,
) -> MinimaxResult:
    """Run minimax. Returns {"moves": [(col, row), ...], "val": score}"""
