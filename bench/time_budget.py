"""How well `--time` keeps its budget: self-play games with a time per move, every
decision's seconds set against the budget.

    python bench/time_budget.py [SECONDS] [GAMES]

Prints the mean share of the budget a decision used, the longest decision and
how far it went over the budget. The AI data lives in a temporary directory,
so each run starts from an empty table."""

import random
import statistics
import sys
import tempfile
from pathlib import Path

from tavrin.ai_data import AiData
from tavrin.engine import Engine
from tavrin.game import Game
from tavrin.strength import Strength


def main() -> int:
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    games = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    seconds: list[float] = []
    depths: list[int] = []
    with tempfile.TemporaryDirectory() as tmp:
        with Engine(AiData(Path(tmp) / "ai.bin", saves=False), Strength(None, budget), random.Random(1)) as engine:
            for _ in range(games):
                game = Game()
                while not game.over():
                    decision = engine.play(game)
                    engine.between_decisions()  # as the front-ends do once their answer is out
                    if decision.move is not None:
                        seconds.append(decision.seconds)
                        depths.append(decision.depth)
    over = max(seconds) - budget
    print(f"time budget {budget:g} s, {games} game{'s' * (games != 1)}, {len(seconds)} decisions")
    print(f"  mean decision {statistics.fmean(seconds):.3f} s = {100 * statistics.fmean(seconds) / budget:.0f}% "
          f"of the budget (median {100 * statistics.median(seconds) / budget:.0f}%)")
    print(f"  longest {max(seconds):.3f} s ({over:+.3f} s against the budget)")
    print(f"  depth reached: {min(depths)} to {max(depths)}, mean {statistics.fmean(depths):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
