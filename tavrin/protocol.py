"""The NBoard protocol's move and value syntax, shared by the engine side and the match driver:
for programs that speak the protocol themselves (tavrin.nboard drives an engine whole).

>>> protocol_move((5, 4)), protocol_move(None)
('F5', 'PA')
>>> parse_answer("F5/-1.50/0.3")
((5, 4), -1.5)
"""

import math

from .game import IllegalMove
from .notation import Move, parse_move, square_name


def protocol_move(move: Move) -> str:
    """`F5`, or `PA` for a pass."""
    return "PA" if move is None else square_name(move).upper()


def parse_answer(text: str) -> tuple[Move, float | None]:
    """'F5/-1.50/0.3' or 'F5 -1.50 0.3' -> (move, EVAL in the mover's favour or None).

    IllegalMove when the move is not a square or PA; an unreadable EVAL is ignored."""
    parts = text.split("/") if "/" in text else text.split()
    if not parts or not parts[0].strip():
        raise IllegalMove("the answer names no move")
    try:
        move = parse_move(parts[0])
    except ValueError:
        raise IllegalMove(f"the answer {parts[0].strip()!r} is not a square or PA") from None
    try:
        value = float(parts[1]) if len(parts) > 1 and parts[1].strip() else None
    except ValueError:
        value = None
    return move, value if value is not None and math.isfinite(value) else None
