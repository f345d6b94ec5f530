"""Game collections as `tavrin learn` reads them (tavrin.learn_tasks): one record at a time, games kept compact, the
positions of a compact game those of its replay, unreadable records skipped and named."""

import io
import random

import pytest

from tavrin import ggf, learn_tasks
from tavrin.game import Game
from tavrin.ggf import GameRecord, format_game
from tavrin.notation import parse_moves, parse_position
from tavrin.wthor import HEADER, RECORD_SIZE, write_wtb

# Black to move, six empty squares; along its moves each side passes once.
ENDGAME = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"


def random_game(seed: int) -> Game:
    """From the start or from ENDGAME, to the end or cut short, passes played where they fall."""
    rng = random.Random(seed)
    game = Game(*parse_position(ENDGAME)) if seed % 3 == 0 else Game()
    stop = rng.choice([4, 30, 99])
    while not game.over() and len(game.plies) < stop:
        game.play(rng.choice(game.legal_moves()) if game.legal_moves() else None)
    return game


def replayed_positions(game: Game, first: int, last: int) -> list[bytes]:
    """The positions before moves first..last (numbered by discs on the board, less 3) whose side
    to move can move, as 64 cells and the mover, by a replay through Game."""
    replay = Game(game.start_board, game.start_player)
    out = []
    for ply in [*game.plies, None]:
        number = sum(cell != 0 for row in replay.board for cell in row) - 3
        if first <= number <= last and replay.legal_moves():
            out.append(bytes(cell for row in replay.board for cell in row) + bytes([replay.player]))
        if ply is not None:
            replay.play(ply.move)
    return out


def fixed_game(start: str | None, moves: str) -> Game:
    return Game.from_moves(parse_moves(moves), *(parse_position(start) if start else (None,)))


# Games whose last position has no move for its mover: a wipeout with 51 squares empty, and
# an endgame stopped where black must pass.
FIXED = [fixed_game(None, "e6 f4 e3 f6 g5 d6 e7 f5 c5"), fixed_game(ENDGAME, "h1 a7 a2")]


@pytest.mark.parametrize("seed", range(-len(FIXED), 60))
def test_a_compact_game_gives_the_positions_of_its_replay(seed):
    game = FIXED[seed] if seed < 0 else random_game(seed)
    compact = learn_tasks.compact_game(GameRecord(game))
    assert len(compact) == 65 + len(game.plies)
    for first, last in [(1, 60), (5, 20), (30, 60), (58, 60)]:
        assert learn_tasks.compact_positions(compact, first, last) == replayed_positions(game, first, last)


def test_a_ggf_collection_is_read_compact_with_the_unreadable_records_named(tmp_path):
    games = [random_game(seed) for seed in (1, 2, 3, 4)]
    lines = [format_game(g) for g in games]
    lines.insert(1, "(;GM[Othello]B[a1];)")
    lines.insert(3, "(;GM[Othello]CO[" + "x" * (1 << 20) + "];)")
    path = tmp_path / "games.ggf"
    path.write_text("\n".join(lines) + "\n")
    err = io.StringIO()
    compact, skipped = learn_tasks.read_collection(path, err)
    assert compact == [learn_tasks.compact_game(GameRecord(g)) for g in games] and skipped == 2
    assert err.getvalue().splitlines() == [
        f"tavrin learn: {path}: skipped game 2: move 1: a1 is not a legal move for black",
        f"tavrin learn: {path}: skipped game 4: the record holds more than 1,048,576 characters; "
        "longer ones are not read",
    ]


def test_a_wthor_collection_is_read_record_by_record(tmp_path):
    games = [random_game(seed) for seed in (1, 2, 4)]
    data = bytearray(write_wtb([GameRecord(g) for g in games], year=2001))
    data[HEADER.size + RECORD_SIZE + 8] = 99  # the second game's first move
    path = tmp_path / "games.wtb"
    path.write_bytes(data)
    err = io.StringIO()
    compact, skipped = learn_tasks.read_collection(path, err)
    # The replay of a record puts its passes back: the games as the rules played them.
    assert compact == [learn_tasks.compact_game(GameRecord(g)) for g in (games[0], games[2])] and skipped == 1
    assert err.getvalue() == (
        f"tavrin learn: {path}: skipped game 2: move 1: byte 99 is not a square (10*row + col, each 1 to 8)\n"
    )


class CountedReads:
    """An open text file whose reads are counted by their sizes."""

    def __init__(self, stream, sizes):
        self.stream, self.sizes = stream, sizes

    def read(self, size=-1):
        self.sizes.append(size)
        return self.stream.read(size)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stream.close()


def test_the_collection_is_read_a_block_at_a_time(tmp_path, monkeypatch):
    """What read_collection asks of the file at once is a block, however large the file."""
    path = tmp_path / "games.ggf"
    path.write_text("".join(format_game(random_game(seed)) + "\n" for seed in range(1, 300)) * 4)
    assert path.stat().st_size > 3 * ggf._BLOCK
    sizes = []
    monkeypatch.setattr(
        learn_tasks, "open", lambda *args, **kwargs: CountedReads(open(*args, **kwargs), sizes), raising=False
    )
    compact, _ = learn_tasks.read_collection(path, io.StringIO())
    assert len(compact) == 4 * 299 and len(sizes) > 3 and set(sizes) == {ggf._BLOCK}
