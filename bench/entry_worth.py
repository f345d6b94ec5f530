"""What a learnt entry saves a later run, by its depth: the time a search of that depth takes
to find the entry again on an empty table, against the time a load takes to read it.

    python bench/entry_worth.py [MAX_DEPTH]      (default 10)

Searches the 20 positions of bench/positions.txt (five phases of the game) at each depth on
a fresh table of their own and prints the mean seconds and nodes (entries stored) per
search. An entry of depth d spares a later run about that search; the load reads an entry
in some 0.2-0.3 microseconds (make bench). The figures printed here are the ones
`tavrin data info` values a file's entries by (tavrin/ai_data.py, SEARCH_SECONDS)."""

import math
import statistics
import sys
import time
from pathlib import Path

from tavrin import _core

HERE = Path(__file__).parent
CELL = {"X": 1, "O": 2}


def positions() -> list[tuple[list[list[int]], int]]:
    out = []
    for line in (HERE / "positions.txt").read_text().splitlines():
        cells, player = line.split()
        out.append(([[CELL.get(c, 0) for c in cells[r * 8 : r * 8 + 8]] for r in range(8)], int(player)))
    return out


def main() -> int:
    deepest = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    suite = positions()
    print(f"one search of each depth on an empty table of its own, mean over {len(suite)} positions")
    print(f"  {'depth':>5} {'seconds':>10} {'entries':>9}")
    for depth in range(1, deepest + 1):
        seconds, entries = [], []
        for board, player in suite:
            analysis = _core.Analysis()
            begun = time.perf_counter()
            analysis.search(board, player, depth, -math.inf, math.inf)
            seconds.append(time.perf_counter() - begun)
            entries.append(analysis.entries)
        print(f"  {depth:>5} {statistics.fmean(seconds):10.6f} {statistics.fmean(entries):9.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
