import argparse
import io
import random
import re

import pytest

from tavrin import ggf, options
from tavrin.game import Game, IllegalMove
from tavrin.ggf import GGFError, format_game, parse_game, parse_games
from tavrin.notation import parse_moves, parse_position, square_name
from tavrin.rules import BLACK, WHITE

# Black to move; along these moves each side passes once and the game ends 52-12.
ENDGAME = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"
ENDGAME_MOVES = "h1 a7 a2 pa b3 c3 pa a1"


def endgame() -> Game:
    board, player = parse_position(ENDGAME)
    game = Game(board, player)
    for i, move in enumerate(parse_moves(ENDGAME_MOVES)):
        # White's moves as an engine's, with values (black's view) and times.
        engine = game.player == WHITE and move is not None
        game.play(move, 100040.0 - i if engine else None, 0.25 * i if engine else None)
    return game


def test_a_game_with_passes_and_values_round_trips():
    game = endgame()
    text = format_game(game, {"PB": "you", "PW": "tavrin ]\\ depth 5", "DT": "2026.12.16"})
    assert "\n" not in text and "W[PA]" in text and "B[PA]" in text
    assert "RE[+40]" in text and "BO[8 -******--OOOOO*OO" in text
    back = parse_game(text)
    assert back.game.start_board == game.start_board and back.game.start_player == BLACK
    assert back.game.moves() == game.moves() and back.game.board == game.board
    assert back.tags["PW"] == "tavrin ]\\ depth 5" and back.tags["RE"] == "+40"
    for ply, again in zip(game.plies, back.game.plies, strict=True):
        # EVAL goes out in discs from the mover's side and comes back as black's view
        # (a finished game's value as its disc difference).
        expected = None if ply.value is None else ply.value - 100000.0
        assert (again.value, again.seconds) == (expected, ply.seconds)


def test_a_file_of_games_one_per_line_with_unknown_tags_kept():
    opening = Game.from_moves(parse_moves("f5d6c3"))
    text = "\n".join([format_game(opening), "(;GM[Othello]XX[kept]\nB[F5]W[d6//2.5] B[c3];)", format_game(endgame())])
    games = parse_games(text)
    assert [g.game.record() for g in games] == ["f5 d6 c3", "f5 d6 c3", ENDGAME_MOVES]
    assert games[1].tags["XX"] == "kept" and games[1].game.plies[1].seconds == 2.5
    assert games[0].tags["RE"] == "?"


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("(;GM[Othello]B[f5]W[d6]B[c3]W[a1];)", "game 1: move 4: a1 is not a legal move for white"),
        ("(;GM[Othello]B[f5]B[d6];)", "game 1: move 2: B[...] but it is W's turn"),
        ("(;GM[Othello]B[PA];)", "game 1: move 1: black cannot pass: there is a legal move"),
        ("(;GM[Othello]B[f5]W[z9];)", "game 1: W[z9]: 'z9' is not a square or PA"),
        ("(;GM[Othello]B[f5/x];)", "game 1: B[f5/x]: 'x' is not a number"),
        ("(;GM[Othello]B[f5//1e999];)", "game 1: B[f5//1e999]: '1e999' is not a finite number"),
        ("(;GM[Othello]B[f5/nan];)", "game 1: B[f5/nan]: 'nan' is not a finite number"),
        ("(;GM[Othello]CO[" + "x" * (1 << 20) + "];)", "game 1: the record holds more than 1,048,576 characters"),
        ("(;GM[Chess]B[e4];)", "game 1: GM[Chess] is not an Othello game"),
        ("(;GM[Othello]BO[8 ---- *];)", "game 1: BO: a position has 64 cells from a1 to h8; got 4"),
        ("(;GM[Othello]B[f5]", "game 1 has no closing ';)'"),
        ("(;GM[Othello];)\n(;GM[Othello]B[e3];)", "game 2: move 1: e3 is not a legal move for black"),
        ("no record here", "no GGF game found"),
    ],
)
def test_faults_are_named(text, message):
    with pytest.raises(GGFError) as caught:
        parse_games(text)
    assert str(caught.value).startswith(message)


def test_a_record_of_many_tags_is_read_in_one_pass():
    # Some 90,000 tags: a reader that rescans the rest of the record per tag takes minutes.
    tags = "".join(f"X{chr(65 + i % 26)}[{i}]" for i in range(90_000))
    record = parse_game(f"(;GM[Othello]{tags}B[f5];)")
    assert record.game.record() == "f5" and record.tags["XH"] == "7"


# Values with every character a reader of records must not take for structure.
HOSTILE = [
    ";)",
    "(;",
    ";)(;",
    "(;)",
    "=== ;)(;",
    "]",
    "[",
    "\\",
    "\\]",
    ";\\)",
    "x\\",
    "a]b[c;)d(;e",
    "(;GM[Othello]B[f5];)",
    "\\;)",
    ";;))((;;",
    "new\nline ;)",
]


@pytest.mark.parametrize("value", HOSTILE)
def test_hostile_values_come_back_as_written(value):
    game = Game.from_moves(parse_moves("f5d6"))
    text = format_game(game, {"PB": value, "CO": value})
    # Neither pair is left in the text but the record's own, so readers that split records at
    # them without regard to values read it too; the game after it is read as the second.
    assert (text.count("(;"), text.count(";)")) == (1, 1)
    first, second = parse_games(text + "\n" + format_game(Game.from_moves(parse_moves("c4"))) + "\n")
    assert (first.tags["PB"], first.tags["CO"], first.game.record()) == (value, value, "f5 d6")
    assert second.game.record() == "c4"


def test_records_with_pairs_in_values_written_unescaped_are_read():
    # As `tavrin match` wrote an engine's answer into the comment before the pairs were escaped.
    text = "(;GM[Othello]CO[black forfeits, === ;)(;: not a square]B[f5];)\n(;GM[Othello]B[d3];)\n"
    games = parse_games(text)
    assert games[0].tags["CO"] == "black forfeits, === ;)(;: not a square"
    assert [g.game.record() for g in games] == ["f5", "d3"]


def reference_records(text, cap):
    """The records of a text by a plain walk over its characters: each record's text, "long"
    for one over `cap` characters, and "open" at the end for a record that does not close."""
    out, pos = [], 0
    while (start := text.find("(;", pos)) != -1:
        i, inside = start + 2, False
        while i < len(text) and (inside or not text.startswith(";)", i)):
            if inside and text[i] == "\\":
                i += 2
                continue
            inside = (text[i] == "[") if not inside else text[i] != "]"
            i += 1
        if i >= len(text):
            return out + (["long"] if len(text) - start > cap else []) + ["open"]
        out.append(text[start : i + 2] if i + 2 - start <= cap else "long")
        pos = i + 2
    return out


def streamed_records(text):
    out = []
    try:
        for item in ggf.read_records(io.StringIO(text)):
            out.append("long" if isinstance(item, GGFError) else item)
    except GGFError as err:
        assert "has no closing" in str(err)
        out.append("open")
    return out


def test_records_are_found_across_blocks_as_a_plain_walk_finds_them(monkeypatch):
    # Tiny blocks and a tiny cap put a block's end at every place in a record: inside a
    # value, after a backslash or a ';', in a record too long to hold and skipped.
    monkeypatch.setattr(ggf, "_BLOCK", 3)
    monkeypatch.setattr(ggf, "MAX_RECORD_CHARS", 24)
    rng = random.Random(5)
    pieces = ["(;", ";)", "(", ")", ";", "[", "]", "\\", "\\]", "CO[", "x", "\n"]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(60)))
        assert streamed_records(text) == reference_records(text, 24), text


class CountingReader(io.StringIO):
    """A text stream that counts the characters read from it."""

    read_chars = 0

    def read(self, size=-1):
        block = super().read(size)
        self.read_chars += len(block)
        return block


def test_a_game_is_found_without_reading_the_games_after_it():
    games = [format_game(Game.from_moves(parse_moves(moves))) for moves in ("f5", "f5d6", "f5d6c3")]
    # After the three games: an illegal one, a record too long to read, and one that never ends.
    rest = "(;GM[Othello]B[a1];)\n(;GM[Othello]CO[" + "x" * (2 << 20) + "];)\n(;GM[Othello]B[f5]" + "x" * (8 << 20)
    stream = CountingReader("\n".join(games) + "\n" + rest)
    record, count = ggf.find_game(stream, 2)
    assert (record.game.record(), count) == ("f5 d6", 2)
    assert stream.read_chars < 1 << 17
    # Later games keep their numbers past the one skipped for its length.
    text = "\n".join(games) + "\n" + rest[: rest.rindex("(;")] + games[0]
    for number, says in [
        (4, "game 4: move 1: a1 is not a legal move for black"),
        (5, "game 5: the record holds more than 1,048,576 characters"),
    ]:
        with pytest.raises(GGFError, match="^" + re.escape(says)):
            ggf.find_game(io.StringIO(text), number)
    assert ggf.find_game(io.StringIO(text), 6)[0].game.record() == "f5"
    assert ggf.find_game(io.StringIO(text), None)[1] == 6
    assert ggf.find_game(io.StringIO(text), 7) == (None, 6)


def test_game_option_takes_the_game_of_a_file_whose_later_part_is_garbage(tmp_path):
    path = tmp_path / "games.ggf"
    path.write_text(format_game(Game.from_moves(parse_moves("f5d6c3"))) + "\n(;GM[Othello]B[a1];)\n(;B[")
    parser = argparse.ArgumentParser()
    options.add_start(parser)
    begun = options.start(parser.parse_args(["--game", str(path), "--game-number", "1"]))
    assert begun.given and begun.game.record() == "f5 d6 c3"
    for number, says in [
        ("2", "game 2: move 1: a1 is not a legal move"),
        ("3", "game 3 has no closing ';)'"),
        (None, "game 3 has no closing ';)'"),
    ]:
        argv = ["--game", str(path)] + (["--game-number", number] if number else [])
        with pytest.raises(options.OptionError, match="^" + re.escape(f"{path}: {says}")):
            options.start(parser.parse_args(argv))


@pytest.mark.parametrize("seed", range(40))
def test_records_replay_as_the_game_plays_them(seed):
    """Every move of a record checked by a flip scan: the same plies as Game.play makes, and
    the same fault where one move of the record is replaced by any other square or a pass."""
    rng = random.Random(seed)
    board, player = parse_position(ENDGAME) if seed % 4 == 0 else (None, BLACK)
    game = Game(board, player)
    while not game.over():
        game.play(rng.choice(game.legal_moves()) if game.legal_moves() else None)
    moves = game.moves()
    index = rng.randrange(len(moves))
    moves[index] = rng.choice([None, *((c, r) for c in range(8) for r in range(8))])
    reference = Game(game.start_board, game.start_player)
    try:
        for move in moves:
            reference.play(move)
        fault = None
    except IllegalMove as err:
        fault = str(err)
    # The record of the changed moves, written by hand: tags B and W alternate as the moves do.
    items = "".join(
        f"{'BW'[(i + (game.start_player == WHITE)) % 2]}[{'PA' if m is None else square_name(m)}]"
        for i, m in enumerate(moves)
    )
    text = f"(;GM[Othello]BO[8 {format_game(game).split('BO[8 ')[1].split(']')[0]}]{items};)"
    if fault is not None:
        with pytest.raises(GGFError, match="^" + re.escape(fault) + "$"):
            parse_game(text)
        return
    replayed = parse_game(text).game
    assert replayed.plies == reference.plies
    assert (replayed.board, replayed.player) == (reference.board, reference.player)
