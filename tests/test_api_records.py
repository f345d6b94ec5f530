"""Game records through the public layer: tavrin.read_games and tavrin.write_games on GGF and WTHOR
files written by hand, each game's positions replayed by tavrin.rules."""

import io
import re
import struct

import pytest

import tavrin
from tavrin import rules

START_CELLS = "-" * 27 + "O*------*O" + "-" * 27
# White's answer d6 to f5 carries an evaluation and a time; XX is a tag the reader keeps.
TWO_GAMES = (
    f"(;GM[Othello]PC[club]PB[Ann]PW[Bo]RE[-4:r]XX[kept]TY[8]BO[8 {START_CELLS} *]B[f5]W[d6/-1.50/2.4]B[c3];)\n"
    # White's lone disc e8 is cornered: white passes, black takes f8 and every disc.
    f"(;GM[Othello]PB[Cy]PW[Di]RE[?]BO[8 {'*' * 60}O--- O]W[PA]B[f8];)\n"
)


def replay(start_line: str, moves: list) -> list[str]:
    """The position line before each move and after the last, by tavrin.rules alone."""
    cells, player = _parse(start_line)
    lines = [_line(cells, player)]
    for move in moves:
        if move is None:
            assert rules.must_pass(cells, player)
        else:
            assert move in rules.legal_moves(cells, player)
            rules.play(cells, player, move)
        player = rules.opponent(player)
        lines.append(_line(cells, player))
    return lines


def _parse(line: str):
    cells, side = line.split()
    glyph = {"X": rules.BLACK, "O": rules.WHITE, "-": rules.EMPTY}
    return [[glyph[c] for c in cells[r * 8 : r * 8 + 8]] for r in range(8)], glyph[side]


def _line(cells, player) -> str:
    glyph = {rules.BLACK: "X", rules.WHITE: "O", rules.EMPTY: "-"}
    return "".join(glyph[v] for row in cells for v in row) + " " + glyph[player]


def test_ggf_games_are_read_with_players_result_tags_and_every_position():
    first, second = tavrin.read_games(io.StringIO(TWO_GAMES))
    assert (first.black, first.white, first.result, first.tags["XX"], first.tags["PC"]) == (
        "Ann",
        "Bo",
        -4,
        "kept",
        "club",
    )
    assert first.moves == [(5, 4), (3, 5), (2, 2)]
    start = START_CELLS.replace("*", "X") + " X"
    assert [first.board(ply).position() for ply in range(4)] == replay(start, first.moves)
    assert first.board().move_stack == first.moves and first.board(1).move_stack == [(5, 4)]
    assert (second.black, second.moves, second.result) == ("Cy", [None, (5, 7)], 64)
    assert second.board().outcome() == tavrin.Outcome(tavrin.BLACK, 64)
    with pytest.raises(IndexError):
        first.board(4)


def test_the_reader_is_a_stream_and_names_the_first_bad_game(tmp_path):
    bad = f"(;GM[Othello]BO[8 {START_CELLS} *]B[f5]W[a1];)\n"
    path = tmp_path / "games.ggf"
    path.write_text(TWO_GAMES.splitlines()[0] + "\n" + bad)
    games = tavrin.read_games(path)
    assert next(games).black == "Ann"  # the first game comes before the second is read
    with pytest.raises(ValueError, match=r"game 2: .*a1"):
        next(games)
    with pytest.raises(OSError):
        next(tavrin.read_games(tmp_path / "missing.ggf"))


def wthor_bytes(games: list[tuple[int, int, int, int, list[str]]], year: int = 2001) -> bytes:
    """A WTHOR file by hand: the 16-byte header, then per game tournament, black and white numbers,
    black's discs and theoretical discs, and 60 move bytes 10 * row + col (from 1)."""
    head = bytes([20, 26, 12, 17]) + struct.pack("<IHH", len(games), 0, year) + bytes([8, 0, 0, 0])
    body = b""
    for tournament, black, white, discs, moves in games:
        codes = bytes(10 * int(m[1]) + (ord(m[0]) - ord("a") + 1) for m in moves)
        body += struct.pack("<HHHBB", tournament, black, white, discs, discs) + codes.ljust(60, b"\0")
    return head + body


def test_wthor_games_are_read_and_written_as_the_format_lays_them_out(tmp_path):
    data = wthor_bytes([(7, 12, 34, 30, ["f5", "d6", "c3"]), (1, 2, 3, 40, ["e6"])])
    path = tmp_path / "games.wtb"
    path.write_bytes(data)
    first, second = tavrin.read_games(path)
    assert first.moves == [(5, 4), (3, 5), (2, 2)] and second.moves == [(4, 5)]
    assert (first.black, first.white, first.result, second.result) == ("player 12", "player 34", -4, 16)
    assert first.board().position() == replay("-" * 27 + "OX------XO" + "-" * 27 + " X", first.moves)[-1]
    # Written back, the bytes are the same after the header's date of creation.
    out = tmp_path / "out.wtb"
    assert tavrin.write_games(out, [first, second]) == 2
    assert out.read_bytes()[4:] == data[4:]
    # An open binary file is read as WTHOR.
    with open(path, "rb") as stream:
        assert [g.moves for g in tavrin.read_games(stream)] == [first.moves, second.moves]


@pytest.mark.parametrize(
    ("name", "content", "skipped"),
    [
        (
            "games.ggf",
            lambda: (
                TWO_GAMES.splitlines()[0]
                + f"\n(;GM[Othello]BO[8 {START_CELLS} *]B[f5]W[a1];)\n"
                + TWO_GAMES.splitlines()[0]
                + "\n"
            ),
            r"game 2: .*a1",
        ),
        # The second record plays f5 twice (byte 56 = 10 * 5 + 6).
        (
            "games.wtb",
            lambda: wthor_bytes(
                [(7, 12, 34, 30, ["f5", "d6", "c3"]), (1, 2, 3, 40, ["f5", "f5"]), (7, 12, 34, 30, ["f5", "d6", "c3"])]
            ),
            r"game 2: move 2: .*f5",
        ),
    ],
)
def test_with_on_skip_a_bad_game_is_handed_over_and_the_reading_goes_on(tmp_path, name, content, skipped):
    path = tmp_path / name
    data = content()
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    errors: list[ValueError] = []
    games = list(tavrin.read_games(path, on_skip=errors.append))
    assert [g.moves for g in games] == [games[0].moves] * 2 and len(games[0].moves) >= 1
    assert len(errors) == 1 and isinstance(errors[0], ValueError)
    assert re.match(skipped, str(errors[0])), errors
    # A file that is no game file at all is not skipped over.
    path.write_bytes(b"\x01\x02" if name.endswith(".wtb") else b"no record here")
    with pytest.raises(ValueError):
        list(tavrin.read_games(path, on_skip=errors.append))


def test_a_game_of_a_board_is_written_as_ggf_and_a_failed_write_changes_no_file(tmp_path):
    board = tavrin.Board("X" * 60 + "O--- O")
    board.push(None)
    board.push("f8")
    path = tmp_path / "games.ggf"
    tavrin.write_games(path, [tavrin.Game(board, black="Ann", white="Bo")])
    assert path.read_text() == (
        f"(;GM[Othello]PC[tavrin]DT[]PB[Ann]PW[Bo]RE[+64]TY[8]BO[8 {'*' * 60}O--- O]W[PA]B[f8];)\n"
    )
    # WTHOR takes games from the standard start only: the file is left as it was.
    wtb = tmp_path / "games.wtb"
    wtb.write_bytes(b"before")
    with pytest.raises(ValueError, match="standard position"):
        tavrin.write_games(wtb, tavrin.read_games(path))
    assert wtb.read_bytes() == b"before" and sorted(p.name for p in tmp_path.iterdir()) == ["games.ggf", "games.wtb"]
    with pytest.raises(ValueError, match="format"):
        tavrin.write_games(io.StringIO(), [], format="pgn")  # type: ignore[arg-type]


def test_moves_pushed_with_a_score_and_time_are_recorded_with_them_and_appended_whole(tmp_path):
    from tavrin.estimate import Estimate

    board = tavrin.Board()
    board.push("f5", tavrin.Score(Estimate(raw=3.0, discs=1.5), turn=tavrin.BLACK), 0.25)
    # A score is black's margin; GGF writes it from the mover's side: white expects -2 here.
    board.push("d6", tavrin.Score(Estimate(raw=4.0, discs=2.0), turn=tavrin.WHITE), 0.5)
    board.push("c3")
    board.push("d3")
    board.pop()  # taken back: no part of the record
    moves = "B[f5/1.50/0.250]W[d6/-2.00/0.500]B[c3];)"
    assert tavrin.Game(board).ggf().endswith(moves)
    path = tmp_path / "new" / "games.ggf"
    game = tavrin.Game.played_now(board, "Ann", "Bo")
    assert tavrin.append_games(path, [game]) == 1 and tavrin.append_games(path, [game, game]) == 2
    lines = path.read_text().splitlines()
    assert len(lines) == 3 and all(line == lines[0] and line.endswith(moves) for line in lines)
    assert re.search(r"PC\[tavrin\]DT\[\d{4}\.\d\d\.\d\d_\d\d:\d\d:\d\d\.UTC\]PB\[Ann\]PW\[Bo\]", lines[0])
