"""What confirming the engine's best moves costs, and what it catches.

First it plays one self-play game at a fixed depth twice from a fresh table:
choosing among the engine's listed moves as they stand, and choosing among
the confirmed ones (tavrin.engine.decide); it prints both games' total time,
the time the confirmation searches took, and how many listed moves were not
confirmed.  Then it searches random positions with 14 to 16 empty squares to
the end and prints how many moves the engine listed as best, how many of
them truly are, and how many discs the worst listed move loses.

Run by hand: `.venv/bin/python bench/confirm_cost.py [--depth 6] [--positions 19]`.
Figures only; nothing is asserted."""

import argparse
import math
import random
import statistics
import tempfile
import time
from pathlib import Path

import _tavrin
from tavrin import _core
from tavrin.rules import BLACK, Board, Square, copy_board, empties, legal_moves, opponent, play, start_board
from tavrin.values import disc_margin, is_finished


def search(
    board: Board, player: int, depth: int, alpha: float = -math.inf, beta: float = math.inf
) -> tuple[list[Square], float]:
    result = _core.search(board, player, depth, alpha, beta)
    return result.moves, result.val


def confirm_best(board: Board, player: int, depth: int, listed: list[Square], value: float) -> list[Square]:
    """The moves of `listed` that truly reach `value`, as tavrin._core.go confirms them (in C++,
    engine/decision.cpp): the child searched within the two doubles around the value."""
    low, high = math.nextafter(value, -math.inf), math.nextafter(value, math.inf)
    legal = legal_moves(board, player)
    return [
        m
        for m in listed
        if m in legal and search(after(board, player, m), opponent(player), depth - 1, low, high)[1] == value
    ]


def after(board: Board, player: int, square: Square) -> Board:
    child = copy_board(board)
    play(child, player, square)
    return child


def discs(value: float) -> int:
    """A value searched to the end as black's disc difference (0.0 is a draw)."""
    return disc_margin(value) if is_finished(value) else 0


def fresh_table(directory: Path) -> None:
    _tavrin.init(str(directory / "no-such-file"))  # fresh keys, empty table


def selfplay(depth: int, seed: int, confirm: bool) -> tuple[float, float, int, int]:
    """Total seconds, seconds in confirmation, listed moves, listed moves not confirmed."""
    rng = random.Random(seed)
    board, player = start_board(), BLACK
    total = confirming = 0.0
    listed_count = dropped = 0
    while True:
        if not legal_moves(board, player):
            if not legal_moves(board, opponent(player)):
                return total, confirming, listed_count, dropped
            player = opponent(player)
            continue
        d = min(depth, empties(board))
        started = time.perf_counter()
        listed, value = search(board, player, d)
        searched = time.perf_counter()
        choices = listed
        if confirm:
            choices = confirm_best(board, player, d, listed, value)
            confirming += time.perf_counter() - searched
            dropped += len(listed) - len(choices)
        listed_count += len(listed)
        total += time.perf_counter() - started
        play(board, player, rng.choice(choices))
        player = opponent(player)


def random_position(rng: random.Random, left: int) -> tuple[Board, int]:
    while True:
        board, player = start_board(), BLACK
        while empties(board) > left:
            moves = legal_moves(board, player)
            if not moves:
                if not legal_moves(board, opponent(player)):
                    break
                player = opponent(player)
                continue
            play(board, player, rng.choice(moves))
            player = opponent(player)
        if empties(board) == left and len(legal_moves(board, player)) >= 2:
            return board, player


def endgame(count: int, seed: int, directory: Path) -> None:
    rng = random.Random(seed)
    rows = []
    for i in range(count):
        board, player = random_position(rng, 14 + i % 3)
        fresh_table(directory)
        depth = empties(board)
        started = time.perf_counter()
        listed, value = search(board, player, depth)
        searched = time.perf_counter()
        confirmed = confirm_best(board, player, depth, listed, value)
        confirming = time.perf_counter() - searched
        # The exact value of every listed move, each searched on its own with a full window.
        losses = []
        for move in listed:
            child = copy_board(board)
            play(child, player, move)
            exact = search(child, opponent(player), depth - 1, -math.inf, math.inf)[1]
            sign = 1 if player == BLACK else -1
            losses.append(sign * (discs(value) - discs(exact)))
        truly = sum(1 for loss in losses if loss == 0)
        rows.append((len(listed), len(confirmed), truly, max(losses), searched - started, confirming))
        print(
            f"  {i + 1:2}. {depth} empty: listed {len(listed)}, confirmed {len(confirmed)}, truly best {truly}, "
            f"worst listed loses {max(losses)} discs; search {searched - started:.2f} s, "
            f"confirmation {confirming:.2f} s",
            flush=True,
        )
    listed_mean = statistics.fmean(r[0] for r in rows)
    print(
        f"Endgame: {count} positions; listed {listed_mean:.1f} moves on average, "
        f"truly best {statistics.fmean(r[2] for r in rows):.1f}; confirmed = truly best in "
        f"{sum(r[1] == r[2] for r in rows)} of {count}; worst listed move loses up to {max(r[3] for r in rows)} discs; "
        f"{sum(r[3] >= 20 for r in rows)} positions list a move losing 20 or more"
    )
    print(f"  search {sum(r[4] for r in rows):.1f} s in all, confirmation {sum(r[5] for r in rows):.1f} s in all")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--positions", type=int, default=19)
    parser.add_argument("--skip-endgame", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        for confirm in (False, True):
            fresh_table(directory)
            total, confirming, listed, dropped = selfplay(args.depth, args.seed, confirm)
            label = "confirmed moves" if confirm else "listed moves   "
            print(
                f"Self-play at depth {args.depth}, choosing among {label}: {total:.2f} s in all"
                + (
                    f", confirmation {confirming:.2f} s ({100 * confirming / total:.1f}%), "
                    f"{dropped} of {listed} listed moves dropped"
                    if confirm
                    else f", {listed} moves listed"
                ),
                flush=True,
            )
        if not args.skip_endgame:
            endgame(args.positions, args.seed, directory)


if __name__ == "__main__":
    main()
