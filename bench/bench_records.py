"""Reading game collections: GGF and WTHOR files of K random legal games, read as streams.

Run by `make bench`, or by hand: `.venv/bin/python bench/bench_records.py [K]` (default
10,000). The games are drawn with a fixed seed by the rules of tavrin.rules and written by
the package's writers. For each format it prints games per second for a read of every game
(each parsed and checked against the rules, as `tavrin learn` reads), for finding the last
game (as `analyze --game FILE` does, the games before it left unparsed), the peak memory
of the full read as tracemalloc counts it, and a signature of the file."""

import hashlib
import random
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Callable
from pathlib import Path

from tavrin import ggf, wthor
from tavrin.game import Game, Ply
from tavrin.ggf import GameRecord, format_game
from tavrin.rules import BLACK, EMPTY, SIZE, flips, opponent, play
from tavrin.wthor import write_wtb

SEED = 20261217


def random_game(rng: random.Random) -> Game:
    """A game of uniformly drawn legal moves to its end: the first square of a shuffled list of
    the empty ones that turns a disc is a uniform draw among the legal moves."""
    game = Game()
    board, player = game.board, BLACK
    passed = False
    while True:
        empty = [(c, r) for r in range(SIZE) for c in range(SIZE) if board[r][c] == EMPTY]
        rng.shuffle(empty)
        square = next((s for s in empty if flips(board, player, s)), None)
        if square is None:
            if passed or not empty:
                break
            passed = True
            game.plies.append(Ply(player, None))
        else:
            passed = False
            game.plies.append(Ply(player, square, play(board, player, square)))
        player = opponent(player)
    # A pass the game ended on is not a ply of it.
    if game.plies and game.plies[-1].move is None:
        game.plies.pop()
        player = opponent(player)
    game.player = player
    return game


def timed(read: Callable[[], int]) -> tuple[float, int]:
    start = time.perf_counter()
    count = read()
    return time.perf_counter() - start, count


def peak_kb(read: Callable[[], int]) -> int:
    tracemalloc.start()
    try:
        read()
        return tracemalloc.get_traced_memory()[1] // 1024
    finally:
        tracemalloc.stop()


def report(name: str, path: Path, count: int, read_all: Callable[[], int], find_last: Callable[[], int]) -> None:
    data = path.read_bytes()
    print(f"{name}: {count:,} games, {len(data):,} bytes, sha256 {hashlib.sha256(data).hexdigest()[:16]}")
    seconds, read = timed(read_all)
    assert read == count
    print(
        f"  every game parsed: {seconds:7.2f} s  {count / seconds:9,.0f} games/s  peak memory {peak_kb(read_all):,} KB"
    )
    seconds, last = timed(find_last)
    assert last == count
    print(f"  the last game:     {seconds:7.2f} s  {count / seconds:9,.0f} games/s passed over")


def main(count: int) -> None:
    rng = random.Random(SEED)
    start = time.perf_counter()
    records = [
        GameRecord(
            random_game(rng),
            {"PC": f"WTHOR tournament {i % 50}", "PB": f"player {i % 400}", "PW": f"player {(i + 1) % 400}"},
        )
        for i in range(count)
    ]
    plies = sum(len(r.game.plies) for r in records)
    print(
        f"{count:,} random games of {plies / count:.1f} plies on average, drawn in {time.perf_counter() - start:.1f} s"
    )

    with tempfile.TemporaryDirectory() as directory:
        text_path, wtb_path = Path(directory) / "games.ggf", Path(directory) / "games.wtb"
        with open(text_path, "w", encoding="utf-8") as out:
            for record in records:
                out.write(format_game(record.game, record.tags) + "\n")
        wtb_path.write_bytes(write_wtb(records, year=2026))
        del records

        def ggf_all() -> int:
            with open(text_path, encoding="utf-8") as text:
                return sum(1 for _ in ggf.read_games(text))

        def ggf_last() -> int:
            with open(text_path, encoding="utf-8") as text:
                return ggf.find_game(text, None)[1]

        def wtb_all() -> int:
            with open(wtb_path, "rb") as data:
                header = wthor.read_header(data)
                return sum(1 for game in wthor.read_games(data, header) if not isinstance(game, wthor.WthorError))

        def wtb_last() -> int:
            with open(wtb_path, "rb") as data:
                return wthor.find_game(data, None)[1]

        report("GGF", text_path, count, ggf_all, ggf_last)
        report("WTHOR", wtb_path, count, wtb_all, wtb_last)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000)
