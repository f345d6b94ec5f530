"""The endgame solver through tavrin._core.solve: the result's form and
its claims checked by the game program's own rules, bad arguments, and the
ways a solve is stopped."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from tavrin import _core
from tavrin.rules import BLACK, WHITE, copy_board, empties, legal_moves, must_pass, opponent, play, score, start_board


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
    r = _core.solve(board, player)
    assert board == before
    assert r.moves is None
    assert type(r.score) is int and type(r.nodes) is int and type(r.seconds) is float
    assert r.best and set(r.best) <= set(legal_moves(board, player))
    assert r.line[0] == r.best[0]
    assert margin(play_line(board, player, r.line), player) == r.score

    every = _core.solve(board, player, all_moves=True)
    assert set(every.moves) == set(legal_moves(board, player))  # type: ignore[arg-type]
    assert max(every.moves.values()) == every.score == r.score
    assert sorted(every.best) == sorted(m for m, v in every.moves.items() if v == r.score)
    assert sorted(every.best) == sorted(r.best)

    wld = _core.solve(board, player, wld=True, all_moves=True)
    assert wld.score == sign(r.score)
    assert wld.moves == {m: sign(v) for m, v in every.moves.items()}
    assert sign(margin(play_line(board, player, wld.line), player)) == wld.score


def test_a_side_that_must_pass_has_no_best_move():
    board, player = random_endgame(4, 12, passing=True)
    r = _core.solve(board, player, all_moves=True)
    assert r.best == [] and r.moves == {}
    assert r.line[0] is None
    assert margin(play_line(board, player, r.line), player) == r.score
    assert _core.solve(board, opponent(player)).score == -r.score


@pytest.mark.parametrize("wld", [False, True])
def test_a_finished_game_is_scored_as_it_stands(wld):
    board = [[BLACK] * 8 for _ in range(5)] + [[0] * 8] + [[WHITE] * 8 for _ in range(2)]
    r = _core.solve(board, WHITE, wld=wld, all_moves=True)
    # 40 to 16 with 8 empty squares for black: -32 for white.
    assert r.score == (-1 if wld else -32)
    assert r.best == [] and r.line == [] and r.moves == {}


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
        (([ROW] * 8, BLACK, False, False, None, 1, 1), TypeError),
        (([ROW] * 8, BLACK, False, False, None, 0), ValueError),
        (([ROW] * 8, BLACK, False, False, None, 257), ValueError),
        (([ROW] * 8, BLACK, False, False, None, "8"), TypeError),
    ],
)
def test_bad_arguments_raise_before_anything_runs(args, error):
    with pytest.raises(error):
        _core.solve(*args)


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((0, 0), ValueError),  # alpha must be below beta
        ((2, -2), ValueError),
        ((-66, 0), ValueError),
        ((0, 66), ValueError),
        ((-1, 1, None, 0), ValueError),
        ((-1, 1, "stop"), TypeError),
        ((-1.0, 1), TypeError),
    ],
)
def test_bad_windows_raise_before_anything_runs(args, error):
    with pytest.raises(error):
        _core.solve_bound(start_board(), BLACK, *args)


def negamax(board, player, passed=False):
    """The reference: every line of play to the end, by the game program's rules."""
    moves = legal_moves(board, player)
    if not moves:
        return margin(board, player) if passed else -negamax(board, opponent(player), True)
    best = -65
    for move in moves:
        child = copy_board(board)
        play(child, player, move)
        best = max(best, -negamax(child, opponent(player)))
    return best


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize(("seed", "passing"), [(5, False), (6, False), (7, True)])
def test_a_window_gives_fail_soft_bounds_of_the_exact_score(seed, passing, threads):
    board, player = random_endgame(seed, 8, passing)
    v = negamax(board, player)
    # Exact inside the window; at or beyond a bound, a true bound on that side.
    for alpha, beta in [(v - 1, v + 1), (v - 3, v + 5), (-65, 65)]:
        assert _core.solve_bound(board, player, alpha, beta, None, threads).score == v
    for alpha, beta in [(v + 1, v + 3), (v, v + 2), (min(v + 9, 64), 65)]:
        assert v <= _core.solve_bound(board, player, alpha, beta, None, threads).score <= alpha
    for alpha, beta in [(v - 3, v - 1), (v - 2, v), (-65, max(v - 9, -64))]:
        assert beta <= _core.solve_bound(board, player, alpha, beta, None, threads).score <= v


@pytest.mark.parametrize("seed", [8, 9])
def test_eight_threads_answer_as_one_does(seed):
    board, player = random_endgame(seed, 18)
    one = _core.solve(board, player, all_moves=True)
    eight = _core.solve(board, player, all_moves=True, threads=8)
    assert (eight.score, eight.moves, sorted(eight.best)) == (one.score, one.moves, sorted(one.best))
    assert margin(play_line(board, player, eight.line), player) == eight.score
    exact = _core.solve(board, player, threads=8)
    assert (exact.score, sorted(exact.best)) == (one.score, sorted(one.best))
    assert margin(play_line(board, player, exact.line), player) == exact.score
    # Win/draw/loss: every move whose exact score has the best sign, whichever thread proved it.
    wld = _core.solve(board, player, wld=True, threads=8)
    assert wld.score == sign(one.score)
    assert sorted(wld.best) == sorted(m for m, v in one.moves.items() if sign(v) == sign(one.score))


# On several threads, a bound a loaded machine keeps; bench_engine endgame-stop measures it.
@pytest.mark.parametrize("threads", [1, 8])
def test_a_request_from_another_thread_stops_a_long_solve_at_once(threads):
    stop = _core.Stop()
    requested = []

    def request():
        requested.append(time.perf_counter())
        stop.request()

    timer = threading.Timer(0.1, request)
    timer.start()
    with pytest.raises(_core.Stopped) as stopped:
        _core.solve(start_board(), BLACK, stop=stop, threads=threads)
    ended = time.perf_counter()
    timer.join()
    assert stopped.value.args == ("requested",)
    # Unstopped, the solve of the start position would run for ever: a bound that fits a loaded
    # machine tells the two apart.
    assert ended - requested[0] < 10
    # A stop stays stopped; the next solve with it ends before it starts.
    with pytest.raises(_core.Stopped):
        board, player = random_endgame(1, 6)
        _core.solve(board, player, stop=stop)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_deadline_stops_a_long_solve(threads):
    t0 = time.perf_counter()
    with pytest.raises(_core.Stopped) as stopped:
        _core.solve(start_board(), BLACK, wld=True, stop=_core.Stop(0.05), threads=threads)
    assert stopped.value.args == ("deadline",)
    assert time.perf_counter() - t0 < 10


STOPPED_SOLVES = """
from tavrin import _core
from tavrin.rules import BLACK, start_board
for call in (lambda stop: _core.solve(start_board(), BLACK, stop=stop, threads=8),
             lambda stop: _core.solve_bound(start_board(), BLACK, -1, 1, stop, 8)):
    try:
        call(_core.Stop(0.05))
    except _core.Stopped as stopped:
        print(stopped.args[0])
"""


def test_a_deadline_ends_every_thread_of_a_parallel_solve():
    """A helper thread the stop missed would run the start position's solve for ever, and the
    solve waits for its threads: the solves run in a child, whose hang the timeout turns into a
    failure here rather than a suite that never ends."""
    done = subprocess.run([sys.executable, "-c", STOPPED_SOLVES], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.split()) == (0, ["deadline", "deadline"]), done.stderr


@pytest.mark.parametrize("threads", [1, 8])
def test_ctrl_c_reaches_a_long_solve(threads):
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        _core.solve(start_board(), BLACK, threads=threads)
    timer.join()
    with pytest.raises(KeyboardInterrupt):
        timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        _core.solve_bound(start_board(), BLACK, -1, 1, None, threads)
    timer.join()


def test_solves_in_several_threads_at_once_agree_with_one_at_a_time():
    positions = [random_endgame(seed, 16) for seed in range(4)]
    alone = [_core.solve(b, p, all_moves=True).moves for b, p in positions]
    together: list[dict[tuple[int, int], int] | None] = [None] * len(positions)

    def run(i):
        board, player = positions[i]
        together[i] = _core.solve(board, player, all_moves=True).moves

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(positions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone
