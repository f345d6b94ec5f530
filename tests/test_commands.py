import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from tavrin.game import Game
from tavrin.ggf import parse_games
from tavrin.notation import parse_moves, parse_position, parse_square
from tavrin.rules import BLACK, legal_moves, score

START_LINE = "-" * 27 + "OX------XO" + "-" * 27 + " X"

# Six empty squares; along the moves scripted for black, white never has more
# than one legal move, so the session does not depend on the engine's choices:
#   h9 malformed, b1 taken, a1 turns nothing, h1 legal; white a7;
#   a2, after which white must pass; b3; white c3; black must pass; white a1, end.
ENDGAME = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"
ENDGAME_INPUT = "h9\nb1\na1\nh1\na2\nb3\n"

# Black to move has no move; white has c1 only.
BLACK_PASSES = "OX" + "-" * 62 + " X"


@pytest.fixture
def tavrin(tmp_path: Path):
    """Run `python -m tavrin ARGS` with HOME and XDG_DATA_HOME inside tmp_path,
    so no test can reach the real AI data even when it forgets --ai-data."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))

    def run(*args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "tavrin", *args],
            input=stdin,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env=env,
            timeout=120,
        )

    run.env = env  # type: ignore[attr-defined]
    return run


def assert_ai_data_file(path):
    data = path.read_bytes()
    assert data[:5] == b"TAVRN" and len(data) > 1062  # a header and the searches' entries


def assert_in_order(out, expected):
    positions = [out.find(line) for line in expected]
    assert -1 not in positions, out
    assert positions == sorted(positions), out


def line_after(out, label):
    [line] = [x for x in out.splitlines() if x.startswith(label)]
    return line[len(label) :]


def test_play_session_to_the_end(tavrin, tmp_path):
    ai_data = tmp_path / "new" / "dir" / "ai.bin"
    # Not solved exactly, so that the engine's searches leave entries in the AI data.
    run = tavrin(
        "play", "--position", ENDGAME, "--ai-data", str(ai_data), "--seed", "1", "--solve", "0", stdin=ENDGAME_INPUT
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    out = run.stdout
    assert_in_order(
        out,
        [
            "'h9' is not a square",
            "b1 is taken. Your moves: h1 a2 b3 c3 a7",
            "a1 turns no disc, so it is not a legal move. Your moves: h1 a2 b3 c3 a7",
            "The engine plays a7: ",
            "The engine has no legal move: white (O) passes.",
            "The engine plays c3: ",
            "You have no legal move: black (X) passes.",
            "The engine plays a1: ",
            "Final score: black 52, white 12: black wins by 40",
            "You win.",
            "Moves: h1 a7 a2 pa b3 c3 pa a1",
            "Final position: ",
        ],
    )
    assert out.count("Your move (X): ") == 6
    # A search that meets the game's end says so: the disc difference it met, not an exact result.
    assert re.search(r"The engine plays a1: black wins by 40 \(search\), depth 1, [\d.]+ s\.", out)
    assert_ai_data_file(ai_data)
    # The default record sits beside the AI data and holds the game from its start position.
    [record] = parse_games((ai_data.parent / "games.ggf").read_text())
    assert record.game.moves() == parse_moves("h1 a7 a2 pa b3 c3 pa a1")
    assert record.tags["RE"] == "+40" and record.tags["PB"] == "you"


def test_a_hint_on_a_time_budget_goes_past_depth_1_within_it(tavrin, tmp_path):
    # A quiet opening position and a second a move: the hint deepens within that second (the
    # run's timeout only guards against a hang).
    run = tavrin("play", "--time", "1", "--seed", "1", "--ai-data", str(tmp_path / "ai.bin"), stdin="hint\nquit\n")
    assert run.returncode == 0, run.stderr
    depth = re.search(r"^Your moves, best first \(depth (\d+), ", run.stdout, re.M)
    assert depth is not None and int(depth[1]) > 1, run.stdout
    assert {m for m in ("d3", "c4", "f5", "e6") if re.search(rf"^  {m} [= ] ", run.stdout, re.M)} == {
        "d3",
        "c4",
        "f5",
        "e6",
    }


def test_scripted_session_hint_undo_redo_and_its_record_loads_back(tavrin, tmp_path):
    ai_data, games = tmp_path / "ai.bin", tmp_path / "games.ggf"
    script = "hint\nf5\nmoves\nundo\nposition\nundo\nredo\nmoves\nposition\nboard\nhelp\nquit\n"
    run = tavrin("play", "--depth", "2", "--seed", "4", "--ai-data", str(ai_data), "--record", str(games), stdin=script)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    # hint: the four opening moves, all equally good, and in whole discs: so early the estimate is rough.
    shown = {re.search(rf"^  {move} = (.+)$", out, re.M)[1] for move in ("d3", "c4", "f5", "e6")}
    assert len(shown) == 1 and re.fullmatch(r"((black|white) \+\d+|even) \(rough\)", shown.pop())
    # `moves` before undo, after redo, and at the end.
    [before, after, end] = re.findall(r"^Moves: (f5 \w\w)$", out, re.M)
    assert before == after == end
    assert "Undone: back to move 1, you to move." in out
    assert "Nothing to undo: you have made no move yet." in out
    assert "Redone: 2 moves on the board." in out
    positions = [line_after(x, "Position: ") for x in out.splitlines() if x.startswith("Position: ")]
    assert positions[0] == START_LINE
    assert "undo      take back" in out and "Game stopped." in out
    final = line_after(out, "Final position: ")
    assert positions[1] == final
    assert Game.from_moves(parse_moves(before)).position_line() == final

    [record] = parse_games(games.read_text())
    assert record.tags["RE"] == "?" and record.game.record() == before
    reload = tavrin(
        "play",
        "--game",
        str(games),
        "--depth",
        "1",
        "--ai-data",
        str(ai_data),
        "--record",
        str(tmp_path / "again.ggf"),
        stdin="position\nquit\n",
    )
    assert reload.returncode == 0, reload.stderr
    assert line_after(reload.stdout, "Position: ") == final
    assert line_after(reload.stdout, "Moves: ") == before


@pytest.mark.parametrize(
    ("color", "stdin", "code", "says"),
    [("white", "quit\n", 0, "Game stopped."), ("o", "", 1, "Input ended before the game was over.")],
)
def test_play_as_white_stopped_early_still_saves(tavrin, tmp_path, color, stdin, code, says):
    ai_data = tmp_path / "ai.bin"
    run = tavrin("play", "--color", color, "--depth", "2", "--ai-data", str(ai_data), stdin=stdin)
    assert run.returncode == code
    assert "Traceback" not in run.stderr
    # The engine opens as black, then the human is asked.
    assert re.search(r"The engine plays (d3|c4|f5|e6): [\w +]+ \(rough\), depth 2, [\d.]+ s\.", run.stdout)
    assert "You play white (O)" in run.stdout
    assert "Your move (O): " in run.stdout and says in run.stdout
    assert re.search(r"^Moves: (d3|c4|f5|e6)$", run.stdout, re.M)
    assert_ai_data_file(ai_data)


def signed(text):
    """Discs from black's side: 'black +8.2' -> 8.2, 'white +3 (rough)' -> -3, 'even' -> 0,
    'exact: white wins by 4' -> -4, 'exact: draw' -> 0, 'black wins by 6 (search)' -> 6."""
    text = text.removesuffix(" (rough)").removesuffix(" (search)").removeprefix("exact: ")
    if text in ("even", "draw"):
        return 0.0
    if m := re.fullmatch(r"(black|white) wins by (\d+)", text):
        return int(m[2]) * (1 if m[1] == "black" else -1)
    side, number = text.split()
    return float(number) * (1 if side == "black" else -1)


def analysis(out):
    return [(m[1], m[2] == "=", signed(m[3])) for m in re.finditer(r"^  ([a-h][1-8]) ([= ]) (.+)$", out, re.M)]


# A middle-game position after f5 d6 c3 d3 c4 f4 f6 f3 e6 e7: black to move.
MIDGAME = Game.from_moves(parse_moves("f5d6c3d3c4f4f6f3e6e7")).position_line()


@pytest.mark.parametrize(
    ("position", "words", "depth"),
    [(START_LINE, START_LINE.split(), "1"), (MIDGAME, [MIDGAME.replace(" ", "\t")], "3")],
)
def test_analyze_values_every_move_best_first_with_the_expected_line(tavrin, tmp_path, position, words, depth):
    run = tavrin("analyze", *words, "--depth", depth, "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 0, run.stderr
    board, player = parse_position(position)
    rows = analysis(run.stdout)
    assert sorted(parse_square(s) for s, _, _ in rows) == sorted(legal_moves(board, player))
    values = [v if player == BLACK else -v for _, _, v in rows]
    assert values == sorted(values, reverse=True)
    # The equally best come first, and show the best value.
    marks = [best for _, best, _ in rows]
    assert marks[0] and marks == sorted(marks, reverse=True)
    assert all(v == values[0] for v, best in zip(values, marks, strict=True) if best)
    line = parse_moves(line_after(run.stdout, "Expected line: "))
    assert line[0] == parse_square(rows[0][0]) and 1 <= len(line) <= int(depth)
    Game.from_moves(line, board, player)  # raises on an illegal move
    assert re.search(r"^Value: ((black|white) \+\d+(\.\d)?|even)( \(rough\))?$", run.stdout, re.M)
    # Asking changes nothing on disk.
    assert not (tmp_path / "ai.bin").exists()


def test_analyze_a_side_that_must_pass_values_the_opponents_moves(tavrin, tmp_path):
    run = tavrin("analyze", BLACK_PASSES, "--depth", "2", "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 0, run.stderr
    assert "Black (X) has no legal move and passes; white moves next." in run.stdout
    assert [s for s, _, _ in analysis(run.stdout)] == ["c1"]


@pytest.mark.parametrize(
    "position",
    ["-" * 63 + " X", START_LINE.replace("O", "W", 1), START_LINE[:-1] + "Z", "-" * 64],
)
def test_analyze_malformed_position(tavrin, tmp_path, position):
    run = tavrin("analyze", position, "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 2
    assert run.stdout == ""
    assert len(run.stderr.splitlines()) == 1 and run.stderr.startswith("tavrin analyze: bad position: ")


def selfplay_games(stdout):
    """Each game's moves, checked against the rules as a finished game."""
    games = []
    for line in stdout.splitlines():
        if line.startswith("Moves: "):
            game = Game.from_moves(parse_moves(line[len("Moves: ") :]))  # raises on an illegal move
            assert game.over(), line
            games.append(game)
    return games


def test_selfplay_prints_and_records_a_legal_complete_game(tavrin, tmp_path):
    ai_data, games = tmp_path / "ai.bin", tmp_path / "self.ggf"
    run = tavrin("selfplay", "--depth", "2", "--seed", "7", "--ai-data", str(ai_data), "--record", str(games))
    assert run.returncode == 0, run.stderr
    [game] = selfplay_games(run.stdout)
    black, white = score(game.board)
    winner = (
        f"black wins by {black - white}"
        if black > white
        else f"white wins by {white - black}"
        if white > black
        else "a draw"
    )
    assert f"Final score: black {black}, white {white}: {winner}\n" in run.stdout
    decisions = len([m for m in game.moves() if m is not None])
    assert re.search(rf"Time per decision: mean [\d.]+ ms, longest [\d.]+ ms over {decisions} decisions", run.stdout)
    [record] = parse_games(games.read_text())
    assert record.game.moves() == game.moves()
    # Each engine move carries its value and time.
    assert all(p.value is not None and p.seconds is not None for p in record.game.plies if p.move is not None)
    assert_ai_data_file(ai_data)


def test_selfplay_seed_fixes_the_games_and_record_holds_them_all(tavrin, tmp_path):
    runs = [
        tavrin(
            "selfplay",
            "--depth",
            "2",
            "--games",
            "2",
            "--seed",
            "3",
            "--ai-data",
            str(tmp_path / f"{i}.bin"),
            "--record",
            str(tmp_path / f"{i}.ggf"),
        )
        for i in range(2)
    ]
    assert all(run.returncode == 0 for run in runs)
    games = [[g.moves() for g in selfplay_games(run.stdout)] for run in runs]
    assert len(games[0]) == 2 and games[0] == games[1]
    assert [r.game.moves() for r in parse_games((tmp_path / "0.ggf").read_text())] == games[0]
    assert re.search(r"Black won \d, white won \d, drawn \d", runs[0].stdout)


def test_selfplay_show_heads_each_game_and_draws_the_final_board_once(tavrin, tmp_path):
    run = tavrin(
        "selfplay", "--depth", "1", "--games", "2", "--show", "--seed", "2", "--ai-data", str(tmp_path / "ai.bin")
    )
    assert run.returncode == 0, run.stderr
    out = run.stdout
    first, second = out.index("Game 1\n"), out.index("Game 2\n")
    assert first < out.index("1. black plays ") < second
    assert out.count("Game 1\n") == out.count("Game 2\n") == 1
    decisions = sum(len([m for m in g.moves() if m is not None]) for g in selfplay_games(out))
    # One board after each decision: the header line opens and closes it.
    assert out.count("    a b c d e f g h\n") == 2 * decisions


@pytest.mark.parametrize(
    ("signum", "code", "word"),
    [(signal.SIGINT, 130, "Interrupted"), (signal.SIGTERM, 143, "Terminated")],
    ids=["INT", "TERM"],
)
def test_selfplay_stopped_by_a_signal_tells_the_finished_games_and_saves(tavrin, tmp_path, signum, code, word):
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tavrin",
            "selfplay",
            "--depth",
            "2",
            "--games",
            "100000",
            "--seed",
            "1",
            "--ai-data",
            str(tmp_path / "ai.bin"),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env=tavrin.env,
    )
    assert process.stdout is not None
    out = ""
    for line in process.stdout:
        out += line
        if line.startswith("Time per decision"):
            break
    process.send_signal(signum)
    rest, err = process.communicate(timeout=60)
    out += rest
    assert process.returncode == code, err
    finished = int(re.search(word + r" after (\d+) finished games? of 100000\.", out)[1])
    assert (tmp_path / "ai.bin").read_bytes()[:5] == b"TAVRN"
    tally = re.search(r"Black won (\d+), white won (\d+), drawn (\d+)", out)
    assert finished >= 1 and tally is not None
    assert sum(int(n) for n in tally.groups()) == finished
    assert "Traceback" not in err


def test_whole_game_analysis_with_plot(tavrin, tmp_path):
    games = tmp_path / "self.ggf"
    assert (
        tavrin(
            "selfplay", "--depth", "2", "--seed", "11", "--ai-data", str(tmp_path / "ai.bin"), "--record", str(games)
        ).returncode
        == 0
    )
    [record] = parse_games(games.read_text())
    plot = tmp_path / "out" / "game.png"
    run = tavrin(
        "analyze",
        "--game",
        str(games),
        "--depth",
        "2",
        "--threshold",
        "5",
        "--plot",
        str(plot),
        "--ai-data",
        str(tmp_path / "ai.bin"),
    )
    assert run.returncode == 0, run.stderr
    rows = re.findall(r"^ +(\d+)  (black|white)  ([a-h][1-8]|pa) ?(.*)$", run.stdout, re.M)
    assert [r[2] for r in rows] == record.game.record().split()
    for number, _side, move, rest in rows:
        if move == "pa":
            assert rest == ""
            continue
        m = re.fullmatch(
            r"(.+?) +([a-h][1-8]) (.+?) +(\d+\.\d\d) +(\d+\.\d\d) +(\d|exact)"
            r"(?:  (mistake|inaccuracy))?(?:, (?:loses the win|turns the win into a loss|loses the draw))?(  book)?",
            rest,
        )
        assert m, rest
        # Each searched move is judged with the best other move RECHECK_PLIES deeper (fewer near the end).
        assert m[6] == "exact" or int(m[6]) > 2 or int(number) >= 58, rest
        lost, error = float(m[4]), float(m[5])
        # A mistake loses more than the threshold beyond the analysis's error (none when solved);
        # an inaccuracy more than the threshold and the error, or, solved, any disc.
        assert (m[6] == "exact") == (error == 0)
        expected = (
            "mistake"
            if lost - error > 5
            else "inaccuracy"
            if (lost > 5 and lost > error) or (error == 0 and lost > 0)
            else None
        )
        assert m[7] == expected, rest
        if m[2] == move:
            assert lost == 0 and m[1] == m[3]
    for side in ("Black (X)", "White (O)"):
        assert re.search(
            rf"^{re.escape(side)}: \d+ moves, \d+ best, \d+ mistakes?, \d+ inaccurac(y|ies), "
            rf"[\d.]+ discs lost",
            run.stdout,
            re.M,
        )
    data = plot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR" and data[-8:-4] == b"IEND"
    assert not list(plot.parent.glob(".*"))  # no partial file left beside it


def test_whole_game_from_moves_and_svg(tavrin, tmp_path):
    run = tavrin(
        "analyze",
        "--moves",
        "f5d6c3d3c4",
        "--depth",
        "1",
        "--plot",
        str(tmp_path / "g.svg"),
        "--ai-data",
        str(tmp_path / "ai.bin"),
    )
    assert run.returncode == 0, run.stderr
    assert "Not finished; white to move" in run.stdout
    assert "<svg" in (tmp_path / "g.svg").read_text()


def test_time_budget_reports_the_depth_reached(tavrin, tmp_path):
    ai = str(tmp_path / "ai.bin")
    run = tavrin("selfplay", "--time", "0.02", "--depth", "8", "--seed", "1", "--ai-data", ai)
    assert run.returncode == 0, run.stderr
    low, high = map(int, re.search(r"Depth reached: (\d+) to (\d+), mean", run.stdout).groups())
    assert 1 <= low <= high <= 8
    run = tavrin("analyze", MIDGAME, "--time", "0.05", "--ai-data", ai)
    assert run.returncode == 0, run.stderr
    assert re.search(r"every move searched to depth \d+,", run.stdout)
    run = tavrin("play", "--time", "0.05", "--color", "white", "--ai-data", ai, stdin="quit\n")
    assert re.search(r"The engine plays \w\d: .+, depth \d+, [\d.]+ s\.", run.stdout)


@pytest.mark.parametrize(
    "args",
    [
        ("play", "--depth", "0"),
        ("play", "--depth", "x"),
        ("selfplay", "--games", "0"),
        ("play", "--color", "red"),
        ("play", "--time", "0"),
        ("selfplay", "--time", "soon"),
        ("analyze", "--moves", "f5", "--plot", "a.gif"),
        (),
    ],
)
def test_bad_arguments_exit_with_usage(tavrin, args):
    run = tavrin(*args)
    assert run.returncode == 2
    assert "usage: tavrin" in run.stderr and "Traceback" not in run.stderr


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            ("play", "--position", "-" * 64 + " Q"),
            "tavrin play: bad position: side to move is 'Q'; it must be X (black) or O (white)",
        ),
        (
            ("play", "--position", *START_LINE.split(), "X"),
            "tavrin play: bad position: give the 64 cells and the side to move as one word or two; got 3 words",
        ),
        (("play", "--moves", "f5 d6 f5"), "tavrin play: bad moves: move 3: f5 is not a legal move for black"),
        (("analyze",), "tavrin analyze: give a position, or a game with --game or --moves"),
        (("analyze", "--game", "missing.ggf"), "tavrin analyze: cannot read missing.ggf: No such file or directory"),
    ],
)
def test_unusable_starts_are_refused_in_one_line(tavrin, args, message):
    run = tavrin(*args)
    assert run.returncode == 2
    assert run.stderr == message + "\n" and run.stdout == ""


def test_a_record_with_an_illegal_move_is_refused_naming_it(tavrin, tmp_path):
    (tmp_path / "bad.ggf").write_text("(;GM[Othello]B[f5]W[d6]B[c3]W[a1];)\n")
    run = tavrin("analyze", "--game", "bad.ggf", "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 2
    assert run.stderr == "tavrin analyze: bad.ggf: game 1: move 4: a1 is not a legal move for white\n"


def test_play_takes_a_position_as_two_words_and_moves_from_it(tavrin, tmp_path):
    cells, side = MIDGAME.split()
    run = tavrin(
        "play",
        "--position",
        cells,
        side,
        "--moves",
        "f7",
        "--color",
        "o",
        "--depth",
        "1",
        "--ai-data",
        str(tmp_path / "ai.bin"),
        "--record",
        str(tmp_path / "g.ggf"),
        stdin="quit\n",
    )
    assert run.returncode == 0, run.stderr
    [record] = parse_games((tmp_path / "g.ggf").read_text())
    assert record.game.start_board == parse_position(MIDGAME)[0]
    assert record.game.moves()[0] == parse_square("f7")


def test_unwritable_ai_data_warns_once_and_the_games_go_on_but_fail(tavrin, tmp_path):
    run = tavrin("selfplay", "--depth", "1", "--games", "2", "--ai-data", str(tmp_path))
    assert run.returncode == 1  # what self-play learnt is lost
    assert run.stderr == f"tavrin: warning: the AI data will not be saved: {tmp_path} is a directory\n"
    assert len(selfplay_games(run.stdout)) == 2


def test_an_unwritable_record_warns_and_the_games_go_on(tavrin, tmp_path):
    run = tavrin(
        "selfplay", "--depth", "1", "--games", "2", "--ai-data", str(tmp_path / "ai.bin"), "--record", str(tmp_path)
    )
    assert run.returncode == 0
    assert run.stderr.count(f"tavrin: warning: the game record was not written to {tmp_path}: ") == 2
    assert len(selfplay_games(run.stdout)) == 2
