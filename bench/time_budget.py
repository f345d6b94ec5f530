"""How well `--time` keeps its budget over a session: a match of two `tavrin nboard --time T`
processes, each playing every game of the match on the table it keeps learning, with every
decision timed by the match from `go` to the answer, as a GUI sees it.

    python bench/time_budget.py [SECONDS] [GAMES]      (default 1 s, 10 games)

Prints, game by game, the decisions of both engines: their mean and median share of the
budget, the longest and how many went more than 0.1 s over it. The AI data files live in a
temporary directory, so each run starts from empty tables; the match sends `set depth 60`,
so the budget alone governs."""

import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from tavrin.ggf import parse_games

OVER = 0.1  # seconds past the budget that count as an overrun


def main() -> int:
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    games = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as tmp:
        record = Path(tmp) / "match.ggf"
        engines = [
            f"{sys.executable} -m tavrin nboard --time {budget:g} --ai-data {Path(tmp) / name}"
            for name in ("first.bin", "second.bin")
        ]
        run = subprocess.run(
            [
                sys.executable,
                "-m",
                "tavrin",
                "match",
                *engines,
                "--games",
                str(games),
                "--depth1",
                "60",
                "--depth2",
                "60",
                "--timeout",
                f"{max(10.0, 10 * budget):g}",
                "--record",
                str(record),
            ],
            capture_output=True,
            text=True,
        )
        if run.returncode != 0:
            print(run.stdout, run.stderr, sep="\n", file=sys.stderr)
            return 1
        records = parse_games(record.read_text())
    print(
        f"time budget {budget:g} s: {games} games of two `tavrin nboard --time {budget:g}` processes, "
        "timed by the match from go to the answer"
    )
    print(f"  {'game':>4} {'decisions':>9} {'mean':>6} {'median':>6} {'longest':>8} {'over':>5}")
    everything: list[float] = []
    for number, rec in enumerate(records, 1):
        seconds = [ply.seconds for ply in rec.game.plies if ply.seconds is not None and ply.move is not None]
        everything += seconds
        over = sum(s > budget + OVER for s in seconds)
        print(
            f"  {number:>4} {len(seconds):>9} {100 * statistics.fmean(seconds) / budget:5.0f}% "
            f"{100 * statistics.median(seconds) / budget:5.0f}% {max(seconds):7.3f}s {over:>5}"
        )
    print(
        f"  all  {len(everything):>9} {100 * statistics.fmean(everything) / budget:5.0f}% "
        f"{100 * statistics.median(everything) / budget:5.0f}% {max(everything):7.3f}s "
        f"{sum(s > budget + OVER for s in everything):>5}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
