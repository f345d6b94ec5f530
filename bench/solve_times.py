"""How long the exact solver takes at a given number of empty squares, the
figures behind `--solve N`: positions of seeded random games (harder than
those of real games), each solved on its own.

    python bench/solve_times.py [--threads N] [--wld] [POSITIONS] [EMPTIES ...]

Prints, for each count of empty squares (14, 16, 18 and 20 unless given),
the mean and longest solve and the mean node count over POSITIONS positions
(12 unless given), on N threads (1 unless given). With --wld, each position
is also solved win/draw/loss only, after its exact solve, and the line gives
both and how many times cheaper the win/draw/loss solves were in all (the
figures behind the decisions' WLD_SAVING)."""

import random
import statistics
import sys

from confirm_cost import random_position  # positions of random play with a choice of moves

from tavrin.engine import solve


def main() -> int:
    args = sys.argv[1:]
    threads, wld = 1, False
    while args[:1] and args[0].startswith("--"):
        if args[0] == "--threads":
            threads, args = int(args[1]), args[2:]
        elif args[0] == "--wld":
            wld, args = True, args[1:]
        else:
            print(f"unknown option {args[0]}", file=sys.stderr)
            return 2
    count = int(args[0]) if args else 12
    counts = [int(a) for a in args[1:]] or [14, 16, 18, 20]
    print(f"exact solves of {count} positions of random games each, {threads} thread{'s' * (threads != 1)}")
    header = f"  {'empties':>7} {'mean s':>9} {'longest s':>10} {'mean nodes':>14}"
    if wld:
        header += f" {'wld mean s':>10} {'longest s':>10} {'mean nodes':>14} {'time x':>7} {'longest x':>9}"
    print(header)
    for n in counts:
        rng = random.Random(n)
        seconds: list[float] = []
        nodes: list[int] = []
        wld_seconds: list[float] = []
        wld_nodes: list[int] = []
        for _ in range(count):
            board, player = random_position(rng, n)
            solution = solve(board, player, threads=threads)
            seconds.append(solution.seconds)
            nodes.append(solution.nodes)
            if wld:
                outcome = solve(board, player, wld=True, threads=threads)
                wld_seconds.append(outcome.seconds)
                wld_nodes.append(outcome.nodes)
        line = f"  {n:>7} {statistics.fmean(seconds):>9.3f} {max(seconds):>10.3f} {statistics.fmean(nodes):>14,.0f}"
        if wld:
            line += (
                f" {statistics.fmean(wld_seconds):>10.3f} {max(wld_seconds):>10.3f}"
                f" {statistics.fmean(wld_nodes):>14,.0f} {sum(seconds) / sum(wld_seconds):>7.2f}"
                f" {max(seconds) / max(wld_seconds):>9.2f}"
            )
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
