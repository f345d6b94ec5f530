"""How long Engine.decide takes: the policy around the searches (confirming the listed moves,
the fallback, the deepening) as well as the searches. Prints figures only; run by hand before
and after a change of the decision path, on the same machine and load.

    python bench/decision_time.py [RUNS]
    python bench/decision_time.py --solves [POSITIONS]

Each figure is the fastest of RUNS (default 3) processes of its own:
- cold: each position of bench/positions.txt decided once at depth 4 and at depth 6, the
  learnt table empty before each (a process per position);
- warm: the 20 positions decided at depth 1, 3 and 5 five times over in one process, the
  first round filling the table: the later rounds are answered mostly from it, so they show
  what a decision costs beyond its searches;
- game: one self-play game at depth 5 (exact endgame from 16 empties), its decisions' time;
- budget: the positions at 0.05 s and 0.2 s a move, the mean depth reached and the longest
  overrun of the budget.

With --solves: for --time 0.5, 1 and 2 on 1, 2, 4 and 8 threads, the empty squares up to which
decisions solve exactly and win/draw/loss (Limits.solve_up_to, wld_up_to), and for each kind
of solve, POSITIONS (default 8) positions of seeded random games at its farthest count decided
under that budget: how many solves ended within their half of the budget (the rest were cut
short and the midgame search answered), the mean and longest time to the solve's end (the
decision's for an exact one; the first depth's report after a win/draw/loss one, or the
decision's when none came), and the longest decision."""

import statistics
import subprocess
import sys
from pathlib import Path

POSITIONS = Path(__file__).with_name("positions.txt")

CHILD = r"""
import random, sys, time
from tavrin.engine import Engine
from tavrin.game import Game
from tavrin.strength import Strength
mode, arg, lines = sys.argv[1], sys.argv[2], sys.argv[3:]
def position(line):
    cells, player = line.split()
    return [[{".": 0, "X": 1, "O": 2}[cells[8 * r + c]] for c in range(8)] for r in range(8)], int(player)
if mode == "cold":
    engine = Engine(None, Strength(depth=int(arg)), random.Random(1), max_memory=None)
    board, player = position(lines[0])
    started = time.perf_counter()
    engine.decide(board, player)
    print(time.perf_counter() - started)
elif mode == "warm":
    engine = Engine(None, Strength(depth=int(arg)), random.Random(1), max_memory=None)
    rounds = []
    for _ in range(5):
        started = time.perf_counter()
        for line in lines:
            engine.decide(*position(line))
        rounds.append((time.perf_counter() - started) / len(lines))
    print(min(rounds[1:]))
elif mode == "game":
    engine = Engine(None, Strength(depth=int(arg)), random.Random(1), max_memory=None)
    game = Game()
    spent = 0.0
    while not game.over():
        started = time.perf_counter()
        engine.play(game)
        spent += time.perf_counter() - started
        engine.between_decisions()
    print(spent, len(game.plies))
else:
    seconds = float(arg)
    engine = Engine(None, Strength(depth=None, seconds=seconds), random.Random(1), max_memory=None)
    over, depths = [], []
    for line in lines:
        started = time.perf_counter()
        d = engine.decide(*position(line))
        over.append(time.perf_counter() - started - seconds)
        depths.append(d.depth)
    print(max(over), sum(depths) / len(depths))
"""


def child(mode: str, arg: str, lines: list[str]) -> list[float]:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, mode, arg, *lines], check=True, capture_output=True, text=True
    ).stdout
    return [float(x) for x in out.split()]


def solves(count: int) -> None:
    import random

    from confirm_cost import random_position  # positions of random play with a choice of moves

    from tavrin.engine import Engine, Info, Report
    from tavrin.strength import Strength

    print(f"decisions' solves, {count} positions of random games for each figure")
    print(
        f"  {'time':>5} {'threads':>7} {'kind':>6} {'empties':>7} {'ended':>7}"
        f" {'mean s':>7} {'longest s':>9} {'decision s':>10}"
    )
    engine = Engine(None, Strength(), random.Random(1), max_memory=None)
    for seconds in (0.5, 1.0, 2.0):
        for threads in (1, 2, 4, 8):
            # One engine of the game program throughout: before each decision it readies the
            # learnt table for what the last one added, so that no search meets its growth.
            engine.strength = Strength(depth=None, seconds=seconds)
            engine.solve_threads = threads
            limits = engine.limits()
            kinds = [("exact", limits.solve_up_to)]
            if limits.wld_up_to > limits.solve_up_to:
                kinds.append(("wld", limits.wld_up_to))
            for kind, empty in kinds:
                # Positions of their own for each figure: the solver's tables keep what they
                # learnt from one solve to the next.
                rng = random.Random(f"{seconds} {threads} {kind}")
                ended, spent, decided = 0, [], []
                for _ in range(count):
                    board, player = random_position(rng, empty)
                    infos: list[Report] = []
                    engine.on_info = infos.append
                    d = engine.decide(board, player)
                    finished = d.exact if kind == "exact" else d.outcome is not None
                    ended += finished
                    if finished:
                        # No depth reported after a win/draw/loss solve: the search finished
                        # none before the deadline, and the decision's end bounds the solve's.
                        first = next((i for i in infos if isinstance(i, Info)), None)
                        spent.append(first.seconds if kind == "wld" and first is not None else d.seconds)
                    decided.append(d.seconds)
                mean = f"{statistics.fmean(spent):>7.3f} {max(spent):>9.3f}" if spent else f"{'-':>7} {'-':>9}"
                print(
                    f"  {seconds:>5.1f} {threads:>7} {kind:>6} {empty:>7} {ended:>3}/{count:<3} {mean}"
                    f" {max(decided):>10.3f}",
                    flush=True,
                )


def main() -> int:
    if sys.argv[1:2] == ["--solves"]:
        solves(int(sys.argv[2]) if len(sys.argv) > 2 else 8)
        return 0
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    lines = [line.strip() for line in POSITIONS.read_text().splitlines() if line.strip()]
    for depth in (4, 6):
        total = sum(min(child("cold", str(depth), [line])[0] for _ in range(runs)) for line in lines)
        print(f"cold   depth {depth}: {total / len(lines) * 1000:8.3f} ms a decision ({len(lines)} positions)")
    for depth in (1, 3, 5):
        each = min(child("warm", str(depth), lines)[0] for _ in range(runs))
        print(f"warm   depth {depth}: {each * 1000:8.3f} ms a decision")
    games = [child("game", "5", []) for _ in range(runs)]
    spent, plies = min(games)
    print(f"game   depth 5: {spent * 1000:8.1f} ms for {int(plies)} plies, {spent / plies * 1000:.3f} ms a ply")
    for seconds in (0.05, 0.2):
        outs = [child("budget", str(seconds), lines) for _ in range(runs)]
        print(
            f"budget {seconds:.2f} s: mean depth reached {statistics.fmean(o[1] for o in outs):5.2f}, "
            f"longest overrun {max(o[0] for o in outs) * 1000:7.2f} ms"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
