"""tavrin._core.go, the decision policy in one call: the fixed-seed games it plays against
those recorded from the Python policy it replaced, its moves against a search of every move on
a table of its own and against a brute-force endgame, the depth it answers when stopped, what
its observer sees, and how it refuses bad arguments."""

import json
import math
import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from recorded_games import RECORDED

import tavrin
from tavrin import _core
from tavrin.engine import Engine
from tavrin.rules import BLACK, WHITE, copy_board, empties, final_margin, legal_moves, opponent, play, start_board
from tavrin.strength import Strength
from tavrin.values import finished_value

HERE = Path(__file__).parent
INF = math.inf
CELL = {"X": BLACK, "O": WHITE}


def suite():
    with open(HERE.parent / "bench" / "positions.txt") as f:
        lines = [line.split() for line in f]
    return [
        ([[CELL.get(c, 0) for c in cells[r * 8 : r * 8 + 8]] for r in range(8)], int(player)) for cells, player in lines
    ]


SUITE = suite()


def after(board, player, move):
    child = copy_board(board)
    play(child, player, move)
    return child


def random_position(seed, at_empties):
    """A position of seeded random play with at_empties empty squares and a move to make."""
    rng = random.Random(seed)
    while True:
        board, player = start_board(), BLACK
        while empties(board) > at_empties:
            moves = legal_moves(board, player)
            if not moves:
                if not legal_moves(board, opponent(player)):
                    break
                player = opponent(player)
                continue
            play(board, player, rng.choice(moves))
            player = opponent(player)
        if empties(board) == at_empties and legal_moves(board, player):
            return board, player


def test_fixed_seed_games_are_those_the_python_policy_played():
    """Same seeds, same moves: the games of tests/selfplay_games.py, each decision's move, value,
    depth and exactness, as recorded before the policy moved into C++. In a fresh process, so
    that the learnt table sees the same searches in the same order."""
    run = subprocess.run(
        [sys.executable, str(HERE / "selfplay_games.py")], capture_output=True, text=True, timeout=600, cwd=HERE
    )
    assert run.returncode == 0, run.stderr
    played = json.loads(run.stdout)
    assert len(played) == len(RECORDED)
    for game, recorded in zip(played, RECORDED, strict=True):
        assert [tuple(d) for d in game] == recorded


@pytest.mark.parametrize(("index", "depth"), [(i, d) for i in (0, 5, 9, 13, 18) for d in (1, 2, 3, 4)])
def test_the_moves_are_those_that_reach_the_value(engine, index, depth):
    """Every move it answers reaches its value, and every other move falls short, by a search
    of the position after each move one ply less deep on a table of its own (full window). The
    learnt table starts empty (the engine fixture), so no deeper entry answers its probes."""
    board, player = SUITE[index]
    decision = _core.go(_core.Position(board, player), _core.Limits(depth=depth, solve_empties=0))
    assert (decision.depth, decision.exact) == (depth, False)
    reference = _core.Analysis()
    values = {
        m: reference.search(after(board, player, m), opponent(player), depth - 1, -INF, INF).val
        for m in legal_moves(board, player)
    }
    best = max(values.values()) if player == BLACK else min(values.values())
    assert decision.value == best
    assert sorted(decision.moves) == sorted(m for m, v in values.items() if v == best)
    assert decision.move in decision.moves and set(decision.moves) <= set(decision.listed)


def brute_force(board, player):
    """The final margin for player under perfect play (empty squares to the winner), by the rules."""
    moves = legal_moves(board, player)
    if not moves:
        if not legal_moves(board, opponent(player)):
            margin = final_margin(board)
            return margin if player == BLACK else -margin
        return -brute_force(board, opponent(player))
    return max(-brute_force(after(board, player, m), opponent(player)) for m in moves)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_an_endgame_is_solved_and_answers_every_perfect_move(seed, threads):
    board, player = random_position(seed, 7)
    infos = []
    limits = _core.Limits(depth=3, solve_threads=threads)
    decision = _core.go(_core.Position(board, player), limits, observer=infos.append)
    scores = {m: -brute_force(after(board, player, m), opponent(player)) for m in legal_moves(board, player)}
    best = max(scores.values())
    assert decision.exact and decision.depth == 7
    assert sorted(decision.moves) == sorted(m for m, s in scores.items() if s == best)
    assert decision.value == finished_value(best if player == BLACK else -best)
    if threads > 1:
        # Threads list the best moves as their timing falls: the answer takes them in square
        # order (a8 after h1), so that the seeded choice among them is the same on every run.
        assert decision.moves == sorted(decision.moves, key=lambda m: (m[1], m[0]))
    [info] = infos
    assert (info.exact, info.depth, info.value) == (True, 7, decision.value)
    assert info.line[0] in decision.moves


def test_without_a_solve_threshold_an_endgame_is_searched():
    board, player = random_position(1, 7)
    decision = _core.go(_core.Position(board, player), _core.Limits(depth=3, solve_empties=0))
    assert (decision.exact, decision.depth) == (False, 3)


def test_the_solve_threshold_widens_with_the_budget():
    # 16, and one more square for each factor of 2.5 the budget covers beyond 0.35 s.
    assert [_core.Limits(seconds=s).solve_up_to for s in (None, 0.35, 0.87, 0.88, 2.2, 30.0)] == [
        16,
        16,
        16,
        17,
        18,
        20,
    ]
    assert _core.Limits(seconds=30.0, solve_empties=0).solve_up_to == 0


@pytest.mark.parametrize(
    ("seconds", "threads", "up_to"),
    [
        # 0.35 s * 2.5 ** 3 / 2.7 (the speed-up measured on 8 threads): 3 more squares on 8,
        # where one thread's budget covers 1.
        (0.35 * 2.5**3 / 2.7 * 1.0001, 8, 19),
        (0.35 * 2.5**3 / 2.7 * 1.0001, 1, 17),
        (0.35 * 2.5**3 / 2.7 * 0.9999, 8, 18),
        # 2.2 on 4, 2.45 on 6 (halfway to 8), flat past 8.
        (0.35 * 2.5**2 / 2.2 * 1.0001, 4, 18),
        (0.35 * 2.5**2 / 2.45 * 1.0001, 6, 18),
        (0.35 * 2.5**2 / 2.45 * 0.9999, 6, 17),
        (0.35 * 2.5**2 / 2.7 * 1.0001, 256, 18),
        (None, 8, 16),
    ],
)
def test_the_solve_threshold_widens_with_the_solve_threads(seconds, threads, up_to):
    assert _core.Limits(seconds=seconds, solve_threads=threads).solve_up_to == up_to


def wld_limits(empty, threads=1, seconds=30.0, depth=4):
    """Limits under a budget whose exact solve ends one square short of `empty` and whose
    win/draw/loss solve takes it in, the deepening ending at `depth`."""
    for solve_empties in range(1, empty + 1):
        limits = _core.Limits(depth=depth, seconds=seconds, solve_empties=solve_empties, solve_threads=threads)
        if limits.solve_up_to < empty <= limits.wld_up_to:
            return limits
    raise AssertionError(f"no solve threshold solves {empty} empties win/draw/loss only")


def sign(x):
    return (x > 0) - (x < 0)


@pytest.mark.parametrize(
    ("seed", "empty", "threads"),
    [
        (1, 17, 1),  # white wins by 2 or 6, draws by one move, loses by the fourth
        (2, 17, 4),  # one winning move of 12
        (13, 17, 1),  # a draw at best, by one move of 7
        (39, 17, 4),  # a draw at best, by two moves of 8
        (4, 18, 1),  # black: 5 winning moves, a drawing one, 3 losing
    ],
)
def test_a_win_draw_loss_solve_keeps_the_choice_to_the_best_results(engine, seed, empty, threads):
    """Beyond the exact solve's reach, the moves are the winning (else drawing) ones by the
    exact solver of every move, and among them those the midgame search rates best: each
    candidate's child searched one ply less deep on a table of its own (full window)."""
    board, player = random_position(seed, empty)
    limits = wld_limits(empty, threads)
    infos = []
    decision = _core.go(_core.Position(board, player), limits, observer=infos.append)
    scores = _core.solve(board, player, False, True).moves
    best = max(sign(s) for s in scores.values())
    candidates = [m for m, s in scores.items() if sign(s) == best]
    assert decision.outcome == (best if player == BLACK else -best)
    assert (decision.exact, decision.depth) == (False, limits.depth)
    reference = _core.Analysis()
    values = {
        m: reference.search(after(board, player, m), opponent(player), limits.depth - 1, -INF, INF).val
        for m in candidates
    }
    top = max(values.values()) if player == BLACK else min(values.values())
    assert decision.value == top
    assert sorted(decision.moves) == sorted(m for m, v in values.items() if v == top)
    assert decision.move in decision.moves
    assert [i.depth for i in infos] == list(range(1, limits.depth + 1))
    assert all(i.outcome == decision.outcome and not i.exact for i in infos)


def test_a_won_position_is_played_and_shown_as_a_win_by_the_public_engine():
    """The public engine at --time's budget: the exact solve of the position is out of its
    reach, the win/draw/loss solve within it, and the score says whose win it is."""
    board, player = random_position(2, 17)
    scores = _core.solve(board, player, False, True).moves
    [winning] = [m for m, s in scores.items() if s > 0]
    engine = tavrin.Engine(seed=1, threads=1, max_memory=64 << 20)
    cells = "".join("-XO"[cell] for row in board for cell in row)
    position = tavrin.Board(f"{cells} {'X' if player == BLACK else 'O'}")
    limit = tavrin.Limit(time=0.5)
    assert not engine.solves(position, limit)
    result = engine.play(position, limit)
    assert result.move == winning and not result.exact
    assert result.score is not None and result.score.result == "win" and result.score.outcome == -1
    assert str(result.score).endswith(", solved: win for white")


@pytest.mark.parametrize("threads", [1, 4])
def test_a_win_draw_loss_solve_cut_short_leaves_the_midgame_search_of_every_move(engine, threads):
    """A solve of 30 empties ends far beyond its half of 2 s: the decision is the midgame
    search's, its moves the best of every move by the reference, with no outcome."""
    board, player = random_position(5, 30)
    limits = wld_limits(30, threads, seconds=2.0, depth=3)
    started = time.perf_counter()
    decision = _core.go(_core.Position(board, player), limits)
    assert time.perf_counter() - started < 60
    assert (decision.outcome, decision.exact, decision.depth) == (None, False, 3)
    reference = _core.Analysis()
    values = {
        m: reference.search(after(board, player, m), opponent(player), 2, -INF, INF).val
        for m in legal_moves(board, player)
    }
    top = max(values.values()) if player == BLACK else min(values.values())
    assert decision.value == top
    assert sorted(decision.moves) == sorted(m for m, v in values.items() if v == top)


def test_without_a_budget_nothing_is_solved_win_draw_loss():
    assert [_core.Limits(solve_threads=t).wld_up_to for t in (1, 8)] == [16, 16]
    assert _core.Limits(seconds=30.0, solve_empties=0).wld_up_to == 0
    board, player = random_position(1, 17)
    decision = _core.go(_core.Position(board, player), _core.Limits(depth=2))
    assert (decision.outcome, decision.exact, decision.depth) == (None, False, 2)


def test_the_engine_hands_its_solve_threads_to_each_decision():
    engine = Engine(strength=Strength(seconds=2.0))
    assert (engine.solve_threads, engine.limits().solve_threads) == (1, 1)
    engine.solve_threads = 8
    assert engine.limits().solve_threads == 8
    assert engine.session().limits().solve_threads == 8


@pytest.mark.parametrize("how", ["no budget left", "stopped before", "budget spent before"])
def test_a_decision_with_no_time_answers_depth_one(how):
    board, player = SUITE[4]
    stop = _core.Stop()
    limits, elapsed = _core.Limits(depth=20, seconds=5.0), 0.0
    if how == "no budget left":
        limits = _core.Limits(depth=20, seconds=0.0)
    elif how == "stopped before":
        stop.request()
    else:
        elapsed = 5.0
    decision = _core.go(_core.Position(board, player), limits, elapsed=elapsed, stop=stop)
    reference = _core.go(_core.Position(board, player), _core.Limits(depth=1))
    assert (decision.depth, decision.moves, decision.value) == (1, reference.moves, reference.value)


def test_a_budget_deepens_and_the_observer_sees_each_finished_depth():
    board, player = SUITE[2]
    infos = []
    decision = _core.go(
        _core.Position(board, player), _core.Limits(depth=6, seconds=60.0, solve_empties=0), observer=infos.append
    )
    assert [i.depth for i in infos] == [1, 2, 3, 4, 5, 6] and decision.depth == 6
    assert infos[-1].value == decision.value and infos[-1].line[0] in decision.moves
    assert all(not i.exact and 1 <= len(i.line) <= i.depth for i in infos)
    assert [i.nodes for i in infos] == sorted(i.nodes for i in infos) and infos[-1].nodes == decision.nodes > 0
    # The line follows the rules from the position.
    for info in infos:
        b, p = copy_board(board), player
        for move in info.line:
            if move is None:
                assert not legal_moves(b, p)
            else:
                play(b, p, move)
            p = opponent(p)


def test_what_the_observer_raises_ends_the_decision():
    def observer(info):
        raise LookupError(info.depth)

    with pytest.raises(LookupError) as raised:
        _core.go(_core.Position(*SUITE[3]), _core.Limits(depth=8, seconds=60.0), observer=observer)
    assert raised.value.args == (1,)


def test_a_stop_from_another_thread_ends_a_long_decision_with_what_finished():
    """The decision runs without the interpreter lock: the timer's thread runs and stops it long
    before its budget, and the answer is a finished depth's."""
    stop = _core.Stop()
    infos = []
    timer = threading.Timer(0.3, stop.request)
    timer.start()
    started = time.perf_counter()
    decision = _core.go(
        _core.Position(start_board(), BLACK), _core.Limits(seconds=120.0), stop=stop, observer=infos.append
    )
    timer.join()
    assert time.perf_counter() - started < 60
    assert stop.stopped and 1 <= decision.depth < 30
    assert infos and infos[-1].depth == decision.depth and decision.move in legal_moves(start_board(), BLACK)


def test_ctrl_c_ends_a_decision_with_keyboard_interrupt():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            _core.go(_core.Position(start_board(), BLACK), _core.Limits(seconds=120.0))
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)


def test_the_choice_among_equal_moves_is_the_callers(engine):
    # The moves are equal by symmetry on an empty table; entries that earlier
    # searches of the process stored deeper would tell them apart.
    board, player = start_board(), BLACK
    seen = []

    def choose(moves):
        seen.append(list(moves))
        return moves[-1]

    decision = _core.go(
        _core.Position(board, player),
        _core.Limits(depth=2),
        choose=choose,
        appraise=lambda d: ("appraised", d.move, d.value),
    )
    assert seen == [decision.moves] and len(decision.moves) > 1
    assert decision.move == decision.moves[-1]
    assert decision.estimate == ("appraised", decision.move, decision.value)


def test_the_engine_passes_its_on_info_hook_through():
    engine = Engine(None, Strength(depth=None, seconds=30.0), random.Random(1), solve_empties=0, max_memory=None)
    engine.strength = Strength(depth=3, seconds=30.0)
    infos = []
    engine.on_info = infos.append
    decision = engine.decide(*SUITE[6])
    assert [i.depth for i in infos] == [1, 2, 3] and decision.depth == 3
    assert decision.estimate is not None and decision.estimate.raw == decision.value


FULL = [[1] * 8 for _ in range(8)]


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: _core.Position([[0] * 8] * 7, BLACK), ValueError),
        (lambda: _core.Position([[0] * 8] * 7 + [[0] * 7 + [3]], BLACK), ValueError),
        (lambda: _core.Position(start_board(), 3), ValueError),
        (lambda: _core.Position("board", BLACK), TypeError),  # type: ignore[arg-type]
        (lambda: _core.Limits(depth=0), ValueError),
        (lambda: _core.Limits(depth=61), ValueError),
        (lambda: _core.Limits(seconds=-1.0), ValueError),
        (lambda: _core.Limits(seconds=math.nan), ValueError),
        (lambda: _core.Limits(solve_empties=-1), ValueError),
        (lambda: _core.Limits(solve_threads=0), ValueError),
        (lambda: _core.Limits(solve_threads=257), ValueError),
        (lambda: _core.go(_core.Position(FULL, BLACK), _core.Limits()), ValueError),
        (lambda: _core.go(_core.Position(start_board(), BLACK), _core.Limits(), stop="stop"), TypeError),  # type: ignore[arg-type]
        (lambda: _core.go(_core.Position(start_board(), BLACK), _core.Limits(), elapsed=-1.0), ValueError),
        (
            lambda: _core.go(_core.Position(start_board(), BLACK), _core.Limits(depth=1), choose=lambda m: (0, 0)),
            ValueError,
        ),
    ],
)
def test_bad_arguments_are_refused(make, error):
    with pytest.raises(error):
        make()
