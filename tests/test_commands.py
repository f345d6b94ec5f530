import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tavrin.notation import parse_square
from tavrin.rules import BLACK, game_over, legal_moves, opponent, play, score, start_board

START_LINE = "-" * 27 + "OX------XO" + "-" * 27 + " X"

# Six empty squares; along the moves scripted for black, white never has more
# than one legal move, so the session does not depend on the engine's choices:
#   h9 malformed, b1 taken, a1 turns nothing, h1 legal; white a7;
#   a2, after which white must pass; b3; white c3; black must pass; white a1, end.
ENDGAME = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"
ENDGAME_INPUT = "h9\nb1\na1\nh1\na2\nb3\n"


@pytest.fixture
def tavrin(tmp_path: Path):
    """Run `python -m tavrin ARGS` with HOME and XDG_DATA_HOME inside tmp_path,
    so no test can reach the real AI data even when it forgets --ai-data."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))

    def run(*args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "tavrin", *args],
            input=stdin, capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120,
        )

    return run


def assert_ai_data_file(path):
    data = path.read_bytes()
    assert data[:5] == b"TAVRN" and len(data) > 1062  # a header and the searches' entries


def test_play_session_to_the_end(tavrin, tmp_path):
    ai_data = tmp_path / "new" / "dir" / "ai.bin"
    run = tavrin("play", "--position", ENDGAME, "--ai-data", str(ai_data), "--seed", "1", stdin=ENDGAME_INPUT)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    out = run.stdout
    expected = [
        "'h9' is not a square",
        "b1 is taken. Your moves: h1 a2 b3 c3 a7",
        "a1 turns no disc, so it is not a legal move. Your moves: h1 a2 b3 c3 a7",
        "The engine plays a7.",
        "The engine has no legal move: white (O) passes.",
        "The engine plays c3.",
        "You have no legal move: black (X) passes.",
        "The engine plays a1.",
        "Final score: black 52, white 12: black wins",
        "You win.",
    ]
    positions = [out.find(line) for line in expected]
    assert -1 not in positions, out
    assert positions == sorted(positions), out
    assert out.count("Your move (X): ") == 6
    assert_ai_data_file(ai_data)


@pytest.mark.parametrize(
    ("stdin", "code", "says"),
    [("quit\n", 0, "Game abandoned."), ("", 1, "Input ended before the game was over.")],
)
def test_play_as_white_stopped_early_still_saves(tavrin, tmp_path, stdin, code, says):
    ai_data = tmp_path / "ai.bin"
    run = tavrin("play", "--color", "white", "--depth", "2", "--ai-data", str(ai_data), stdin=stdin)
    assert run.returncode == code
    assert "Traceback" not in run.stderr
    # The engine opens as black, then the human is asked.
    assert re.search(r"The engine plays (d3|c4|f5|e6)\.", run.stdout)
    assert "Your move (O): " in run.stdout and says in run.stdout
    assert_ai_data_file(ai_data)


def test_analyze_start_position(tavrin, tmp_path):
    run = tavrin("analyze", START_LINE, "--depth", "1", "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 0, run.stderr
    assert "Best moves: d3 c4 f5 e6\n" in run.stdout
    assert "Value: -35.53583333333333 " in run.stdout
    # Asking changes nothing on disk.
    assert not (tmp_path / "ai.bin").exists()


def test_analyze_takes_the_position_as_one_word_or_two(tavrin, tmp_path):
    cells, side = START_LINE.split()
    run = tavrin("analyze", cells, side, "--depth", "2", "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 0, run.stderr
    assert "Best moves: d3 c4 f5 e6\n" in run.stdout
    assert "Value: -14.566666666666666 " in run.stdout


@pytest.mark.parametrize(
    "position",
    ["-" * 63 + " X", START_LINE.replace("O", "W", 1), START_LINE[:-1] + "Z", "-" * 64],
)
def test_analyze_malformed_position(tavrin, tmp_path, position):
    run = tavrin("analyze", position, "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 2
    assert run.stdout == ""
    assert len(run.stderr.splitlines()) == 1 and run.stderr.startswith("tavrin analyze: bad position: ")


def replay(moves):
    """Check a transcript, passes written out, with the rules; return the final board."""
    board, player = start_board(), BLACK
    for i, word in enumerate(moves):
        if word == "pass":
            assert legal_moves(board, player) == [], f"move {i + 1}: pass with a legal move"
            assert legal_moves(board, opponent(player)), f"move {i + 1}: pass after the end of the game"
        else:
            play(board, player, parse_square(word))  # raises on an illegal move
        player = opponent(player)
    assert game_over(board), "the game is not over"
    return board


def selfplay_moves(stdout):
    return [line.split()[1:] for line in stdout.splitlines() if line.startswith("Moves: ")]


def test_selfplay_prints_a_legal_complete_game(tavrin, tmp_path):
    ai_data = tmp_path / "ai.bin"
    run = tavrin("selfplay", "--depth", "2", "--seed", "7", "--ai-data", str(ai_data))
    assert run.returncode == 0, run.stderr
    [moves] = selfplay_moves(run.stdout)
    black, white = score(replay(moves))
    winner = "black wins" if black > white else "white wins" if white > black else "a draw"
    assert f"Final score: black {black}, white {white}: {winner}\n" in run.stdout
    decisions = len(moves) - moves.count("pass")
    assert re.search(rf"Time per decision: mean [\d.]+ ms, longest [\d.]+ ms over {decisions} decisions", run.stdout)
    assert_ai_data_file(ai_data)


def test_selfplay_seed_fixes_the_games(tavrin, tmp_path):
    runs = [
        tavrin("selfplay", "--depth", "2", "--games", "2", "--seed", "3", "--ai-data", str(tmp_path / f"{i}.bin"))
        for i in range(2)
    ]
    assert all(run.returncode == 0 for run in runs)
    games = [selfplay_moves(run.stdout) for run in runs]
    assert len(games[0]) == 2 and games[0] == games[1]
    for moves in games[0]:
        replay(moves)
    assert re.search(r"Black won \d, white won \d, drawn \d", runs[0].stdout)


@pytest.mark.parametrize(
    "args",
    [("play", "--depth", "0"), ("play", "--depth", "x"), ("selfplay", "--games", "0"), ("play", "--color", "red"), ()],
)
def test_bad_arguments_exit_with_usage(tavrin, args):
    run = tavrin(*args)
    assert run.returncode == 2
    assert "usage: tavrin" in run.stderr and "Traceback" not in run.stderr


def test_play_refuses_a_malformed_start_position(tavrin):
    run = tavrin("play", "--position", "-" * 64 + " Q")
    assert run.returncode == 2
    assert run.stderr == "tavrin play: bad position: side to move is 'Q'; it must be X (black) or O (white)\n"


def test_unwritable_ai_data_warns_once_and_the_game_goes_on(tavrin, tmp_path):
    run = tavrin("selfplay", "--depth", "1", "--games", "2", "--ai-data", str(tmp_path))
    assert run.returncode == 0
    assert run.stderr == f"tavrin: warning: the AI data will not be saved: {tmp_path} is a directory\n"
    assert len(selfplay_moves(run.stdout)) == 2
