"""Exact endgames through the game program: `tavrin solve`, and every command in the last empties."""

import json
import re

import pytest

from tavrin.engine import Engine
from tavrin.notation import parse_move, parse_position
from tavrin.rules import BLACK, copy_board, final_margin, legal_moves, must_pass, opponent, play
from tavrin.solve_time import solvable_empties

# Positions where the midgame search, which scores a side without a move as a
# finished game, gets the result wrong near a pass.
A7_LOSES = "-XXXXXX--OOOOOOXXOOXXOOXXOXOOOOXXOXOOXOXXOOXOOXX--OXXO---OO-XXX- X"
B2_WINS = "OOOOOOO---XXOOOOO-XXXOOOXXXXOOOO-XOOOXX-XXOOXXXX--XXOX----XOOX-- O"
# Black has no move; white plays c1 and the game ends 2 to 0... with 62 empty squares.
BLACK_PASSES = "OX" + "-" * 62 + " X"
OVER = "X" * 64 + " O"
# The standard problem #40 (20 empty squares) and the published score of every move.
FFO_40 = "O--OOOOX-OOOOOOXOOXXOOOXOOXOOOXXOOOOOOXX---OOOOX----O--X-------- X"
FFO_40_MOVES = {"a2": 38, "c7": 36, "d8": 34, "b1": 30, "c1": 30, "c6": 28, "d7": 28, "g7": 28, "f7": 26, "a6": 24}


def line_margin(position, pv):
    """Plays the line by the rules to the end of the game: the final margin for the side to move."""
    board, player = parse_position(position)
    board, mover = copy_board(board), player
    for name in pv:
        move = parse_move(name)
        if move is None:
            assert must_pass(board, player)
        else:
            play(board, player, move)
        player = opponent(player)
    assert not legal_moves(board, player) and not legal_moves(board, opponent(player))
    black = final_margin(board)
    return black if mover == BLACK else -black


@pytest.mark.parametrize("threads", [["--threads", "1"], ["--threads", "8"], []])
@pytest.mark.parametrize(
    ("position", "score", "best", "move", "move_score"),
    [
        (A7_LOSES, -14, ["g7"], "a7", -26),
        (B2_WINS, 46, ["b2"], "a5", 38),
    ],
)
def test_solve_json_gives_the_exact_score_and_every_move(run_tavrin, position, score, best, move, move_score, threads):
    run = run_tavrin("solve", position, "--all", "--json", *threads)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert (out["score"], out["best"], out["moves"][move]) == (score, best, move_score)
    assert out["pv"][0] in best and out["nodes"] > 0 and out["seconds"] >= 0
    assert max(out["moves"].values()) == score


@pytest.mark.parametrize(
    ("position", "says"),
    [
        (A7_LOSES, "exact: white wins by 14"),
        (BLACK_PASSES, "Black has no legal move and passes."),
        (OVER, "The game is over: black wins by 64"),
    ],
)
def test_solve_text(run_tavrin, position, says):
    run = run_tavrin("solve", position)
    assert run.returncode == 0 and says in run.stdout, run.stdout + run.stderr


@pytest.mark.parametrize("threads", ["0", "-2", "257", "x"])
def test_a_bad_thread_count_is_one_line(run_tavrin, threads):
    run = run_tavrin("solve", A7_LOSES, "--threads", threads)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.splitlines()[-1].startswith("tavrin solve: error: argument --threads")


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    # A dashboard port of the system's choosing, so that another run's cluster does not hold it.
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=2, dashboard_address="127.0.0.1:0"
    ) as cluster:
        yield cluster.scheduler_address


@pytest.mark.parametrize("threads", [[], ["--threads", "2"]])
def test_a_solve_split_over_a_cluster_gives_the_published_scores(run_tavrin, dask_cluster, threads):
    split = ["--scheduler", dask_cluster, "--json", *threads]
    exact = json.loads(run_tavrin("solve", FFO_40, *split, timeout=600).stdout)
    assert (exact["score"], exact["best"]) == (38, ["a2"])
    assert exact["pv"][0] == "a2" and line_margin(FFO_40, exact["pv"]) == 38
    every = json.loads(run_tavrin("solve", FFO_40, "--all", *split, timeout=600).stdout)
    assert (every["score"], every["best"], every["moves"]) == (38, ["a2"], FFO_40_MOVES)
    assert line_margin(FFO_40, every["pv"]) == 38
    wld = json.loads(run_tavrin("solve", FFO_40, "--wld", *split, timeout=600).stdout)
    assert (wld["score"], sorted(wld["best"])) == (1, sorted(FFO_40_MOVES))
    assert line_margin(FFO_40, wld["pv"]) > 0
    # A side without a move is solved where the command runs.
    passing = json.loads(run_tavrin("solve", BLACK_PASSES, *split).stdout)
    assert (passing["score"], passing["best"], passing["pv"]) == (-64, [], ["pa", "c1"])


def test_an_unreachable_scheduler_is_one_line(run_tavrin):
    run = run_tavrin("solve", A7_LOSES, "--scheduler", "tcp://127.0.0.1:9")
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.strip() == run.stderr.strip().splitlines()[-1]
    assert "cannot reach the Dask scheduler at tcp://127.0.0.1:9" in run.stderr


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


@pytest.mark.parametrize(
    ("seconds", "threads", "empties"),
    [
        (0.35, 1, 16),  # the game program's figure: 0.35 s at 16 empty squares on one thread
        (0.35 * 2.5**2, 1, 18),  # each more square costs 2.5 times as much
        (0.35 * 2.5**2 * 0.99, 1, 17),
        (0.35 * 2.5**2 / 2.7, 8, 18),  # eight threads measured 2.7 times as fast
        (0.35 * 2.5**2 / 2.7, 64, 18),  # no more past the last measured count
        (0.0, 8, 0),
    ],
)
def test_solvable_empties_follows_the_measured_model(seconds, threads, empties):
    assert solvable_empties(seconds * 1.0001, threads) == empties
