"""How far the mistakes of `tavrin analyze` hold up against a deeper reference.

    .venv/bin/python bench/bench_analysis.py [--games N] [--depth D] [--plies P] [--jobs J]

Games: GAMES seeded games (seed SEED), so every run sees the same ones: random
first RANDOM_PLIES moves, then the engine at PLAY_DEPTH, except that a move
in SLIP is a random legal one, so the games hold mistakes of every size.

Each game is analysed as `tavrin analyze --game` does with its defaults (or
at `--depth`), then every move is valued again by a reference: the exact
solver with at most EXACT_FROM empties, else a search `--plies` deeper than
the analysis (the position's value against the move's, each read as the
analysis reads values).  Printed: the share of the analysis's mistakes that
the reference confirms (it loses more than the threshold there too), and the
share of the reference's mistakes (moves losing REFERENCE_MISTAKE discs or
more) that the analysis marked; then the same for inaccuracies, the time of
the analysis and of the reference, and the machine's load."""

import argparse
import json
import math
import os
import random
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tavrin import _core
from tavrin import review as review_rules
from tavrin.analysis import Analyst
from tavrin.estimate import exact, lost
from tavrin.game import Game
from tavrin.review import (
    ANALYSIS_DEPTH,
    ANALYSIS_SOLVE_EMPTIES,
    DEFAULT_THRESHOLD,
    INACCURACY,
    MISTAKE,
    RECHECK_PLIES,
    default_jobs,
    review_game,
)
from tavrin.rules import BLACK, empties

GAMES = 6
SEED = 20261217
RANDOM_PLIES = 6
PLAY_DEPTH = 4
SLIP = 0.2
EXACT_FROM = ANALYSIS_SOLVE_EMPTIES
REFERENCE_MISTAKE = 8.0


def make_game(rng: random.Random) -> Game:
    game = Game()
    analysis = _core.Analysis()
    while not game.over():
        if game.must_pass():
            game.play(None)
            continue
        moves = game.legal_moves()
        if len(game.plies) < RANDOM_PLIES or rng.random() < SLIP:
            game.play(rng.choice(moves))
        else:
            analysis.clear()
            game.play(analysis.search(game.board, game.player, PLAY_DEPTH, -math.inf, math.inf).moves[0])
    return game


def reference_loss(board: list[list[int]], player: int, move: tuple[int, int], depth: int) -> float:
    """What the move loses by the reference, from the mover's side."""
    if empties(board) <= EXACT_FROM:
        scores = _core.solve(board, player, False, True).moves
        sign = 1 if player == BLACK else -1
        return lost(exact(sign * max(scores.values())), exact(sign * scores[move]), player)
    analyst = Analyst()
    best = analyst.position_value(board, player, depth)
    return lost(best, analyst.move_value(board, player, move, depth), player)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=GAMES)
    parser.add_argument("--depth", type=int, default=ANALYSIS_DEPTH)
    parser.add_argument("--plies", type=int, default=8)
    parser.add_argument("--jobs", type=int, default=default_jobs())
    parser.add_argument("--threshold", type=float, default=DEFAULT_THRESHOLD)
    parser.add_argument(
        "--recheck",
        type=int,
        default=RECHECK_PLIES,
        help="plies deeper each searched move is valued again with the best other (0 never)",
    )
    parser.add_argument(
        "--save",
        type=Path,
        default=None,
        help="write every move's loss, error, reference loss and exactness to FILE (JSON)",
    )
    parser.add_argument(
        "--error-share",
        type=float,
        default=review_rules.RECHECKED_ERROR_SHARE,
        help="the share of the measured error a pair valued again is judged by",
    )
    parser.add_argument(
        "--deeper",
        type=int,
        default=review_rules.DEEP_RECHECK_PLIES,
        help="plies deeper than the analysis an ambiguous pair is valued again (0 never)",
    )
    parser.add_argument(
        "--band",
        type=float,
        default=review_rules.AMBIGUOUS_SHARE,
        help="the share of the error either side of the threshold within which a pair is ambiguous",
    )
    parser.add_argument(
        "--deep-share",
        type=float,
        default=review_rules.DEEP_ERROR_SHARE,
        help="the share of the error a pair valued again --deeper plies deeper is judged by",
    )
    parser.add_argument(
        "--wld",
        type=int,
        default=review_rules.WLD_EMPTIES,
        help="empties above the exact solves from which a position is solved for win, draw or loss",
    )
    parser.add_argument(
        "--truths",
        type=Path,
        default=None,
        help="the reference's losses in FILE (JSON): read when it exists and matches the games, else "
        "computed and written there, so that levers of the analysis compare on one reference",
    )
    args = parser.parse_args()
    review_rules.RECHECKED_ERROR_SHARE = args.error_share
    review_rules.AMBIGUOUS_SHARE = args.band
    review_rules.DEEP_ERROR_SHARE = args.deep_share
    review_rules.WLD_EMPTIES = args.wld
    rng = random.Random(SEED)
    games = [make_game(rng) for _ in range(args.games)]
    reviews = []
    started = time.perf_counter()
    for game in games:
        reviews.append(
            review_game(
                game,
                args.threshold,
                args.depth,
                ANALYSIS_SOLVE_EMPTIES,
                args.jobs,
                recheck_plies=args.recheck,
                deep_recheck_plies=args.deeper,
            )
        )
    analysed = time.perf_counter() - started
    plies = sum(len(r) for r in reviews)
    started = time.perf_counter()
    jobs = []
    for game, game_reviews in zip(games, reviews):
        positions = game.positions()
        for review in game_reviews:
            board, player = positions[review.number - 1]
            jobs.append((board, player, review.move))
    key = [args.games, args.depth + args.plies, [[b, p, list(m)] for b, p, m in jobs]]
    known = json.loads(args.truths.read_text()) if args.truths is not None and args.truths.exists() else None
    if known is not None and known[0] == key:
        truths = known[1]
    else:
        with ThreadPoolExecutor(args.jobs) as pool:
            truths = list(pool.map(lambda job: reference_loss(*job, args.depth + args.plies), jobs))  # type: ignore[call-arg]
        if args.truths is not None:
            args.truths.write_text(json.dumps([key, truths]))
    referenced = time.perf_counter() - started
    flat = [r for game_reviews in reviews for r in game_reviews]
    if args.deeper:
        deep = sum(1 for r in flat if not r.exact and r.depth == args.depth + args.deeper)
        print(f"pairs valued {args.deeper} plies deeper: {deep} of {sum(1 for r in flat if not r.exact)}")
    if args.save is not None:
        args.save.write_text(json.dumps([[r.lost, r.margin, t, r.exact, r.depth] for r, t in zip(flat, truths)]))
    load = os.getloadavg()
    print(
        f"{len(games)} games, {plies} moves; analysis at depth {args.depth} (exact from {ANALYSIS_SOLVE_EMPTIES} "
        f"empties, win/draw/loss from {ANALYSIS_SOLVE_EMPTIES + args.wld}), threshold {args.threshold:g}, each move "
        f"again {args.recheck} plies deeper with the best other"
        + (
            f" ({args.deeper} plies, judged by {args.deep_share:g} of the error, when within {args.band:g} of the "
            "error of the threshold)"
            if args.deeper
            else ""
        )
        + f", judged by {args.error_share:g} of the error; reference {args.plies} plies deeper, exact from "
        f"{EXACT_FROM} empties; {args.jobs} jobs"
    )
    print(
        f"analysis {analysed:.1f} s ({analysed / len(games):.1f} s a game), reference {referenced:.0f} s; "
        f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores"
    )
    for part, chosen in (("all moves", lambda r: True), ("searched positions only", lambda r: not r.exact)):
        moves = [(r, t) for r, t in zip(flat, truths) if chosen(r)]
        print(f"{part} ({len(moves)}):")
        for name, plural in ((MISTAKE, "mistakes"), (INACCURACY, "inaccuracies")):
            marked = [(r, t) for r, t in moves if r.verdict == name]
            confirmed = sum(1 for _, t in marked if t > args.threshold)
            print(
                f"  {plural} marked: {len(marked)}, confirmed by the reference (it loses more than "
                f"{args.threshold:g}): {confirmed} ({confirmed / len(marked):.0%})"
                if marked
                else f"  {plural} marked: 0"
            )
        thrown = [(r, t) for r, t in moves if r.throws is not None]
        if thrown:
            kept = [(r, t) for r, t in moves if r.verdict == MISTAKE and r.throws is None]
            held = sum(1 for _, t in kept if t > args.threshold)
            print(
                f"  of the mistakes, {len(thrown)} throw a result away in a win/draw/loss solve (certain, whatever "
                f"the reference's loss); the others: {len(kept)}, confirmed {held}"
                + (f" ({held / len(kept):.0%})" if kept else "")
            )
        big = [(r, t) for r, t in moves if t >= REFERENCE_MISTAKE]
        caught = sum(1 for r, _ in big if r.verdict == MISTAKE)
        flagged = sum(1 for r, _ in big if r.verdict is not None)
        print(
            f"  reference mistakes (losing {REFERENCE_MISTAKE:g} or more): {len(big)}, marked mistakes {caught} "
            f"({caught / len(big):.0%}), marked at all {flagged} ({flagged / len(big):.0%})"
            if big
            else f"  reference mistakes (losing {REFERENCE_MISTAKE:g} or more): 0"
        )
    searched = [(r, t) for r, t in zip(flat, truths) if not r.exact]
    if searched:
        errors = sorted(abs(r.lost - t) for r, t in searched)
        print(
            f"searched moves: {len(searched)}, error of the loss against the reference: median "
            f"{errors[len(errors) // 2]:.1f}, 90% {errors[int(0.9 * len(errors))]:.1f} discs"
        )


if __name__ == "__main__":
    main()
