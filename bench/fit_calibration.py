"""Fits the engine's values to final disc margins, depth by depth, and writes tavrin/calibration.py.

    .venv/bin/python bench/fit_calibration.py [--games N] [--jobs J] [--data FILE] [--deepest K]
        [--deep-games N] [--deep-data FILE] [--keep-fit]

Data: seeded self-play games.  Each opens with RANDOM_PLIES random moves (so
that the games differ), goes on with the engine's best move at PLAY_DEPTH,
and from SOLVE_FROM empty squares on is played perfectly by the exact solver,
so every game ends with the result its last midgame position is worth.

Every other position of a game (alternately the even and the odd ones, game
by game) is a sampled position.  There, as an analysis does, two of its moves
are valued on a table of their own, emptied first: the move the game played
and one other legal move drawn at random, each by a search of the position
after it at every depth from 0 to `--deepest` (DEEPEST).  The game move's
searches give the margin samples: the position after it is the game's next
one, whose final margin is known.  The pair gives the difference samples:
what one move loses against the other, at each depth, set against the same
difference from the exact solver (the position has at most EXACT_FROM
empties) or from the deepest search; see DIFFERENCES below.

Fit, per search depth: for each number of empty squares, the samples of that
number and of WINDOW numbers either side (more in the opening), seen from the side to move, are
ordered by value and cut into KNOTS equal slices; each slice gives a knot,
its median value and mean margin (values run into the hundreds where margins
stop at 64, so a straight line would not do), and the knots' margins are made
non-decreasing.  From more than OPENING_FROM empties, where the values say next to
nothing of the result (the errors printed are close to those of saying 0), the fit is a
straight line instead, by least squares: slices there would follow the noise, and a
position's reading would jump from one depth to the next.  A fit per depth is what removes the swing between depths:
the evaluation favours the side that made the last move of the searched lines,
and its values grow with depth.  Depths beyond the deepest fitted one take the
fit of the deepest of the same parity.

The error figures come from cross-validation over whole games.

`--data FILE` keeps the samples in FILE (JSON) and reads them from there
when it exists, so that a change to the fit does not replay the games."""

import argparse
import json
import math
import multiprocessing
import random
import statistics
import sys
import textwrap
import time
from pathlib import Path

from tavrin import _core
from tavrin.estimate import interpolate  # the same function the game program reads the fit with
from tavrin.rules import (
    BLACK,
    copy_board,
    empties,
    final_margin,
    game_over,
    legal_moves,
    must_pass,
    opponent,
    play,
    start_board,
)
from tavrin.values import disc_margin, is_finished

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "tavrin" / "calibration.py"

GAMES = 200
RANDOM_PLIES = 8
PLAY_DEPTH = 4
SOLVE_FROM = 18
# The deepest search of a position after a move: move values at depth DEEPEST + 1.
DEEPEST = 11
# Analysis depths from DEEPEST + 2 to DEEP_DEEPEST + 1 are fitted from the deep searches of the
# first DEEP_GAMES games, in every DEEP_EVERY-th position (a search to 15 takes 10 to 30 s in the
# midgame, 30 times one to 11): each depth's values mapped onto those of the depth two plies
# shallower (same parity), whose fit then reads them; see transfer().
DEEP_DEEPEST = 15
DEEP_GAMES = 12
DEEP_EVERY = 4
# A deep depth's map onto the shallower one pools the positions within this many empties, and
# needs this many of them.
TRANSFER_WINDOW = 8
MIN_TRANSFER = 30
# Sampled positions with at most this many empties get exact values of the pair of moves.
EXACT_FROM = 20
WINDOW = 4
# From this many empties on, the window widens by one for every two more.
OPENING_FROM = 44
KNOTS = 7
FOLDS = 5
# The fewest samples a fit of one depth and number of empties is made from.
MIN_POINTS = 20 * KNOTS
# Ranges of empty squares reported as game phases, first to last.
PHASES = ((60, 45, "opening"), (44, 31, "early midgame"), (30, 19, "late midgame"), (18, 0, "endgame"))
# A difference of two moves' values at depth d is checked against one at least this many plies
# deeper (or the exact one); deeper depths than the data can check that way borrow the figure
# of the deepest depth it can check, which overstates their error.
CHECK_PLIES = 4
# The fewest pairs a recorded figure is made from: fewer are a sample of a few numbers of empties.
MIN_PAIRS = 300
# The share of the difference samples whose error the recorded figure covers.
QUANTILE = 0.9


def _searched(analysis: _core.Analysis, board: list[list[int]], player: int, depth: int) -> tuple[float, int, int]:
    """The value of `board` with `player` to move searched to `depth`, as an analysis values
    the position after a move (the opponent searches one ply less when `player` must pass):
    the value, who searched and to what depth."""
    if depth > 0 and must_pass(board, player):
        player, depth = opponent(player), depth - 1
    return analysis.search(board, player, depth, -math.inf, math.inf).val, player, depth


def play_game(
    rng: random.Random, analysis: _core.Analysis
) -> tuple[list[tuple[list[list[int]], int, tuple[int, int]]], int]:
    """The seeded game: every position before a move (board, mover, move) and the final margin.
    The first draws of `rng` are the game's, so a game of one seed is the same game in every
    data set."""
    board, player = start_board(), BLACK
    positions: list[tuple[list[list[int]], int, tuple[int, int]]] = []
    plies = 0
    while not game_over(board):
        if must_pass(board, player):
            player = opponent(player)
            continue
        if empties(board) <= SOLVE_FROM:
            for move in _core.solve(board, player).line:
                if move is not None:
                    positions.append((copy_board(board), player, move))
                    play(board, player, move)
                player = opponent(player)
            break
        if plies < RANDOM_PLIES:
            move = rng.choice(legal_moves(board, player))
        else:
            analysis.clear()
            move = analysis.search(board, player, PLAY_DEPTH, -math.inf, math.inf).moves[0]
        positions.append((copy_board(board), player, move))
        play(board, player, move)
        player = opponent(player)
        plies += 1
    assert game_over(board)
    return positions, final_margin(board)


def game_data(seed: int, deepest: int = DEEPEST) -> dict:
    rng = random.Random(seed)
    analysis = _core.Analysis()
    positions, margin = play_game(rng, analysis)
    sampled = []
    for index, (position, side, move) in enumerate(positions):
        if index % 2 != seed % 2 and index != 0:
            continue
        others = [m for m in legal_moves(position, side) if m != move]
        other = rng.choice(others) if others else None
        record: dict = {
            "empties": empties(position),
            "player": side,
            "move": list(move),
            "other": None if other is None else list(other),
        }
        analysis.clear()
        for key, square in (("played", move), ("alternative", other)):
            if square is None:
                continue
            child = copy_board(position)
            play(child, side, square)
            rows = []
            if game_over(child):
                rows.append([disc_margin_value(child), 0, 0, True])
            else:
                for depth in range(0, min(deepest, empties(child) - 1) + 1):
                    value, searcher, searched = _searched(analysis, child, opponent(side), depth)
                    rows.append([value, searcher, searched, is_finished(value)])
            record[key] = rows
        if other is not None and empties(position) <= EXACT_FROM:
            scores = _core.solve(position, side, False, True).moves
            sign = 1 if side == BLACK else -1
            record["exact"] = [sign * scores[move], sign * scores[other]]
        sampled.append(record)
    return {"seed": seed, "margin": margin, "positions": sampled}


def deep_data(seed: int, deepest: int = DEEP_DEEPEST) -> dict:
    """The deep searches of one seeded game (the game of game_data's seed): in every
    DEEP_EVERY-th position with more than EXACT_FROM empties (the positions an analysis
    searches), the played move's position after it searched at every depth from 0 to
    `deepest` on a table of its own, as game_data searches it."""
    rng = random.Random(seed)
    analysis = _core.Analysis()
    positions, margin = play_game(rng, analysis)
    sampled = []
    for index, (position, side, move) in enumerate(positions):
        if index % DEEP_EVERY != seed % DEEP_EVERY or empties(position) <= EXACT_FROM:
            continue
        child = copy_board(position)
        play(child, side, move)
        if game_over(child):
            continue
        analysis.clear()
        rows = []
        for depth in range(0, min(deepest, empties(child) - 1) + 1):
            value, searcher, searched = _searched(analysis, child, opponent(side), depth)
            rows.append([value, searcher, searched, is_finished(value)])
        sampled.append({"empties": empties(position), "player": side, "move": list(move), "played": rows})
    return {"seed": seed, "margin": margin, "positions": sampled}


def disc_margin_value(board: list[list[int]]) -> float:
    from tavrin.values import finished_value

    return finished_value(final_margin(board))


def collect(games: int, jobs: int, deepest: int, deep: bool = False) -> list[dict]:
    started = time.perf_counter()
    done: list[dict] = []
    with multiprocessing.Pool(jobs) as pool:
        for data in pool.imap_unordered(_one_deep if deep else _one, [(seed, deepest) for seed in range(games)]):
            done.append(data)
            print(
                f"\r{len(done)}/{games} games, {time.perf_counter() - started:.0f} s",
                end="",
                file=sys.stderr,
                flush=True,
            )
    print(file=sys.stderr)
    return sorted(done, key=lambda g: g["seed"])


def _one(job: tuple[int, int]) -> dict:
    return game_data(*job)


def _one_deep(job: tuple[int, int]) -> dict:
    return deep_data(*job)


type Sample = tuple[int, int, int, float, int]  # empties, mover, depth, value, margin (black's view)
type Knots = tuple[tuple[float, ...], tuple[float, ...]]
type Fit = dict[int, list[Knots]]


def margin_samples(game: dict) -> list[Sample]:
    """The values of the moves the game played, as an analysis of each depth gives them:
    (empties and side to move of the position before the move, analysis depth, value, the
    game's final margin).  Where the pair of moves was solved, both moves give samples, each
    with its exact result, so that the fit also spans moves worse than any the games played.
    A move's value is read as its position's: the best move's value at depth d is the
    position's value at depth d."""
    samples = []
    for record in game["positions"]:
        solved = record.get("exact")
        pairs = [("played", solved[0] if solved else game["margin"])]
        if solved:
            pairs.append(("alternative", solved[1]))
        for key, target in pairs:
            for k, (value, _, _, finished) in enumerate(record[key]):
                if not finished:
                    samples.append((record["empties"], record["player"], k + 1, value, target))
    return samples


def view(sample: Sample) -> tuple[int, int, float, float]:
    """empties, depth, value and margin from the view of the side to move."""
    e, mover, depth, value, margin = sample
    sign = 1.0 if mover == BLACK else -1.0
    return e, depth, sign * value, sign * margin


def monotone(ys: list[float], weights: list[float]) -> list[float]:
    """The closest non-decreasing sequence (pool adjacent violators, weighted), so that a better
    value never maps to fewer discs."""
    blocks: list[list[float]] = []  # [mean, weight, count]
    for y, w in zip(ys, weights):
        blocks.append([y, w, 1])
        while len(blocks) > 1 and blocks[-2][0] > blocks[-1][0]:
            (m1, w1, c1), (m2, w2, c2) = blocks.pop(-2), blocks.pop()
            blocks.append([(m1 * w1 + m2 * w2) / (w1 + w2), w1 + w2, c1 + c2])
    return [m for m, _, c in blocks for _ in range(int(c))]


def fit_knots(points: list[tuple[float, float]], knots: int = KNOTS) -> Knots:
    """The median value and mean margin of each of `knots` equal slices of the points ordered
    by value, the margins made non-decreasing.  A value that half a slice of the points share
    (the first moves, equal by symmetry, in every game) is a knot of its own, the mean margin
    of those points: slices would cut the tie at an arbitrary place.  (Margins are even whole
    numbers: their medians would step, and moves of different values would read the same.)"""
    counts: dict[float, int] = {}
    for x, _ in points:
        counts[x] = counts.get(x, 0) + 1
    heavy = {x for x, c in counts.items() if c >= len(points) / (2 * knots)}
    rest = sorted(p for p in points if p[0] not in heavy)
    found: dict[float, list[float]] = {}  # knot value -> [sum of margins, count]
    for k in range(knots if rest else 0):
        chunk = rest[k * len(rest) // knots : (k + 1) * len(rest) // knots]
        if not chunk:
            continue
        x = round(statistics.median(x for x, _ in chunk), 2)
        into = found.setdefault(x, [0.0, 0.0])
        into[0] += sum(y for _, y in chunk)
        into[1] += len(chunk)
    for value in heavy:
        ys = [y for x, y in points if x == value]
        found[round(value, 2)] = [sum(ys), float(len(ys))]
    xs = sorted(found)
    ys = monotone([found[x][0] / found[x][1] for x in xs], [found[x][1] for x in xs])
    return tuple(xs), tuple(round(y, 2) for y in ys)


def fit_line(points: list[tuple[float, float]]) -> Knots:
    """The least-squares line through the points (its slope 0 or more), as two knots at the
    values' 5% and 95% quantiles: the reading is level beyond them."""
    n = len(points)
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    slope = max(0.0, sum((x - mx) * (y - my) for x, y in points) / sxx) if sxx > 0 else 0.0
    ordered = sorted(x for x, _ in points)
    low, high = round(ordered[n // 20], 2), round(ordered[(19 * n) // 20], 2)
    if high <= low:
        return (low,), (round(my, 2),)
    return (low, high), (round(my + slope * (low - mx), 2), round(my + slope * (high - mx), 2))


def window(e: int) -> int:
    """The numbers of empties either side of `e` whose samples its fit pools: WINDOW, wider in
    the opening, where values say next to nothing of the result and few games pass each count."""
    return WINDOW + max(0, e - OPENING_FROM) // 2


def fit(samples: list[Sample]) -> Fit:
    """Knots for each search depth and each number of empty squares, 0 to 60."""
    groups: dict[tuple[int, int], list[tuple[float, float]]] = {}
    for s in samples:
        e, depth, x, y = view(s)
        groups.setdefault((depth, e), []).append((x, y))
    knots: Fit = {}
    for depth in sorted({d for d, _ in groups}):
        row: list[Knots | None] = []
        for e in range(61):
            width = window(e)
            points = [p for k in range(e - width, e + width + 1) for p in groups.get((depth, k), [])]
            if len(points) < MIN_POINTS:
                row.append(None)
            else:
                row.append(fit_knots(points) if e <= OPENING_FROM else fit_line(points))
        # Positions that no game of the data reached (the last squares, the first move) take the nearest fit's.
        fitted = [e for e in range(61) if row[e] is not None]
        if fitted:
            knots[depth] = [row[min(fitted, key=lambda k: abs(k - e))] for e in range(61)]  # type: ignore[misc]
    return knots


def knots_for(knots: Fit, depth: int) -> list[Knots]:
    """The fit of `depth`, or, beyond the deepest fitted, of the deepest of its parity (as the
    game program reads it)."""
    deepest = max(knots)
    if depth > deepest:
        depth = deepest if (deepest - depth) % 2 == 0 else deepest - 1
    return knots[depth]


def estimate(knots: Fit, e: int, mover: int, depth: int, value: float, finished: bool) -> float:
    """The margin (black's view) that a move's value at analysis `depth` stands for, `mover` to
    move in a position of `e` empties, as tavrin.estimate reads it."""
    if finished:
        return float(disc_margin(value))
    sign = 1.0 if mover == BLACK else -1.0
    xs, ys = knots_for(knots, depth)[e]
    return sign * interpolate(xs, ys, sign * value)


def phase(e: int) -> int:
    return next(k for k, (high, low, _) in enumerate(PHASES) if low <= e <= high)


def margin_errors(knots: Fit, samples: list[Sample]) -> dict[int, list[tuple[list[float], list[float]]]]:
    """Absolute errors of the fit and of always saying 0, by depth and phase."""
    rows: dict[int, list[tuple[list[float], list[float]]]] = {}
    for s in samples:
        e, depth, x, y = view(s)
        xs, ys = knots_for(knots, depth)[e]
        fitted, zero = rows.setdefault(depth, [([], []) for _ in PHASES])[phase(e)]
        fitted.append(abs(interpolate(xs, ys, x) - y))
        zero.append(abs(y))
    return rows


def difference_errors(knots: Fit, games: list[dict]) -> dict[int, list[list[float]]]:
    """For each analysis depth d (a search of the position after each move to d - 1) and phase:
    the errors in discs of what the game's move loses or gains against the other one, against
    the exact difference, or else against the deepest search's when that is CHECK_PLIES or
    more deeper."""
    errors: dict[int, list[list[float]]] = {}
    for game in games:
        for record in game["positions"]:
            if record.get("alternative") is None:
                continue
            e, mover = record["empties"], record["player"]
            sign = 1.0 if mover == BLACK else -1.0
            played, other = record["played"], record["alternative"]

            # Called only within this iteration: the loop's values are bound as defaults all the same.
            def loss(
                k: int, played: list = played, other: list = other, sign: float = sign, e: int = e, mover: int = mover
            ) -> float:
                a, b = played[min(k, len(played) - 1)], other[min(k, len(other) - 1)]
                return sign * (
                    estimate(knots, e, mover, k + 1, b[0], b[3]) - estimate(knots, e, mover, k + 1, a[0], a[3])
                )

            deepest = min(len(played), len(other)) - 1
            if "exact" in record:
                truth, reference = sign * (record["exact"][1] - record["exact"][0]), math.inf
            else:
                truth, reference = loss(deepest), deepest + 1
            for k in range(deepest + 1):
                if k + 1 + CHECK_PLIES <= reference and not (
                    played[min(k, len(played) - 1)][3] and other[min(k, len(other) - 1)][3]
                ):
                    errors.setdefault(k + 1, [[] for _ in PHASES])[phase(e)].append(abs(loss(k) - truth))
    return errors


def quantile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


type ErrorRow = tuple[int, int, float, float, int]  # depth, phase, fit's mean error, saying 0's, samples


def error_rows(margins: dict[int, list[tuple[list[float], list[float]]]]) -> list[ErrorRow]:
    return [
        (d, p, round(statistics.fmean(f), 2), round(statistics.fmean(z), 2), len(f))
        for d in sorted(margins)
        for p, (f, z) in enumerate(margins[d])
        if f
    ]


def difference_rows(differences: dict[int, list[list[float]]]) -> tuple[dict, dict]:
    """DIFFERENCE_ERRORS and DIFFERENCE_SAMPLES as the module holds them."""
    figures = {
        d: tuple(round(quantile(v, QUANTILE), 2) if len(v) >= MIN_PAIRS else None for v in rows)
        for d, rows in differences.items()
    }
    return figures, {d: tuple(len(v) for v in rows) for d, rows in differences.items()}


def transfer_map(points: list[tuple[float, float]]) -> tuple[float, float]:
    """(a, b) of the least-squares line a + b x through (deep value, shallower value) points,
    b above 0 (else the identity): a deep value x reads as the shallower search's a + b x."""
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    b = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx > 0 else 0.0
    return (my - b * mx, b) if b > 0 else (0.0, 1.0)


def transfer(knots: Fit, deep_games: list[dict], depths: range) -> Fit:
    """The fits of `depths` (each deeper than any fitted from margins) from the deep searches:
    by least squares over the positions within TRANSFER_WINDOW empties, a value at depth d is
    mapped onto the value of the same position at depth d - 2 (same parity: the lines' last
    move is the same side's), and the knots of d - 2 are carried over through that map.  A
    line is all that the few deep positions can fit, and it keeps the readings of one position
    at the two depths close.  Where no position of the data lies near, the nearest empties'
    map is taken."""
    fitted: Fit = dict(knots)
    for depth in depths:
        source = fitted[depth - 2]
        pairs: dict[int, list[tuple[float, float]]] = {}
        for game in deep_games:
            for record in game["positions"]:
                rows = record["played"]
                if len(rows) < depth or rows[depth - 1][3] or rows[depth - 3][3]:
                    continue
                sign = 1.0 if record["player"] == BLACK else -1.0
                pairs.setdefault(record["empties"], []).append((sign * rows[depth - 1][0], sign * rows[depth - 3][0]))
        maps: dict[int, tuple[float, float]] = {}
        for e in range(61):
            points = [p for k in range(e - TRANSFER_WINDOW, e + TRANSFER_WINDOW + 1) for p in pairs.get(k, [])]
            if len(points) >= MIN_TRANSFER:
                maps[e] = transfer_map(points)
        if not maps:
            raise SystemExit(f"no deep searches to depth {depth - 1} in the data")
        row: list[Knots] = []
        for e in range(61):
            a, b = maps[min(maps, key=lambda k: abs(k - e))]
            xs, ys = source[e]
            moved: list[float] = []
            for x in xs:
                # Whole hundredths, strictly ascending as the source's knots are.
                moved.append(max(round((x - a) / b, 2), round(moved[-1] + 0.01, 2) if moved else -math.inf))
            row.append((tuple(moved), ys))
        fitted[depth] = row
    return fitted


def deep_errors(knots: Fit, deep_games: list[dict], depths: range) -> dict[int, list[tuple[list[float], list[float]]]]:
    """Cross-validated errors of the transferred fits over whole deep games, from the deep
    searches' margin samples: at `depths`, and at the two below (fitted on every game) to
    compare with."""
    rows: dict[int, list[tuple[list[float], list[float]]]] = {}
    for f in range(FOLDS):
        train = [g for g in deep_games if g["seed"] % FOLDS != f]
        held = [g for g in deep_games if g["seed"] % FOLDS == f]
        if not train or not held:
            continue
        fitted = transfer(knots, train, depths)
        samples = [s for s in (sample for g in held for sample in margin_samples(g)) if s[2] >= depths[0] - 2]
        for d, found in margin_errors(fitted, samples).items():
            into = rows.setdefault(d, [([], []) for _ in PHASES])
            for p, (fit_errors, zero) in enumerate(found):
                into[p][0].extend(fit_errors)
                into[p][1].extend(zero)
    return rows


def start_values(knots: Fit) -> dict[int, float]:
    """The start position's value at analysis depths 5 and up, as `tavrin analyze` reads a
    position's (from black's side): a search on an empty table."""
    values = {}
    for depth in range(5, max(knots) + 1):
        raw = _core.Analysis().search(start_board(), BLACK, depth, -math.inf, math.inf).val
        values[depth] = round(estimate(knots, 60, BLACK, depth, raw, is_finished(raw)), 2)
    return values


def write_module(
    knots: Fit,
    errors: list[ErrorRow],
    differences: tuple[dict, dict],
    games: int,
    deepest: int,
    deep: tuple[int, int] | None,
) -> None:
    def table(row: list[Knots]) -> str:
        return "\n".join(f"        ({xs!r}, {ys!r}),  # {e}" for e, (xs, ys) in enumerate(row))

    def cells(row: tuple) -> str:
        return ", ".join("None" if v is None else f"{v:.2f}" if isinstance(v, float) else str(v) for v in row)

    depths = sorted(knots)
    fits = "\n".join(f"    (  # depth {d}\n{table(knots[d])}\n    )," for d in depths)
    margin_lines = "\n".join(f"    ({d}, {p}, {f:.2f}, {z:.2f}, {n})," for d, p, f, z, n in errors)
    figures, samples = differences
    diff_lines = "\n".join(f"    {d}: ({cells(figures[d])})," for d in sorted(figures))
    counts = "\n".join(f"    {d}: ({cells(samples[d])})," for d in sorted(samples))
    phases = ", ".join(f"({high}, {low}, {name!r})" for high, low, name in PHASES)
    about = (
        f"Fitted on {games} seeded self-play games (random first {RANDOM_PLIES} moves, then the engine at depth "
        f"{PLAY_DEPTH}, then perfect play from {SOLVE_FROM} empty squares on, solved exactly), each position after a "
        f"move of every other ply searched at every depth from 0 to {deepest}; the errors are those of {FOLDS}-fold "
        f"cross-validation over whole games."
    )
    if deep:
        about += (
            f"  Depths {deepest + 2} to {deep[1] + 1} are fitted by transfer, from the first {deep[0]} games' "
            f"positions after a move searched to depth {deep[1]} (every {DEEP_EVERY}th position with more than "
            f"{EXACT_FROM} empties): each depth's values mapped onto those of the depth two plies shallower."
        )
    about = textwrap.fill(about + "  Do not edit by hand: run the script.", 96)
    TARGET.write_text(f'''"""The engine's values mapped to final disc margins, depth by depth: constants written by
bench/fit_calibration.py.

{about}"""

# Searches to these depths have a fit of their own; deeper ones take the deepest fit of their
# parity (the evaluation favours the side that made the last move of the searched lines).
FITTED_DEPTHS = {tuple(depths)!r}

# KNOTS[depth - 1][E] for a search to `depth` of a position with E empty squares: values from
# the side to move, ascending, and the final margins from that side that they map to,
# non-decreasing.  Between two knots the margin is interpolated linearly; beyond the ends it
# stays level.
KNOTS = (
{fits}
)

# Game phases by empty squares, (most, fewest, name), first to last.
PHASES = ({phases})

# (depth, phase, mean absolute error of the estimate in discs, of always saying 0, samples).
ERRORS = (
{margin_lines}
)

# DIFFERENCE_ERRORS[d][phase]: the error in discs, at the {QUANTILE:.0%} quantile, of what one move
# loses against another when each is valued at analysis depth d (the position after it
# searched to d - 1), against the exact difference or a search {CHECK_PLIES} or more plies deeper;
# None where the data held fewer than {MIN_PAIRS} such pairs.  Deeper analyses than the data could check borrow
# the deepest figure, which overstates their error.
DIFFERENCE_ERRORS = {{
{diff_lines}
}}

# The pairs of moves behind each figure.
DIFFERENCE_SAMPLES = {{
{counts}
}}
''')


def print_errors(title: str, margins: dict[int, list[tuple[list[float], list[float]]]]) -> None:
    print(title)
    print(f"{'depth':>5}  " + "  ".join(f"{name:>22}" for _, _, name in PHASES))
    for d in sorted(margins):
        cells = [
            f"{statistics.fmean(f):6.2f} ({statistics.fmean(z):5.2f}) n={len(f):<5}" if f else " " * 22
            for f, z in margins[d]
        ]
        print(f"{d:5}  " + "  ".join(f"{c:>22}" for c in cells))


def report(games: list[dict] | None, deepest: int, deep_games: list[dict]) -> None:
    """Cross-validated figures, printed; then the fit of every game written to the module.
    Without `games`, the module's fits of depths up to `deepest` + 1 and their figures are
    kept as they are, and only the deep ones made anew."""
    if games is not None:
        margins: dict[int, list[tuple[list[float], list[float]]]] = {}
        differences: dict[int, list[list[float]]] = {}
        for f in range(FOLDS):
            train = [g for g in games if g["seed"] % FOLDS != f]
            held = [g for g in games if g["seed"] % FOLDS == f]
            knots = fit([s for g in train for s in margin_samples(g)])
            for d, rows in margin_errors(knots, [s for g in held for s in margin_samples(g)]).items():
                into = margins.setdefault(d, [([], []) for _ in PHASES])
                for p, (fitted, zero) in enumerate(rows):
                    into[p][0].extend(fitted)
                    into[p][1].extend(zero)
            for d, rows in difference_errors(knots, held).items():  # type: ignore[assignment]
                into2 = differences.setdefault(d, [[] for _ in PHASES])
                for p, values in enumerate(rows):
                    into2[p].extend(values)  # type: ignore[arg-type]
        print_errors(
            "Cross-validated mean absolute error of the margin estimate, in discs, by search depth "
            "(saying 0 in brackets):",
            margins,
        )
        print(
            f"Cross-validated error of a difference of two moves' values, in discs, {QUANTILE:.0%} quantile "
            f"(mean in brackets), by analysis depth:"
        )
        for d in sorted(differences):
            cells = [
                f"{quantile(v, QUANTILE):6.2f} ({statistics.fmean(v):5.2f}) n={len(v):<5}" if v else " " * 22
                for v in differences[d]
            ]
            print(f"{d:5}  " + "  ".join(f"{c:>22}" for c in cells))
        knots = fit([s for g in games for s in margin_samples(g)])
        errors, diffs, count = error_rows(margins), difference_rows(differences), len(games)
    else:
        from tavrin import calibration

        kept = [d for d in calibration.FITTED_DEPTHS if d <= deepest + 1]
        knots = {d: list(calibration.KNOTS[d - calibration.FITTED_DEPTHS[0]]) for d in kept}
        errors = [row for row in calibration.ERRORS if row[0] in kept]
        diffs = (dict(calibration.DIFFERENCE_ERRORS), dict(calibration.DIFFERENCE_SAMPLES))
        count = int((calibration.__doc__ or "").split("Fitted on ")[1].split()[0])
        print(f"Kept: the module's fits of depths {kept[0]} to {kept[-1]} and their figures ({count} games)")
    deep = None
    if deep_games:
        reach = max(len(p["played"]) for g in deep_games for p in g["positions"])
        depths = range(max(knots) + 1, reach + 1)
        found = deep_errors(knots, deep_games, depths)
        print_errors(
            f"Cross-validated mean absolute error of the estimate over the deep searches ({len(deep_games)} games, "
            f"{FOLDS} folds; depths from {depths[0]} transferred, those below fitted on every game):",
            found,
        )
        knots = transfer(knots, deep_games, depths)
        errors = [row for row in errors if row[0] < depths[0]] + error_rows(
            {d: rows for d, rows in found.items() if d in depths}
        )
        deep = (len(deep_games), reach - 1)
    start = start_values(knots)
    print("The start position's value (discs, black's side) by analysis depth:")
    print("  " + ", ".join(f"{d}: {v:+.2f}" for d, v in start.items()))
    middle = [v for d, v in start.items() if d <= 14]
    print(f"  largest swing between two depths from 5 to 14: {max(middle) - min(middle):.2f} discs")
    write_module(knots, errors, diffs, count, deepest, deep)
    print(f"written {TARGET.relative_to(ROOT)}")


def load_or_collect(path: Path | None, games: int, jobs: int, deepest: int, deep: bool) -> list[dict]:
    if path is not None and path.exists():
        loaded: list[dict] = json.loads(path.read_text())
        return loaded
    data = collect(games, jobs, deepest, deep)
    if path is not None:
        path.write_text(json.dumps(data))
    return data


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=GAMES)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--deepest", type=int, default=DEEPEST)
    parser.add_argument("--data", type=Path, default=None)
    parser.add_argument(
        "--keep-fit",
        action="store_true",
        help="keep the module's fits up to DEEPEST + 1 and their figures; fit only the deep depths",
    )
    parser.add_argument("--deep-games", type=int, default=DEEP_GAMES, help="games searched deep (0: none)")
    parser.add_argument("--deep-data", type=Path, default=None, help="keep the deep searches in FILE (JSON)")
    args = parser.parse_args()
    games = None if args.keep_fit else load_or_collect(args.data, args.games, args.jobs, args.deepest, False)
    deep_games = (
        load_or_collect(args.deep_data, args.deep_games, args.jobs, DEEP_DEEPEST, True) if args.deep_games else []
    )
    deepest = args.deepest if games is None else max(len(p["played"]) for g in games for p in g["positions"]) - 1
    report(games, deepest, deep_games)


if __name__ == "__main__":
    main()
