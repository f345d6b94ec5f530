"""Fits the engine's values to final disc margins and writes tavrin/calibration.py.

    .venv/bin/python bench/fit_calibration.py [--games N] [--jobs J] [--data FILE]

Data: seeded self-play games.  Each opens with RANDOM_PLIES random moves (so
that the games differ), goes on with the engine's best move at PLAY_DEPTH,
and from SOLVE_FROM empty squares on is played perfectly by the exact solver,
so every game ends with the result its last midgame position is worth.  Every
position of a game is searched at each of SEARCH_DEPTHS on a table of its own,
and each search gives one sample: the empty squares, the side whose move ends
the searched lines (the side to move for an odd depth, the other side for an
even one), the value, and the game's final margin by the standard count.

Fit: for each number of empty squares and each parity of the depth, the
samples of that number of empties and of WINDOW numbers either side, seen
from the side to move, are ordered by value and cut into KNOTS equal slices;
each slice gives a knot, its median value and mean margin (values run into
the hundreds where margins stop at 64, so a straight line would not do), and
the knots' margins are made non-decreasing.  Between knots the margin is interpolated.  A fit per parity
is what removes the swing of odd against even depths: the evaluation favours
the side that made the last move of the searched lines.  The error figures that the module records come from
cross-validation over whole games.

`--data FILE` keeps the samples in FILE (JSON) and reads them from there
when it exists, so that a change to the fit does not replay the games."""

import argparse
import json
import math
import multiprocessing
import random
import statistics
import sys
import time
from pathlib import Path

from tavrin import _core

from tavrin.rules import BLACK, copy_board, empties, final_margin, game_over, legal_moves, must_pass, \
    opponent, play, start_board
from tavrin.estimate import interpolate  # the same function the game program reads the fit with
from tavrin.values import is_finished

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "tavrin" / "calibration.py"

GAMES = 1200
RANDOM_PLIES = 8
PLAY_DEPTH = 4
SOLVE_FROM = 18
SEARCH_DEPTHS = (4, 5)
WINDOW = 3
KNOTS = 7
FOLDS = 5
# Ranges of empty squares reported as game phases, first to last.
PHASES = ((60, 45, "opening"), (44, 31, "early midgame"), (30, 19, "late midgame"), (18, 1, "endgame"))

type Sample = tuple[int, int, int, float, int]  # empties, leaf side, depth, value, margin (black's view)


def leaf_side(player: int, depth: int) -> int:
    """The side whose move ends the lines of a search of `depth` with `player` to move."""
    return player if depth % 2 else opponent(player)


def game_samples(seed: int) -> list[Sample]:
    rng = random.Random(seed)
    analysis = _core.Analysis()
    board, player = start_board(), BLACK
    positions: list[tuple[list[list[int]], int]] = []
    plies = 0
    while not game_over(board):
        if must_pass(board, player):
            player = opponent(player)
            continue
        positions.append((copy_board(board), player))
        if empties(board) <= SOLVE_FROM:
            line = _core.solve(board, player).line
            for move in line:
                if move is not None:
                    play(board, player, move)
                    positions.append((copy_board(board), opponent(player)))
                player = opponent(player)
            positions.pop()
            break
        if plies < RANDOM_PLIES:
            move = rng.choice(legal_moves(board, player))
        else:
            analysis.clear()
            move = analysis.search(board, player, PLAY_DEPTH, -math.inf, math.inf).moves[0]
        play(board, player, move)
        player = opponent(player)
        plies += 1
    assert game_over(board)
    margin = final_margin(board)
    samples: list[Sample] = []
    for position, side in positions:
        if not legal_moves(position, side):
            if not legal_moves(position, opponent(side)):
                continue
            side = opponent(side)
        analysis.clear()
        for depth in SEARCH_DEPTHS:
            value = analysis.search(position, side, depth, -math.inf, math.inf).val
            if not is_finished(value):
                samples.append((empties(position), leaf_side(side, depth), depth, value, margin))
    return samples


def collect(games: int, jobs: int) -> list[list[Sample]]:
    started = time.perf_counter()
    with multiprocessing.Pool(jobs) as pool:
        per_game = pool.map(game_samples, range(games), chunksize=4)
    print(f"{games} games, {sum(map(len, per_game))} samples in {time.perf_counter() - started:.0f} s",
          file=sys.stderr)
    return per_game


def view(sample: Sample) -> tuple[int, int, float, float]:
    """empties, depth parity, value and margin from the view of the side to move."""
    e, side, depth, value, margin = sample
    mover = side if depth % 2 else opponent(side)
    sign = 1.0 if mover == BLACK else -1.0
    return e, depth % 2, sign * value, sign * margin


def monotone(ys: list[float]) -> list[float]:
    """The closest non-decreasing sequence (pool adjacent violators), so that a better value
    never maps to fewer discs."""
    blocks: list[list[float]] = []  # [mean, weight]
    for y in ys:
        blocks.append([y, 1.0])
        while len(blocks) > 1 and blocks[-2][0] > blocks[-1][0]:
            (m1, w1), (m2, w2) = blocks.pop(-2), blocks.pop()
            blocks.append([(m1 * w1 + m2 * w2) / (w1 + w2), w1 + w2])
    return [m for m, w in blocks for _ in range(int(w))]


type Knots = tuple[tuple[float, ...], tuple[float, ...]]


def fit_knots(points: list[tuple[float, float]]) -> Knots:
    """The median value and mean margin of each of KNOTS equal slices of the points ordered
    by value, the margins made non-decreasing.  (Margins are even whole numbers: their medians
    would step, and moves of different values would read the same.)"""
    points.sort()
    xs, ys = [], []
    for k in range(KNOTS):
        chunk = points[k * len(points) // KNOTS:(k + 1) * len(points) // KNOTS]
        x = round(statistics.median(x for x, _ in chunk), 2)
        y = statistics.fmean(y for _, y in chunk)
        if xs and x <= xs[-1]:
            continue
        xs.append(x)
        ys.append(y)
    return tuple(xs), tuple(round(y, 2) for y in monotone(ys))


def fit(samples: list[Sample]) -> list[list[Knots]]:
    """Knots for each depth parity (even, odd) and each number of empty squares, 0 to 60."""
    groups: dict[tuple[int, int], list[tuple[float, float]]] = {}
    for s in samples:
        e, parity, x, y = view(s)
        groups.setdefault((parity, e), []).append((x, y))
    knots: list[list[Knots]] = []
    for parity in (0, 1):
        row: list[Knots | None] = []
        for e in range(61):
            points = [p for k in range(e - WINDOW, e + WINDOW + 1) for p in groups.get((parity, k), [])]
            row.append(fit_knots(points) if len(points) >= 20 * KNOTS else None)
        # Positions that no game of the data reached (the last squares, the first move) take the nearest fit's.
        fitted = [e for e in range(61) if row[e] is not None]
        knots.append([row[min(fitted, key=lambda k: abs(k - e))] for e in range(61)])  # type: ignore[misc]
    return knots


def estimate(knots: list[list[Knots]], s: Sample) -> float:
    e, parity, x, _ = view(s)
    xs, ys = knots[parity][e]
    return interpolate(xs, ys, x)


def errors(knots: list[list[Knots]], samples: list[Sample]) -> list[tuple[str, float, float, int]]:
    """Mean absolute error of the fit and of always saying 0, by phase."""
    rows = []
    for high, low, name in PHASES:
        chosen = [s for s in samples if low <= s[0] <= high]
        if not chosen:
            continue
        fitted = statistics.fmean(abs(estimate(knots, s) - view(s)[3]) for s in chosen)
        zero = statistics.fmean(abs(view(s)[3]) for s in chosen)
        rows.append((f"{name} ({high}-{low} empties)", fitted, zero, len(chosen)))
    return rows


def pooled_errors(runs: list[tuple[list[list[Knots]], list[Sample]]]) -> list[tuple[str, float, float, int]]:
    """errors() over the held-out samples of every fold together."""
    rows = []
    for high, low, name in PHASES:
        fitted: list[float] = []
        zero: list[float] = []
        for knots, samples in runs:
            chosen = [s for s in samples if low <= s[0] <= high]
            fitted += [abs(estimate(knots, s) - view(s)[3]) for s in chosen]
            zero += [abs(view(s)[3]) for s in chosen]
        if fitted:
            rows.append((f"{name} ({high}-{low} empties)", statistics.fmean(fitted), statistics.fmean(zero),
                         len(fitted)))
    return rows


def write_module(knots: list[list[Knots]], rows: list[tuple[str, float, float, int]], games: int) -> None:
    def table(row: list[Knots]) -> str:
        return "\n".join(f"        ({xs!r}, {ys!r}),  # {e}" for e, (xs, ys) in enumerate(row))

    error_lines = "\n".join(f"    ({name!r}, {fitted:.1f}, {zero:.1f}, {count}),"
                            for name, fitted, zero, count in rows)
    TARGET.write_text(f'''"""The engine's values mapped to final disc margins: constants written by bench/fit_calibration.py.

Fitted on {games} seeded self-play games (random first {RANDOM_PLIES} moves, then the engine at
depth {PLAY_DEPTH}, then perfect play from {SOLVE_FROM} empty squares on, solved exactly), each
position searched at depths {", ".join(map(str, SEARCH_DEPTHS))}; the errors are those of
{FOLDS}-fold cross-validation over whole games.  Do not edit by hand: run the script."""

FITTED_DEPTHS = {SEARCH_DEPTHS!r}

# KNOTS[parity][E] for a search of a position with E empty squares to a depth of
# that parity (0 even, 1 odd): values from the side to move, ascending, and the
# final margins from that side that they map to, non-decreasing.  Between two
# knots the margin is interpolated linearly; beyond the ends it stays level.
KNOTS = (
    (
{table(knots[0])}
    ),
    (
{table(knots[1])}
    ),
)

# (phase, mean absolute error of the estimate in discs, of always saying 0, samples).
ERRORS = (
{error_lines}
)
''')


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=GAMES)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--data", type=Path, default=None)
    args = parser.parse_args()
    if args.data is not None and args.data.exists():
        per_game = [[tuple(s) for s in game] for game in json.loads(args.data.read_text())]
    else:
        per_game = collect(args.games, args.jobs)
        if args.data is not None:
            args.data.write_text(json.dumps(per_game))
    games = len(per_game)
    # Error figures by cross-validation over whole games (a game's positions share its result,
    # so they never sit on both sides); the shipped fit uses every game.
    folds = [[s for g, game in enumerate(per_game) if g % FOLDS != f for s in game] for f in range(FOLDS)]
    held = [[s for g, game in enumerate(per_game) if g % FOLDS == f for s in game] for f in range(FOLDS)]
    rows = pooled_errors([(fit(train), test) for train, test in zip(folds, held)])
    knots = fit([s for game in per_game for s in game])
    for name, fitted, zero, count in rows:
        print(f"{name:32} mean absolute error {fitted:5.2f} discs (saying 0: {zero:5.2f}), {count} samples")
    write_module(knots, rows, games)
    print(f"written {TARGET.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
