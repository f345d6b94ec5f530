"""The endgame solver through _tavrin_engine.solve: the result's form and
its claims checked by the game program's own rules, bad arguments, and the
ways a solve is stopped."""

import os
import random
import signal
import threading
import time
from pathlib import Path

import _tavrin_engine
import pytest
from tavrin.rules import BLACK, WHITE, copy_board, empties, legal_moves, must_pass, opponent, play, score, start_board

HERE = Path(__file__).parent
SOURCE_STUB = HERE.parent / "module" / "_tavrin_engine.pyi"


def margin(board, player):
    """The final margin for player, the empty squares to the side ahead."""
    black, white = score(board)
    own, opp = (black, white) if player == BLACK else (white, black)
    rest = 64 - own - opp
    return own - opp + (rest if own > opp else -rest if own < opp else 0)


def random_endgame(seed, at_empties, passing=False):
    """A position of seeded random play with at_empties empty squares; with
    passing, the first position of such play where the side to move must pass."""
    rng = random.Random(seed)
    while True:
        board, player = start_board(), BLACK
        while True:
            moves = legal_moves(board, player)
            if not moves:
                if not legal_moves(board, opponent(player)):
                    break
                if passing and empties(board) <= at_empties:
                    return board, player
                player = opponent(player)
                continue
            if not passing and empties(board) == at_empties:
                return board, player
            play(board, player, rng.choice(moves))
            player = opponent(player)


def play_line(board, player, pv):
    """Plays pv (None for a pass) to the end of the game; returns the final board."""
    board = copy_board(board)
    for move in pv:
        if move is None:
            assert must_pass(board, player)
        else:
            play(board, player, move)
        player = opponent(player)
    assert not legal_moves(board, BLACK) and not legal_moves(board, WHITE)
    return board


def sign(v):
    return (v > 0) - (v < 0)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_exact_solve_holds_against_the_rules(seed):
    board, player = random_endgame(seed, 14)
    before = copy_board(board)
    r = _tavrin_engine.solve(board, player)
    assert board == before
    assert set(r) == {"score", "best", "pv", "nodes", "seconds"}
    assert type(r["score"]) is int and type(r["nodes"]) is int and type(r["seconds"]) is float
    assert r["best"] and set(r["best"]) <= set(legal_moves(board, player))
    assert r["pv"][0] == r["best"][0]
    assert margin(play_line(board, player, r["pv"]), player) == r["score"]

    every = _tavrin_engine.solve(board, player, all_moves=True)
    assert set(every["moves"]) == set(legal_moves(board, player))
    assert max(every["moves"].values()) == every["score"] == r["score"]
    assert sorted(every["best"]) == sorted(m for m, v in every["moves"].items() if v == r["score"])
    assert sorted(every["best"]) == sorted(r["best"])

    wld = _tavrin_engine.solve(board, player, wld=True, all_moves=True)
    assert wld["score"] == sign(r["score"])
    assert wld["moves"] == {m: sign(v) for m, v in every["moves"].items()}
    assert sign(margin(play_line(board, player, wld["pv"]), player)) == wld["score"]


def test_a_side_that_must_pass_has_no_best_move():
    board, player = random_endgame(4, 12, passing=True)
    r = _tavrin_engine.solve(board, player, all_moves=True)
    assert r["best"] == [] and r["moves"] == {}
    assert r["pv"][0] is None
    assert margin(play_line(board, player, r["pv"]), player) == r["score"]
    assert _tavrin_engine.solve(board, opponent(player))["score"] == -r["score"]


@pytest.mark.parametrize("wld", [False, True])
def test_a_finished_game_is_scored_as_it_stands(wld):
    board = [[BLACK] * 8 for _ in range(5)] + [[0] * 8] + [[WHITE] * 8 for _ in range(2)]
    r = _tavrin_engine.solve(board, WHITE, wld=wld, all_moves=True)
    # 40 to 16 with 8 empty squares for black: -32 for white.
    assert r["score"] == (-1 if wld else -32)
    assert r["best"] == [] and r["pv"] == [] and r["moves"] == {}


ROW = [0] * 8


@pytest.mark.parametrize(
    ("args", "error"),
    [
        (([ROW] * 7, BLACK), ValueError),
        (([ROW] * 9, BLACK), ValueError),
        (([ROW] * 7 + [[0] * 9], BLACK), ValueError),
        (([ROW] * 7 + [[0] * 7 + [3]], BLACK), ValueError),
        (([ROW] * 7 + [[0] * 7 + [-1]], BLACK), ValueError),
        (([ROW] * 8, 0), ValueError),
        (([ROW] * 8, 3), ValueError),
        (([ROW] * 8, 1.0), TypeError),
        (([ROW] * 7 + [[0.0] * 8], BLACK), TypeError),
        (("rows", BLACK), TypeError),
        (([ROW] * 8, BLACK, False, False, "stop"), TypeError),
        (([ROW] * 8, BLACK, False, False, None, 1), TypeError),
    ],
)
def test_bad_arguments_raise_before_anything_runs(args, error):
    with pytest.raises(error):
        _tavrin_engine.solve(*args)


def test_a_request_from_another_thread_stops_a_long_solve_at_once():
    stop = _tavrin_engine.Stop()
    requested = []

    def request():
        requested.append(time.perf_counter())
        stop.request()

    timer = threading.Timer(0.1, request)
    timer.start()
    with pytest.raises(_tavrin_engine.Stopped) as stopped:
        _tavrin_engine.solve(start_board(), BLACK, stop=stop)
    ended = time.perf_counter()
    timer.join()
    assert stopped.value.args == ("requested",)
    # Unstopped, the solve of the start position would run for ever: a bound that fits a loaded
    # machine tells the two apart.
    assert ended - requested[0] < 10
    # A stop stays stopped; the next solve with it ends before it starts.
    with pytest.raises(_tavrin_engine.Stopped):
        board, player = random_endgame(1, 6)
        _tavrin_engine.solve(board, player, stop=stop)


def test_a_deadline_stops_a_long_solve():
    t0 = time.perf_counter()
    with pytest.raises(_tavrin_engine.Stopped) as stopped:
        _tavrin_engine.solve(start_board(), BLACK, wld=True, stop=_tavrin_engine.Stop(0.05))
    assert stopped.value.args == ("deadline",)
    assert time.perf_counter() - t0 < 10


def test_ctrl_c_reaches_a_long_solve():
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        _tavrin_engine.solve(start_board(), BLACK)
    timer.join()


def test_solves_in_several_threads_at_once_agree_with_one_at_a_time():
    positions = [random_endgame(seed, 16) for seed in range(4)]
    alone = [_tavrin_engine.solve(b, p, all_moves=True)["moves"] for b, p in positions]
    together: list[dict[tuple[int, int], int] | None] = [None] * len(positions)

    def run(i):
        board, player = positions[i]
        together[i] = _tavrin_engine.solve(board, player, all_moves=True)["moves"]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(positions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone


def test_stub_is_installed_and_names_the_module():
    installed = Path(_tavrin_engine.__file__).parent
    for path in (installed / "_tavrin_engine.pyi", installed / "_tavrin_engine-stubs" / "__init__.pyi"):
        assert path.read_text() == SOURCE_STUB.read_text(), path
    names = {line.split()[1].split("(")[0].rstrip(":") for line in SOURCE_STUB.read_text().splitlines()
             if line.startswith(("def ", "class "))}
    assert names - {"Solution", "SearchResult", "TableEntry", "TableHold", "LoadOutcome", "SaveOutcome"} == {
        n for n in dir(_tavrin_engine) if not n.startswith("_")}
