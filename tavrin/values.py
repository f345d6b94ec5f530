"""The engine's values as players read them.

A value is a double from black's side: above 0 favours black.  A position
whose side to move has no legal move is scored by the engine as a finished
game: the disc difference plus 100000 when black has more discs, minus 100000
when white has, 0.0 for equal counts.  Every other value is a weighted sum of
square weights, disc difference and mobility, in no fixed unit; it is shown
rounded to two decimals with the side it favours.  Players read values in
discs instead: tavrin.estimate maps them to final margins, and
format_estimate writes those.
"""

import math
import re

from .notation import side_name
from .rules import BLACK, WHITE

FINISHED_OFFSET = 100000.0
# A weighted sum never comes near this (its largest terms are a few hundred),
# while a finished game's value is at least FINISHED_OFFSET + 1 from zero.
_FINISHED_ABOVE = FINISHED_OFFSET / 2


def is_finished(value: float) -> bool:
    """The value of a game over (a draw, 0.0, cannot be told from an even position)."""
    return math.isfinite(value) and abs(value) > _FINISHED_ABOVE


def disc_margin(value: float) -> int:
    """A finished game's disc difference from black's side."""
    return round(value - FINISHED_OFFSET if value > 0 else value + FINISHED_OFFSET)


def outcome(margin: int, draw: str = "draw") -> str:
    """'black wins by 11' from black's disc difference at the end of a game, or `draw` for 0."""
    return f"{side_name(BLACK if margin > 0 else WHITE)} wins by {abs(margin)}" if margin else draw


def finished_value(margin: int) -> float:
    """A finished game's value as the engine scores it (black's view), from black's disc difference."""
    return margin + FINISHED_OFFSET if margin > 0 else margin - FINISHED_OFFSET if margin < 0 else 0.0


def format_value(value: float, finished: bool = False, exact: bool = False) -> str:
    """'black +8.16', 'white +0.50', 'even'; 'black wins by 11', 'draw' for finished games;
    'exact: black wins by 4', 'exact: draw' for a solved position's value.

    `finished` says that a value of 0.0 is a finished draw rather than an even position."""
    if exact:
        return "exact: " + outcome(disc_margin(value) if is_finished(value) else 0)
    if math.isnan(value):
        return "unknown"
    if math.isinf(value):
        return f"{side_name(BLACK if value > 0 else WHITE)} wins"
    if is_finished(value):
        return outcome(disc_margin(value))
    rounded = round(value, 2)
    if rounded == 0:
        return "draw" if finished else "even"
    return f"{side_name(BLACK if rounded > 0 else WHITE)} +{abs(rounded):.2f}"


def for_mover(value: float, player: int) -> float:
    """The value from the side of `player` (positive: good for that side)."""
    return value if player == BLACK else -value


def mover_score(value: float, player: int) -> float:
    """A number in the mover's favour for protocols and graphs: a finished game's value
    becomes its disc difference, any other value is rounded to two decimals."""
    if is_finished(value):
        return float(disc_margin(value) if player == BLACK else -disc_margin(value))
    return round(for_mover(value, player), 2) + 0.0


def format_discs(discs: float, exact: bool = False, rough: bool = False) -> str:
    """'black +3.5', 'white +0.5', 'even'; 'black +3 (rough)'; 'exact: black wins by 4',
    'exact: draw' for a solved result."""
    if exact:
        return "exact: " + outcome(round(discs))
    places = 0 if rough else 1
    rounded = round(discs, places)
    text = "even" if rounded == 0 else f"{side_name(BLACK if rounded > 0 else WHITE)} +{abs(rounded):.{places}f}"
    return text + " (rough)" if rough else text


# Sizes in bytes, as the options take them and the commands write them: K, M, G and T count in 1024s.
SIZE_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}


def parse_size(text: str) -> int:
    """A size such as 512M, 2G, 1.5GiB or 3000000 (bytes) in bytes; ValueError for anything
    else, or for a size of 2**63 bytes or more.

    >>> parse_size("512M"), parse_size("1.5GiB"), parse_size("3000000")
    (536870912, 1610612736, 3000000)
    """
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([kmgt]?)(?:i?b)?\s*", text, re.IGNORECASE | re.ASCII)
    if match is None:
        raise ValueError(f"{text!r} is not a size such as 512M, 2G or 0 (no limit)")
    size = int(float(match[1]) * SIZE_UNITS[match[2].lower()])
    if size >= 2**63:
        raise ValueError(f"{text!r} is too large a size")
    return size


def size_name(n: int) -> str:
    """A size in bytes as parse_size takes it back: 512M, 1G when it is a whole number of units,
    else the bytes, with the MiB they come to from 1 MiB up.

    >>> size_name(2**30), size_name(1000), size_name(3 * 2**20 + 1)
    ('1G', '1,000 bytes', '3,145,729 bytes (3.0 MiB)')
    """
    for unit, scale in (("T", 2**40), ("G", 2**30), ("M", 2**20), ("K", 2**10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{unit}"
    return f"{n:,} bytes ({n / 2**20:.1f} MiB)" if n >= 2**20 else f"{n:,} bytes"
