import pytest

from tavrin.game import Game
from tavrin.ggf import GGFError, format_game, parse_game, parse_games
from tavrin.notation import parse_moves, parse_position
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
    for ply, again in zip(game.plies, back.game.plies):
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
        ("(;GM[Othello]CO[" + "x" * (1 << 20) + "];)", "game 1: the record holds 1,048,595 characters"),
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
