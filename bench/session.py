"""A long session in one process, as `tavrin selfplay --time T --games N` plays it: the
engine plays itself N games on one learnt table, saving the AI data file after each game
as the program does, within the default --max-memory and --ai-data-limit.

    python bench/session.py [SECONDS] [GAMES]      (default 1 s, 10 games)

Prints, game by game: the process's resident memory and the table's entries, the file's
size, how long a new run takes to load that file (a fresh process, timed from its start
to the end of the load), and the decisions' median and longest time. The AI data lives in
a temporary directory, so the session starts from an empty file."""

import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tavrin import _core
from tavrin.ai_data import DEFAULT_AI_DATA_LIMIT, AiData
from tavrin.engine import Engine, default_max_memory, table_bound
from tavrin.game import Game
from tavrin.strength import Strength
from tavrin.webgames import resident_bytes

NEXT_RUN = """
import os, sys, time
from pathlib import Path
from tavrin.ai_data import AiData
AiData(Path(sys.argv[1]), saves=False).open()
print(time.monotonic())
"""


def next_run_seconds(path: Path) -> float:
    """Wall time of a new process from its start to the end of its load of `path`."""
    begun = time.monotonic()
    out = subprocess.run([sys.executable, "-c", NEXT_RUN, str(path)], capture_output=True, text=True, check=True)
    return float(out.stdout) - begun


def main() -> int:
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    games = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    bound = default_max_memory()
    print(
        f"session: {games} games at {budget:g} s a move in one process, --max-memory "
        f"{bound / 2**20:.0f} MiB (table up to {table_bound(bound) / 2**20:.0f} MiB), "
        f"--ai-data-limit {DEFAULT_AI_DATA_LIMIT / 2**20:.0f} MiB"
    )
    print(
        f"  {'game':>4} {'resident':>9} {'entries':>11} {'left out':>11} {'file':>9} {'next start':>10} "
        f"{'median':>7} {'longest':>8}"
    )
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "ai.bin"
        engine = Engine(AiData(path), Strength(None, budget), random.Random(1), max_memory=bound)
        with engine:
            for number in range(1, games + 1):
                game = Game()
                seconds = []
                while not game.over():
                    decision = engine.play(game)
                    engine.between_decisions()
                    if decision.move is not None:
                        seconds.append(decision.seconds)
                engine.save()
                entries = _core.between_decisions(0, table_bound(bound), False).entries
                print(
                    f"  {number:>4} {resident_bytes() / 2**20:8.0f}M {entries:>11,} {engine.left_out:>11,} "
                    f"{path.stat().st_size / 2**20:8.1f}M {next_run_seconds(path):9.2f}s "
                    f"{statistics.median(seconds):6.2f}s {max(seconds):7.2f}s",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
