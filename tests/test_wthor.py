"""WTHOR game files: the byte layout, passes put back, faulty files and records, `tavrin convert`, --game."""

import argparse
import io
import random
import re
import struct
from datetime import date

import pytest

from tavrin import options
from tavrin.cli import main
from tavrin.game import Game
from tavrin.ggf import GameRecord, parse_games
from tavrin.notation import parse_moves, parse_position
from tavrin.rules import BLACK, EMPTY, WHITE, disc_difference, empties
from tavrin.start import Start
from tavrin.wthor import HEADER, RECORD_SIZE, WthorError, final_discs, find_game, parse_wtb, read_wtb, write_wtb

CREATED = date(2024, 5, 17)
# Black wipes white out after nine moves, with 51 squares empty: they go to
# the winner, so the record says 64 discs and the result is +64.
WIPEOUT = "e6 f4 e3 f6 g5 d6 e7 f5 c5"


def random_game(seed: int, plies: int = 99) -> Game:
    rng = random.Random(seed)
    game = Game()
    while not game.over() and len(game.plies) < plies:
        if not game.auto_pass():
            game.play(rng.choice(game.legal_moves()))
    return game


def game_with_a_pass() -> Game:
    """The first seeded random game with a pass before its last move."""
    for seed in range(1000):
        game = random_game(seed)
        if any(ply.move is None for ply in game.plies[:-1]):
            return game
    raise AssertionError("no random game with a pass")


def record(game: Game, tournament: int, black: int, white: int, **tags: str) -> GameRecord:
    return GameRecord(
        game, {"PC": f"WTHOR tournament {tournament}", "PB": f"player {black}", "PW": f"player {white}", **tags}
    )


def games() -> list[GameRecord]:
    return [
        record(Game.from_moves(parse_moves("f5 d6 c3 d3 c4")), 12, 123, 45, RE="+8", TH="-2"),
        record(game_with_a_pass(), 0, 65535, 7),
        record(Game.from_moves(parse_moves(WIPEOUT)), 3, 1, 2),
        record(random_game(11), 3, 2, 1, TH="+0"),
    ]


def wtb(records: list[GameRecord] | None = None) -> bytes:
    return write_wtb(games() if records is None else records, year=1998, created=CREATED, depth=22)


def patched(data: bytes, offset: int, value: int) -> bytes:
    return data[:offset] + bytes([value]) + data[offset + 1 :]


def move_offset(game: int, move: int) -> int:
    return HEADER.size + RECORD_SIZE * (game - 1) + 8 + move - 1


def test_the_bytes_follow_the_layout():
    data = wtb(games()[:1])
    assert data[: HEADER.size] == bytes([20, 24, 5, 17]) + struct.pack("<IHH", 1, 0, 1998) + bytes([8, 0, 22, 0])
    # An unfinished game keeps the result of its record: +8 is 36 discs, -2 is 31.
    moves = bytes([56, 64, 33, 34, 43]).ljust(60, b"\0")
    assert data[HEADER.size :] == struct.pack("<3H2B", 12, 123, 45, 36, 31) + moves
    assert len(wtb()) == HEADER.size + 4 * RECORD_SIZE


def test_games_round_trip_with_their_passes_and_results():
    written = games()
    data = wtb(written)
    wthor = read_wtb(data)
    assert (wthor.created, wthor.game_count, wthor.other_count, wthor.year) == ((20, 24, 5, 17), 4, 0, 1998)
    assert (wthor.board_size, wthor.game_type, wthor.depth, wthor.skipped) == (8, 0, 22, [])
    for before, after in zip(written, wthor.games, strict=True):
        assert after.game.plies == before.game.plies and after.game.player == before.game.player
        assert {tag: after.tags[tag] for tag in ("PC", "PB", "PW")} == {
            tag: before.tags[tag] for tag in ("PC", "PB", "PW")
        }
        assert after.tags["DT"] == "1998"
    assert any(p.move is None for p in wthor.games[1].game.plies)
    # A finished game is scored from its board (the theoretical result, when no TH gives it,
    # is the actual one); the random games fill the board.
    full = [f"{disc_difference(written[i].game.board):+d}" for i in (1, 3)]
    assert not any(empties(written[i].game.board) for i in (1, 3))
    results = [(r.tags["RE"], r.tags["TH"]) for r in wthor.games]
    assert results == [("+8", "-2"), (full[0], full[0]), ("+64", "+64"), (full[1], "+0")]
    # What the reader gives, the writer writes back byte for byte.
    assert wtb(wthor.games) == data


@pytest.mark.parametrize(
    ("fault", "message"),
    [
        (lambda d: d[:10], "the file has 10 bytes: a WTHOR header alone is 16"),
        (lambda d: d[:-1], f"{4 * RECORD_SIZE - 1} bytes after the header are not whole 68-byte game records"),
        (lambda d: d + bytes(RECORD_SIZE), "the header counts 4 games but the file holds 5"),
        (lambda d: patched(d, 4, 3), "the header counts 3 games but the file holds 4"),
        (lambda d: patched(d, 12, 10), "board size 10 is not supported: only 8x8 games"),
    ],
)
def test_a_malformed_file_is_refused(fault, message):
    with pytest.raises(WthorError, match="^" + re.escape(message)):
        parse_wtb(fault(wtb()))


def test_board_size_0_is_the_8x8_board():
    assert len(parse_wtb(patched(wtb(), 12, 0)).games) == 4


@pytest.mark.parametrize(
    ("offset", "value", "message"),
    [
        (move_offset(2, 5), 99, "game 2: move 5: byte 99 is not a square (10*row + col, each 1 to 8)"),
        (move_offset(2, 5), 19, "game 2: move 5: byte 19 is not a square (10*row + col, each 1 to 8)"),
        (move_offset(1, 1), 11, "game 1: move 1: neither side can play a1"),
        (move_offset(1, 2), 43, "game 1: move 2: c4 is not a legal move for white, who has other moves"),
        (move_offset(1, 7), 65, "game 1: move 7: byte 65 after the last move (the 0 of move 6)"),
        (move_offset(3, 10), 38, "game 3: move 10: neither side can play h3"),
        (HEADER.size + RECORD_SIZE * 3 + 6, 65, "game 4: black's disc count is 65, more than 64"),
    ],
)
def test_a_bad_record_is_skipped_and_named(offset, value, message):
    wthor = parse_wtb(patched(wtb(), offset, value))
    assert wthor.skipped == [message]
    assert len(wthor.games) == 3 and wthor.game_count == 4


@pytest.mark.parametrize(
    ("game", "message"),
    [
        (
            GameRecord(Game(*parse_position("-" * 27 + "XO------OX" + "-" * 27 + " X"))),
            "game 1: it does not start from the standard position",
        ),
        (record(Game(), 65536, 1, 1), "game 1: PC[WTHOR tournament 65536]: numbers go up to 65535"),
    ],
)
def test_the_writer_refuses_what_the_layout_cannot_hold(game, message):
    with pytest.raises(WthorError, match="^" + re.escape(message)):
        wtb([game])


def convert(capsys, *args):
    code = main(["convert", *map(str, args)])
    out, err = capsys.readouterr()
    return code, out, err


def test_convert_writes_one_ggf_line_a_game_and_names_the_skipped(tmp_path, capsys):
    source, target = tmp_path / "1998.wtb", tmp_path / "1998.ggf"
    written = [games()[i] for i in (0, 1, 3)]
    # A fourth record, between them, with a square played twice.
    data = wtb([*written[:2], record(Game.from_moves(parse_moves("f5 d6")), 1, 1, 1), written[2]])
    source.write_bytes(patched(data, move_offset(3, 2), 56))
    code, out, err = convert(capsys, source, target)
    assert (code, out) == (0, f"{target}: 3 of 4 games from {source}, 1 skipped\n")
    assert err == f"tavrin convert: {source}: skipped game 3: move 2: neither side can play f5\n"
    lines = target.read_text().splitlines()
    assert len(lines) == 3
    for before, after in zip(read_wtb(source).games, parse_games("\n".join(lines)), strict=True):
        assert after.game.moves() == before.game.moves()
        assert {tag: after.tags[tag] for tag in before.tags} == before.tags
    assert sorted(p.name for p in tmp_path.iterdir()) == ["1998.ggf", "1998.wtb"]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"WTHOR", "{source}: the file has 5 bytes: a WTHOR header alone is 16"),
        (None, "{source}: No such file or directory"),
    ],
)
def test_convert_of_a_malformed_file_leaves_the_output_alone(tmp_path, capsys, content, message):
    source, target = tmp_path / "in.wtb", tmp_path / "out.ggf"
    if content is not None:
        source.write_bytes(content)
    target.write_text("kept\n")
    code, out, err = convert(capsys, source, target)
    assert (code, out, err) == (2, "", f"tavrin convert: {message.format(source=source)}\n")
    assert target.read_text() == "kept\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["out.ggf"] + (["in.wtb"] if content else []))


def test_convert_that_cannot_write_leaves_no_file(tmp_path, capsys):
    source = tmp_path / "in.wtb"
    source.write_bytes(wtb())
    target = tmp_path / "out.ggf"
    target.mkdir()
    code, out, err = convert(capsys, source, target)
    assert (code, out) == (2, "") and err.startswith(f"tavrin convert: cannot write {target}: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wtb", "out.ggf"]


def start(*argv: str) -> Start:
    parser = argparse.ArgumentParser()
    options.add_start(parser)
    return options.start(parser.parse_args(argv))


@pytest.mark.parametrize(("number", "index"), [(["--game-number", "2"], 1), ([], 3), (["--game-number", "1"], 0)])
def test_game_option_reads_a_wthor_file(tmp_path, number, index):
    path = tmp_path / "games.WTB"
    path.write_bytes(wtb())
    begun = start("--game", str(path), *number)
    expected = games()[index]
    assert begun.given and begun.game.plies == expected.game.plies and begun.tags["PB"] == expected.tags["PB"]


@pytest.mark.parametrize(
    ("content", "argv", "message"),
    [
        (None, [], "cannot read {path}: No such file or directory"),
        (b"", [], "{path}: the file has 0 bytes"),
        (write_wtb([], year=1998), [], "{path}: the file holds no game"),
        ("wtb", ["--game-number", "5"], "{path} holds 4 games; there is no game 5"),
    ],
)
def test_game_option_refuses_a_wthor_file_without_that_game(tmp_path, content, argv, message):
    path = tmp_path / "games.wtb"
    if content is not None:
        path.write_bytes(wtb() if content == "wtb" else content)
    with pytest.raises(options.OptionError, match="^" + re.escape(message.format(path=path))):
        start("--game", str(path), *argv)


def test_analyze_reviews_the_chosen_game_of_a_wthor_file(tmp_path, capsys):
    path = tmp_path / "games.wtb"
    path.write_bytes(wtb())
    code = main(
        ["analyze", "--depth", "1", "--game", str(path), "--game-number", "1", "--ai-data", str(tmp_path / "ai.bin")]
    )
    out, _ = capsys.readouterr()
    assert code == 0 and out.startswith("5 moves, ") and "Not finished; white to move" in out


class CountingBytes(io.BytesIO):
    """A binary stream that counts the bytes read from it."""

    read_bytes = 0

    def read(self, size=-1):
        block = super().read(size)
        self.read_bytes += len(block)
        return block


def test_a_game_is_read_from_its_place_alone(tmp_path):
    """Game N is record N, whatever the records around it hold, and only its bytes are read."""
    data = bytearray(wtb())
    for game in (1, 3):
        data[move_offset(game, 1) : move_offset(game, 1) + 60] = b"\xff" * 60
    stream = CountingBytes(bytes(data))
    record, count = find_game(stream, 2)
    assert record.game.plies == games()[1].game.plies and count == 4
    assert stream.read_bytes == HEADER.size + RECORD_SIZE
    assert find_game(io.BytesIO(data), None)[0].game.plies == games()[3].game.plies
    assert find_game(io.BytesIO(data), 5) == (None, 4)
    with pytest.raises(WthorError, match="^" + re.escape("game 3: move 1: byte 255 is not a square")):
        find_game(io.BytesIO(data), 3)
    path = tmp_path / "games.wtb"
    path.write_bytes(data)
    assert start("--game", str(path), "--game-number", "4").game.plies == games()[3].game.plies


@pytest.mark.parametrize(
    ("black", "white", "discs"),
    [(10, 10, 32), (12, 10, 54), (10, 12, 10), (33, 31, 33), (0, 0, 32), (1, 0, 64)],
)
def test_the_disc_count_gives_the_empty_squares_to_the_side_ahead_and_halves_them_in_a_draw(black, white, discs):
    """The record's black disc count by the standard count, worked by hand from the counts."""
    cells = [BLACK] * black + [WHITE] * white + [EMPTY] * (64 - black - white)
    board = [cells[8 * r : 8 * r + 8] for r in range(8)]
    assert final_discs(board) == discs
