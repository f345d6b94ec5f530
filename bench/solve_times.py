"""How long the exact solver takes at a given number of empty squares, the
figures behind `--solve N`: positions of seeded random games (harder than
those of real games), each solved on its own.

    python bench/solve_times.py [--threads N] [POSITIONS] [EMPTIES ...]

Prints, for each count of empty squares (14, 16, 18 and 20 unless given),
the mean and longest solve and the mean node count over POSITIONS positions
(12 unless given), on N threads (1 unless given)."""

import random
import statistics
import sys

from confirm_cost import random_position  # positions of random play with a choice of moves

from tavrin.engine import solve


def main() -> int:
    args = sys.argv[1:]
    threads = 1
    if args[:1] == ["--threads"]:
        threads, args = int(args[1]), args[2:]
    count = int(args[0]) if args else 12
    counts = [int(a) for a in args[1:]] or [14, 16, 18, 20]
    print(f"exact solves of {count} positions of random games each, {threads} thread{'s' * (threads != 1)}")
    print(f"  {'empties':>7} {'mean s':>9} {'longest s':>10} {'mean nodes':>14}")
    for n in counts:
        rng = random.Random(n)
        seconds: list[float] = []
        nodes: list[int] = []
        for _ in range(count):
            board, player = random_position(rng, n)
            solution = solve(board, player, threads=threads)
            seconds.append(solution.seconds)
            nodes.append(solution.nodes)
        print(
            f"  {n:>7} {statistics.fmean(seconds):>9.3f} {max(seconds):>10.3f} {statistics.fmean(nodes):>14,.0f}",
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
