"""Reading a WTHOR file and converting it to GGF, on a synthetic file the size of a year of the collection.

Run by hand: `.venv/bin/python bench/bench_wthor.py [GAMES]`. Prints games per
second for read_wtb and for the whole `tavrin convert`, and a signature of the
GGF text so a change in what is written shows at once."""

import hashlib
import random
import sys
import tempfile
import time
from pathlib import Path

from tavrin.cli import main
from tavrin.game import Game
from tavrin.ggf import GameRecord
from tavrin.wthor import read_wtb, write_wtb

DISTINCT = 200


def random_game(rng: random.Random) -> Game:
    game = Game()
    # Some games stop early, as resigned ones do.
    stop = rng.choice((20, 40, 99, 99, 99))
    while not game.over() and len(game.plies) < stop:
        if not game.auto_pass():
            game.play(rng.choice(game.legal_moves()))
    return game


def main_bench(count: int) -> None:
    rng = random.Random(2024)
    distinct = [
        GameRecord(random_game(rng), {"PC": f"WTHOR tournament {i % 50}", "PB": f"player {i}", "PW": f"player {i + 1}"})
        for i in range(DISTINCT)
    ]
    data = write_wtb([distinct[i % DISTINCT] for i in range(count)], year=2024)
    plies = sum(len(distinct[i % DISTINCT].game.plies) for i in range(count))
    print(f"file: {count:,} games, {plies:,} plies, {len(data):,} bytes")

    start = time.perf_counter()
    wthor = read_wtb(data)
    read = time.perf_counter() - start
    assert len(wthor.games) == count and not wthor.skipped
    print(f"read_wtb:       {read:6.2f} s  {count / read:8,.0f} games/s  {plies / read:9,.0f} plies/s")

    with tempfile.TemporaryDirectory() as directory:
        source, target = Path(directory) / "in.wtb", Path(directory) / "out.ggf"
        source.write_bytes(data)
        start = time.perf_counter()
        code = main(["convert", str(source), str(target)])
        convert = time.perf_counter() - start
        text = target.read_bytes()
    assert code == 0
    print(
        f"tavrin convert: {convert:6.2f} s  {count / convert:8,.0f} games/s  "
        f"{len(text):,} bytes of GGF, sha256 {hashlib.sha256(text).hexdigest()[:16]}"
    )


if __name__ == "__main__":
    main_bench(int(sys.argv[1]) if len(sys.argv) > 1 else 6000)
