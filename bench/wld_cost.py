"""What a win/draw/loss solve costs against an exact one on the standard endgame problems:
each solve in a fresh process (the solver's tables start empty), its nodes and seconds.

    python bench/wld_cost.py [--threads N] [--ffo PATH] [FIRST [LAST]]

Problems #40 to #44 unless given, on one thread unless given; checks each answer against
the published scores (the sign of the best, and in win/draw/loss mode every move of the
best sign among the best), and ends with the totals and how many times cheaper the
win/draw/loss solves were over the set."""

import os
import subprocess
import sys

from tavrin import _core

HERE = os.path.dirname(os.path.abspath(__file__))
FFO = os.path.join(HERE, "..", "..", "shared", "data", "ffo-40-59.obf")
FIRST_NUMBER = 40


def problem(path: str, number: int) -> tuple[list[list[int]], int, dict[tuple[int, int], int]]:
    """The board, the side to move and the published move scores of problem `number`."""
    with open(path) as f:
        line = f.readlines()[number - FIRST_NUMBER]
    cells, rest = line[:64], line[65:]
    board = [[{"X": 1, "O": 2}.get(cells[8 * r + c], 0) for c in range(8)] for r in range(8)]
    player = 1 if rest[0] == "X" else 2
    scores = {}
    for item in rest[2:].split(";"):
        item = item.strip()
        if item:
            square, score = item.split(":")
            scores[(ord(square[0].lower()) - ord("a"), int(square[1]) - 1)] = int(score)
    return board, player, scores


def one(path: str, number: int, wld: bool, threads: int) -> None:
    board, player, scores = problem(path, number)
    s = _core.solve(board, player, wld, False, None, threads)
    top = max(scores.values())
    sign = (top > 0) - (top < 0)
    want = {m for m, v in scores.items() if ((v > 0) - (v < 0) if wld else v) == (sign if wld else top)}
    ok = s.score == (sign if wld else top) and set(s.best) == want
    print(s.nodes, s.seconds, "ok" if ok else "WRONG")


def main() -> int:
    args = sys.argv[1:]
    threads, path = 1, FFO
    while args[:1] and args[0].startswith("--"):
        if args[0] == "--threads":
            threads, args = int(args[1]), args[2:]
        elif args[0] == "--ffo":
            path, args = args[1], args[2:]
        elif args[0] == "--one":
            one(path, int(args[1]), args[2] == "wld", threads)
            return 0
        else:
            print(f"unknown option {args[0]}", file=sys.stderr)
            return 2
    first = int(args[0]) if args else 40
    last = int(args[1]) if len(args) > 1 else first if args else 44
    print(f"exact and win/draw/loss solves, {threads} thread{'s' * (threads != 1)}, a fresh process each")
    print(f"  {'#':>3} {'exact nodes':>14} {'s':>8} {'wld nodes':>14} {'s':>8}")
    wrong = 0
    totals = {"exact": [0, 0.0], "wld": [0, 0.0]}
    for k in range(first, last + 1):
        row = []
        for mode in ("exact", "wld"):
            run = subprocess.run(
                [sys.executable, __file__, "--threads", str(threads), "--ffo", path, "--one", str(k), mode],
                capture_output=True,
                text=True,
                check=True,
            )
            nodes, seconds, verdict = run.stdout.split()
            wrong += verdict != "ok"
            totals[mode][0] += int(nodes)
            totals[mode][1] += float(seconds)
            row.append(f"{int(nodes):>14,} {float(seconds):>8.2f}{'' if verdict == 'ok' else ' WRONG'}")
        print(f"  {k:>3} {' '.join(row)}", flush=True)
    (exact_nodes, exact_seconds), (wld_nodes, wld_seconds) = totals["exact"], totals["wld"]
    print(f"  all {exact_nodes:>14,} {exact_seconds:>8.2f} {wld_nodes:>14,} {wld_seconds:>8.2f}")
    print(
        f"  win/draw/loss over exact: {exact_nodes / max(1, wld_nodes):.2f}x fewer nodes,"
        f" {exact_seconds / max(1e-9, wld_seconds):.2f}x less time"
    )
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
