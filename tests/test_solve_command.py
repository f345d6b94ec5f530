"""Exact endgames through the game program: `tavrin solve`, and every command in the last empties."""

import json
import re

import pytest

from tavrin.engine import Engine
from tavrin.notation import parse_position

# Positions where the midgame search, which scores a side without a move as a
# finished game, gets the result wrong near a pass.
A7_LOSES = "-XXXXXX--OOOOOOXXOOXXOOXXOXOOOOXXOXOOXOXXOOXOOXX--OXXO---OO-XXX- X"
B2_WINS = "OOOOOOO---XXOOOOO-XXXOOOXXXXOOOO-XOOOXX-XXOOXXXX--XXOX----XOOX-- O"
# Black has no move; white plays c1 and the game ends 2 to 0... with 62 empty squares.
BLACK_PASSES = "OX" + "-" * 62 + " X"
OVER = "X" * 64 + " O"


@pytest.mark.parametrize(("position", "score", "best", "move", "move_score"), [
    (A7_LOSES, -14, ["g7"], "a7", -26),
    (B2_WINS, 46, ["b2"], "a5", 38),
])
def test_solve_json_gives_the_exact_score_and_every_move(run_tavrin, position, score, best, move, move_score):
    run = run_tavrin("solve", position, "--all", "--json")
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert (out["score"], out["best"], out["moves"][move]) == (score, best, move_score)
    assert out["pv"][0] in best and out["nodes"] > 0 and out["seconds"] >= 0
    assert max(out["moves"].values()) == score


@pytest.mark.parametrize(("position", "says"), [
    (A7_LOSES, "exact: white wins by 14"),
    (BLACK_PASSES, "Black has no legal move and passes."),
    (OVER, "The game is over: black wins by 64"),
])
def test_solve_text(run_tavrin, position, says):
    run = run_tavrin("solve", position)
    assert run.returncode == 0 and says in run.stdout, run.stdout + run.stderr


def test_win_draw_loss_mode(run_tavrin):
    out = json.loads(run_tavrin("solve", B2_WINS, "--wld", "--json").stdout)
    assert out["score"] == 1 and "b2" in out["best"]


@pytest.mark.parametrize(("position", "best"), [(A7_LOSES, (6, 6)), (B2_WINS, (1, 1))])
def test_the_engine_plays_the_exactly_best_move_and_says_so(position, best):
    board, player = parse_position(position)
    decision = Engine().decide(board, player)
    assert decision.exact and decision.moves == [best] and decision.move == best


def test_analyze_shows_exact_values_in_the_last_empties(run_tavrin, tmp_path):
    run = run_tavrin("analyze", A7_LOSES, "--ai-data", str(tmp_path / "ai.bin"))
    assert run.returncode == 0, run.stderr
    assert re.search(r"g7 = exact: white wins by 14", run.stdout)
    assert re.search(r"a7   exact: white wins by 26", run.stdout)
    assert "solved exactly" in run.stdout
    # Without solving, the midgame search's value is shown as it is.
    plain = run_tavrin("analyze", A7_LOSES, "--solve", "0", "--ai-data", str(tmp_path / "ai.bin"))
    assert "exact:" not in plain.stdout


def test_nboard_hints_in_a_solved_position_carry_100_percent(start_tavrin, tmp_path):
    cells = B2_WINS.split()[0].replace("X", "*")
    proc = start_tavrin("nboard", "--ai-data", str(tmp_path / "ai.bin"))
    # As a GUI does: the next command only once the hints are in, or it would cut them short.
    proc.stdin.write(f"nboard 2\nset game (;GM[Othello]BO[8 {cells} O];)\nhint 64\n")
    proc.stdin.flush()
    lines = []
    while not (line := proc.stdout.readline()).startswith("status hint done"):
        assert line, "nboard ended before its hints"
        lines.append(line)
    out, err = proc.communicate("quit\n", timeout=120)
    searches = [line.split() for line in lines if line.startswith("search ")]
    assert searches and {s[4] for s in searches} == {"100%"}, "".join(lines) + err
    assert searches[0][1:3] == ["B2", "46.00"]
