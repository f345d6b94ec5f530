"""What the entries of an AI data file are worth to a later run: the search time it would
spend to find them again, against the time it takes to load them.

An entry of depth d spares a later search about one search of depth d from its position.
SEARCH_SECONDS holds what such a search costs on an empty table, measured by
`python bench/entry_worth.py` (the mean over the 20 positions of bench/positions.txt, on 8
cores of an AMD EPYC with other work beside it); deeper searches cost about three times the
one a ply shallower. LOAD_SECONDS is what a load takes per entry (`make bench`)."""

from collections.abc import Mapping

SEARCH_SECONDS = {
    1: 2.0e-5,
    2: 1.3e-5,
    3: 2.1e-5,
    4: 6.9e-5,
    5: 2.46e-4,
    6: 1.29e-3,
    7: 2.96e-3,
    8: 8.6e-3,
    9: 2.32e-2,
    10: 8.16e-2,
}
GROWTH = 3.0
LOAD_SECONDS = 2.5e-7

# The bands that `tavrin data info` reports the worth in.
BANDS = ((None, 4), (5, 7), (8, 10), (11, None))


def search_seconds(depth: int) -> float:
    """What a search of `depth` costs on an empty table (0 for depths no search stores)."""
    if depth < 1:
        return 0.0
    deepest = max(SEARCH_SECONDS)
    if depth <= deepest:
        return SEARCH_SECONDS[depth]
    return SEARCH_SECONDS[deepest] * GROWTH ** (depth - deepest)


def _band_name(low: int | None, high: int | None) -> str:
    if low is None:
        return f"depth {high} or less"
    if high is None:
        return f"depth {low} or more"
    return f"depth {low} to {high}"


def _seconds(s: float) -> str:
    if s >= 3600:
        return f"{s / 3600:.1f} h"
    if s >= 60:
        return f"{s / 60:.1f} min"
    if s >= 1:
        return f"{s:.1f} s"
    return f"{s * 1000:.0f} ms"


def worth_lines(by_depth: Mapping[int, int]) -> list[str]:
    """Lines for `data info`: by band of depths, the entries and the search they spare; then
    the whole file's, against its load."""
    lines = ["worth, as the search a later run would spend to find the entries again:"]
    total_entries = sum(by_depth.values())
    total = 0.0
    for low, high in BANDS:
        entries = sum(n for d, n in by_depth.items() if (low is None or d >= low) and (high is None or d <= high))
        seconds = sum(
            n * search_seconds(d)
            for d, n in by_depth.items()
            if (low is None or d >= low) and (high is None or d <= high)
        )
        total += seconds
        if entries:
            lines.append(f"  {_band_name(low, high):<18} {entries:>13,} entries  {_seconds(seconds):>9}")
    lines.append(
        f"  {'in all':<18} {total_entries:>13,} entries  {_seconds(total):>9}, "
        f"loaded in about {_seconds(total_entries * LOAD_SECONDS)}"
    )
    return lines
