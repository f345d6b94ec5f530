"""How long Engine.decide takes, per position of bench/positions.txt: at fixed depths (each
position decided once on an empty table in a process of its own, so runs compare), and
under a time budget (how deep it got). Prints figures only; run by hand, before and after a
change of the decision path.

    python bench/decision_time.py [DEPTHS] [RUNS]

DEPTHS defaults to 4,6; RUNS (default 3) repeats each figure and keeps the fastest."""

import subprocess
import sys
from pathlib import Path

POSITIONS = Path(__file__).with_name("positions.txt")

CHILD = r"""
import random, sys, time
from tavrin.engine import Engine
from tavrin.strength import Strength
depth, line = int(sys.argv[1]), sys.argv[2]
cells, player = line.split()
board = [[{".": 0, "X": 1, "O": 2}[cells[8 * r + c]] for c in range(8)] for r in range(8)]
engine = Engine(None, Strength(depth=depth), random.Random(1), max_memory=None)
started = time.perf_counter()
d = engine.decide(board, int(player))
print(time.perf_counter() - started, d.depth)
"""

BUDGET_CHILD = r"""
import random, sys, time
from tavrin.engine import Engine
from tavrin.strength import Strength
seconds = float(sys.argv[1])
lines = sys.argv[2:]
engine = Engine(None, Strength(depth=None, seconds=seconds), random.Random(1), max_memory=None)
over, depths = [], []
for line in lines:
    cells, player = line.split()
    board = [[{".": 0, "X": 1, "O": 2}[cells[8 * r + c]] for c in range(8)] for r in range(8)]
    started = time.perf_counter()
    d = engine.decide(board, int(player))
    over.append(time.perf_counter() - started - seconds)
    depths.append(d.depth)
print(max(over), sum(depths) / len(depths))
"""


def main() -> int:
    depths = [int(d) for d in sys.argv[1].split(",")] if len(sys.argv) > 1 else [4, 6]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    lines = [line.strip() for line in POSITIONS.read_text().splitlines() if line.strip()]
    for depth in depths:
        total = 0.0
        for line in lines:
            best = min(float(subprocess.run([sys.executable, "-c", CHILD, str(depth), line], check=True,
                                            capture_output=True, text=True).stdout.split()[0])
                       for _ in range(runs))
            total += best
        print(f"depth {depth}: {len(lines)} decisions, {total * 1000:9.2f} ms in all, "
              f"{total / len(lines) * 1000:8.3f} ms each (fastest of {runs})")
    for seconds in (0.05, 0.2):
        out = subprocess.run([sys.executable, "-c", BUDGET_CHILD, str(seconds), *lines], check=True,
                             capture_output=True, text=True).stdout.split()
        print(f"budget {seconds:.2f} s: mean depth reached {float(out[1]):5.2f}, "
              f"longest overrun {float(out[0]) * 1000:7.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
