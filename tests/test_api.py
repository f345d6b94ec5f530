"""The public layer: Board, Engine.play/solve, Limit, Score, and the README's example program."""

import doctest
import os
import re
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

import tavrin
import tavrin.ai_file
import tavrin.board
import tavrin.game_review
import tavrin.learning
import tavrin.limits
import tavrin.nboard
import tavrin.protocol
import tavrin.public_engine
import tavrin.records
import tavrin.score
import tavrin.webpage
from tavrin import rules
from tavrin.estimate import Estimate
from tavrin.notation import format_position, parse_moves

import minimax_reference

README = Path(__file__).resolve().parent.parent / "README.md"


def brute_force(board, player):
    """The final margin for `player` under perfect play, by the standard count: plain minimax
    over tavrin.rules, passes included (for a few empty squares only)."""
    moves = rules.legal_moves(board, player)
    if not moves:
        if not rules.legal_moves(board, rules.opponent(player)):
            black, white = rules.score(board)
            left = 64 - black - white
            diff = black - white
            margin = diff + left if diff > 0 else diff - left if diff < 0 else 0
            return margin if player == rules.BLACK else -margin
        return -brute_force(board, rules.opponent(player))
    best = -64
    for move in moves:
        child = rules.copy_board(board)
        rules.play(child, player, move)
        best = max(best, -brute_force(child, rules.opponent(player)))
    return best


def test_a_whole_game_at_a_depth_limit_follows_the_rules_and_leaves_the_board_alone():
    engine = tavrin.Engine(seed=3)
    board = tavrin.Board()
    cells, player = rules.start_board(), rules.BLACK  # the reference game, played by tavrin.rules alone
    passes = 0
    while not board.is_game_over():
        before, stack = board.position(), board.move_stack
        # Exact from 7 empty squares on: checked against the brute force below.
        result = engine.play(board, tavrin.Limit(depth=2, solve=7))
        assert (board.position(), board.move_stack) == (before, stack)
        assert before == format_position(cells, player)
        legal = rules.legal_moves(cells, player)
        if legal:
            assert result.move in legal and result.move in board.legal_moves
            assert result.score is not None and result.score.turn == player
            assert result.score.relative == result.score.pov(player) == -result.score.pov(rules.opponent(player))
            if rules.empties(cells) <= 7:
                assert result.exact and result.score.exact
                assert result.score.relative == brute_force(cells, player)
                assert tavrin.Engine().solve(board).score.relative == brute_force(cells, player)
            else:
                assert result.depth == 2 and not result.exact
            rules.play(cells, player, result.move)
        else:
            assert rules.must_pass(cells, player) and result.move is None and result.score is None
            passes += 1
        # push then pop restores the exact position and history.
        twin = board.copy()
        twin.push(result.move)
        assert twin.pop() == result.move and twin.position() == before and twin.move_stack == stack
        board.push(result.move)
        player = rules.opponent(player)
    assert board.position() == format_position(cells, player)
    assert len(board.move_stack) == 60 - rules.empties(cells) + passes
    black, white = (sum(row.count(side) for row in cells) for side in (rules.BLACK, rules.WHITE))
    left = 64 - black - white
    margin = black - white + (left if black > white else -left if white > black else 0)
    outcome = board.outcome()
    assert outcome is not None and outcome.black() == margin
    assert outcome.winner == (rules.BLACK if margin > 0 else rules.WHITE if margin < 0 else None)
    with pytest.raises(ValueError, match="the game is over"):
        engine.play(board, tavrin.Limit(depth=1))


# Finished positions worked by hand: the empty squares go to the side with more discs.
LONE_O_AT_B3 = "X" * 17 + "O" + "X" * 46  # b3 is cell 18


@pytest.mark.parametrize(
    ("line", "winner", "margin"),
    [
        ("-" + LONE_O_AT_B3[1:] + " X", tavrin.BLACK, 62),  # 62 X, 1 O, a1 empty: 61 + 1
        ("-" + LONE_O_AT_B3[1:].translate(str.maketrans("XO", "OX")) + " O", tavrin.WHITE, 62),
        ("X" * 32 + "O" * 32 + " X", None, 0),  # a full board, 32 each
        ("X" * 62 + "-- O", tavrin.BLACK, 64),  # white wiped out, 2 empty
    ],
)
def test_outcome_of_finished_positions(line, winner, margin):
    board = tavrin.Board(line)
    assert board.is_game_over() and board.legal_moves == []
    assert board.outcome() == tavrin.Outcome(winner, margin)


def test_no_outcome_while_the_game_goes_on():
    assert tavrin.Board().outcome() is None


@pytest.mark.parametrize(
    "move", ["a1", "e4", (0, 0), (9, 9), (-1, 2), (2.0, 3), [2, 3], (2,), "zz", "f5d6", None, "pass", 23]
)
def test_an_illegal_push_raises_and_changes_nothing(move):
    board = tavrin.Board()
    for played in parse_moves("f5 d6 c3"):
        board.push(played)
    board.pop()  # c3 is left to redo in the game underneath
    before, stack, redo = board.position(), board.move_stack, board.game().redo_plies()
    with pytest.raises(ValueError, match=r"^(move 3: |.*not a (square|move))"):
        board.push(move)
    assert (board.position(), board.move_stack) == (before, stack)
    assert [p.move for p in board.game().redo_plies()] == [p.move for p in redo]


def test_a_pass_is_pushed_only_when_the_side_must_pass_and_pop_needs_a_move():
    # White's lone disc e8 is cornered: white must pass, black's only move is f8.
    board = tavrin.Board("X" * 60 + "O--- O")
    assert board.must_pass() and board.legal_moves == []
    with pytest.raises(tavrin.IllegalMove):
        board.push("f8")
    board.push("pass")
    assert board.legal_moves == [(5, 7)]
    with pytest.raises(tavrin.IllegalMove, match="cannot pass"):
        board.push(None)
    board.push("f8")
    assert board.outcome() == tavrin.Outcome(tavrin.BLACK, 64)
    assert board.pop() == (5, 7) and board.pop() is None
    with pytest.raises(IndexError):
        board.pop()
    assert board.position() == "X" * 60 + "O--- O"


def test_scores_carry_their_point_of_view():
    calibrated = tavrin.Score(Estimate(raw=10.0, discs=3.5), tavrin.WHITE)
    assert (calibrated.black(), calibrated.white(), calibrated.relative, calibrated.exact) == (3.5, -3.5, -3.5, False)
    # The position above, with white to move: white passes, black takes f8 and every disc.
    board = tavrin.Board("X" * 60 + "O--- O")
    solved = tavrin.Engine().solve(board).score
    assert (solved.black(), solved.white(), solved.relative, solved.exact) == (64, -64, -64, True)
    assert str(solved) == "exact: black wins by 64"
    played = tavrin.Engine().play(board, tavrin.Limit(depth=1))
    assert played.move is None and played.score is None
    board.push(None)
    solved = tavrin.Engine().solve(board).score
    assert (solved.black(), solved.relative, solved.turn) == (64, 64, tavrin.BLACK)
    with pytest.raises(ValueError):
        tavrin.Score(Estimate(0.0, 0.0), 0)
    # A proved result beside an estimate: the margin's views are the estimate's, the result
    # the side to move's.
    won = tavrin.Score(Estimate(raw=-10.0, discs=-2.5), tavrin.WHITE, outcome=-1)
    assert (won.relative, won.result, won.exact, str(won)) == (2.5, "win", False, "white +2.5, solved: win for white")
    assert tavrin.Score(Estimate(raw=-10.0, discs=-2.5), tavrin.BLACK, outcome=-1).result == "loss"
    assert tavrin.Score(Estimate(raw=1.0, discs=0.5), tavrin.WHITE, outcome=0).result == "draw"
    assert calibrated.result is None
    with pytest.raises(ValueError):
        tavrin.Score(Estimate(0.0, 0.0), tavrin.BLACK, outcome=2)


@pytest.mark.parametrize(
    "limit",
    [
        dict(depth=0),
        dict(depth=61),
        dict(depth=2.0),
        dict(time=0),
        dict(time=-1),
        dict(time=float("nan")),
        dict(time="1"),
        dict(solve=-1),
        dict(depth=True),
    ],
)
def test_a_bad_limit_is_refused(limit):
    with pytest.raises(ValueError, match="limit is"):
        tavrin.Limit(**limit)


def test_stop_ends_a_timed_search_with_its_last_finished_depth():
    engine = tavrin.Engine()
    answers = []
    search = threading.Thread(target=lambda: answers.append(engine.play(tavrin.Board(), tavrin.Limit(time=600))))
    search.start()
    # stop() does nothing before the search begins: it is repeated until the search ends.
    while search.is_alive():
        engine.stop()
        search.join(0.05)
    (answer,) = answers
    assert answer.move in tavrin.Board().legal_moves and answer.depth >= 1 and answer.seconds < 300


def test_the_engine_loads_and_saves_its_ai_data_file(tmp_path):
    path = tmp_path / "ai_data.bin"
    with tavrin.Engine(path) as engine:
        engine.play(tavrin.Board(), tavrin.Limit(depth=3))
    assert path.stat().st_size > 0


@pytest.mark.parametrize(
    "module",
    [
        tavrin,
        tavrin.board,
        tavrin.limits,
        tavrin.score,
        tavrin.public_engine,
        tavrin.records,
        tavrin.nboard,
        tavrin.ai_file,
        tavrin.protocol,
        tavrin.learning,
        tavrin.webpage,
        tavrin.game_review,
    ],
    ids=lambda m: m.__name__,
)
def test_the_docstring_examples_run(module, tmp_path, monkeypatch):
    # The engines that tavrin.nboard's examples start keep their AI data here, and
    # tavrin.ai_file's examples make their files in temporary folders under it.
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    failed, attempted = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert attempted > 0 and failed == 0


@pytest.mark.parametrize("name", ["FileInfo", "PruneReport", "MergeReport"])
def test_the_engine_records_that_ai_file_names_have_examples_that_run(name, tmp_path, monkeypatch):
    # Declared once, by the compiled module: testmod of tavrin.ai_file does not look into them.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    record = getattr(tavrin.ai_file, name)
    assert record.__module__ == "tavrin._core"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    (test,) = doctest.DocTestFinder(recurse=False).find(record, name, globs={})
    assert runner.run(test).failed == 0 and test.examples


def test_every_public_name_is_documented_with_an_example():
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", tavrin.__version__)
    for module, name in (
        [(tavrin, n) for n in tavrin.__all__]
        + [(tavrin.nboard, n) for n in tavrin.nboard.__all__]
        + [(tavrin.ai_file, n) for n in tavrin.ai_file.__all__]
        + [(tavrin.learning, n) for n in tavrin.learning.__all__]
        + [(tavrin.webpage, n) for n in tavrin.webpage.__all__]
        + [(tavrin.game_review, n) for n in tavrin.game_review.__all__]
    ):
        if name.isupper() or name == "__version__":  # constants: BLACK, DEFAULT_PORT, ...
            continue
        thing = getattr(module, name)
        assert thing.__doc__, name
        if thing.__module__.startswith("tavrin.") and thing.__module__ != "tavrin.game":
            assert ">>>" in thing.__doc__, name


@pytest.mark.parametrize("other", [[], [sys.executable, "-m", "tavrin", "nboard"]], ids=["own", "nboard"])
def test_the_readme_program_plays_a_whole_game(tmp_path, other):
    text = README.read_text(encoding="utf-8")
    section = text.split("## Using tavrin from Python", 1)[1]
    script = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(script.splitlines()) <= 16
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))
    done = subprocess.run(
        [sys.executable, "-c", script, *other],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        check=True,
        env=env,
    )
    lines = done.stdout.splitlines()
    # Replay the printed moves by the rules alone, and check the result printed at the end.
    cells, player = rules.start_board(), rules.BLACK
    numbered = [line for line in lines if re.match(r"^ ?\d+\. ", line)]
    for number, line in enumerate(numbered, 1):
        word = line.split()[1]
        assert line.startswith(f"{number:2}. ")
        if word == "pass":
            assert rules.must_pass(cells, player)
        else:
            move = tavrin.parse_square(word)
            assert move in rules.legal_moves(cells, player)
            discs = float(line.split()[2])
            assert -64 <= discs <= 64
            rules.play(cells, player, move)
        player = rules.opponent(player)
    assert rules.game_over(cells)
    margin = rules.final_margin(cells)
    assert lines[-1] == (f"{'black' if margin > 0 else 'white'} wins by {abs(margin)}" if margin else "draw")


def random_endgame(seed: int, empty: int) -> tuple[list[list[int]], int, list]:
    """A position `empty` squares from the end of a random game (tavrin.rules alone), the side to
    move and the moves that led there (None for a pass)."""
    import random

    rng = random.Random(seed)
    while True:
        cells, player, moves = rules.start_board(), rules.BLACK, []
        while rules.empties(cells) > empty and not rules.game_over(cells):
            legal = rules.legal_moves(cells, player)
            move = rng.choice(legal) if legal else None
            if move is not None:
                rules.play(cells, player, move)
            moves.append(move)
            player = rules.opponent(player)
        if not rules.game_over(cells):
            return cells, player, moves


def child_value(cells, player, move):
    """The brute-force margin for `player` after playing `move`."""
    child = rules.copy_board(cells)
    rules.play(child, player, move)
    return -brute_force(child, rules.opponent(player))


@pytest.mark.parametrize("seed", range(6))
def test_analyse_and_solve_of_endgames_match_a_brute_force(seed):
    cells, player, _ = random_endgame(seed, 7)
    board = tavrin.Board(format_position(cells, player))
    engine = tavrin.Engine()
    infos = engine.analyse(board, tavrin.Limit(depth=3, solve=7))
    if rules.must_pass(cells, player):
        assert [i.move for i in infos] == [None] and infos[0].score.relative == brute_force(cells, player)
    else:
        expected = {m: child_value(cells, player, m) for m in rules.legal_moves(cells, player)}
        assert sorted(i.move for i in infos) == sorted(expected)  # type: ignore[type-var]
        assert all(i.exact and i.depth == 7 and i.score.turn == player for i in infos)
        assert [i.score.relative for i in infos] == sorted(expected.values(), reverse=True)
        assert {i.move: i.score.relative for i in infos} == expected
        assert [i.move for i in engine.analyse(board, tavrin.Limit(depth=3, solve=7), multipv=2)] == [
            i.move for i in infos[:2]
        ]
    best = brute_force(cells, player)
    solution = engine.solve(board)
    assert solution.score.relative == best and solution.relative == (best > 0) - (best < 0)
    assert solution.winner == (None if best == 0 else player if best > 0 else rules.opponent(player))
    wld = engine.solve(board, wld=True)
    assert wld.score is None and wld.relative == solution.relative and wld.pov(player) == solution.relative
    # The line of perfect play is legal and ends at the solved margin.
    line_cells, side = rules.copy_board(cells), player
    for move in solution.line:
        if move is None:
            assert rules.must_pass(line_cells, side)
        else:
            assert move in rules.legal_moves(line_cells, side)
            rules.play(line_cells, side, move)
        side = rules.opponent(side)
    assert rules.game_over(line_cells)
    assert rules.final_margin(line_cells) * (1 if player == rules.BLACK else -1) == best
    expected = {m: child_value(cells, player, m) for m in rules.legal_moves(cells, player)}
    if not rules.must_pass(cells, player):
        assert set(solution.moves) == {m for m, value in expected.items() if value == best}
    assert solution.move_scores is None
    assert engine.solve(board, all_moves=True).move_scores == expected
    assert engine.solve(board, wld=True, all_moves=True).move_scores == {
        m: (value > 0) - (value < 0) for m, value in expected.items()
    }
    assert board.position() == format_position(cells, player) and board.move_stack == []


def reference_values(board: tavrin.Board, depth: int) -> dict:
    """Every legal move's raw value at `depth` by the plain minimax of tests/minimax_reference
    (black's view), for positions where nobody passes within `depth` plies."""
    game = board.game()
    return minimax_reference.move_values(game.board, game.player, depth)


def test_analyse_with_a_time_limit_values_every_move_as_a_plain_minimax_at_the_depth_reached():
    board = tavrin.Board()
    for move in "f5 d6 c3 d3 c4 f4".split():
        board.push(move)
    infos = []
    engine = tavrin.Engine(on_info=infos.append)
    analysed = engine.analyse(board, tavrin.Limit(time=120, depth=4))
    expected = reference_values(board, 4)
    assert sorted(i.move for i in analysed) == sorted(expected)  # type: ignore[type-var]
    assert all(i.depth == 4 and not i.exact and i.score.turn == tavrin.BLACK for i in analysed)
    assert {i.move: i.score.estimate.raw for i in analysed} == expected
    raws = [i.score.estimate.raw for i in analysed]
    assert raws == sorted(raws, reverse=True)  # black to move: best first
    assert [i.depth for i in infos][-1] == 4 and len(board.move_stack) == 6
    # A budget far too short for depth 4 still answers, at the depth it reached, with every
    # move valued as the depth-limited analysis values them at that depth.
    hurried = tavrin.Engine().analyse(board, tavrin.Limit(time=0.001))
    reached = hurried[0].depth
    assert reached >= 1 and {i.depth for i in hurried} == {reached}
    at_depth = tavrin.Engine().analyse(board, tavrin.Limit(depth=reached))
    assert [(i.move, i.score) for i in hurried] == [(i.move, i.score) for i in at_depth]
    if reached <= 4:
        assert {i.move: i.score.estimate.raw for i in hurried} == reference_values(board, reached)
    assert len(tavrin.Engine().analyse(board, tavrin.Limit(time=0.001), multipv=2)) == 2


@pytest.mark.parametrize("seed", range(3))
def test_analyse_with_a_time_limit_solves_an_endgame_within_it(seed):
    cells, player, _ = next(
        (c, p, m)
        for c, p, m in (random_endgame(s, 8) for s in range(20 + 100 * seed, 120 + 100 * seed))
        if not rules.must_pass(c, p)
    )
    board = tavrin.Board(format_position(cells, player))
    infos = tavrin.Engine().analyse(board, tavrin.Limit(time=120, solve=8))
    expected = {m: child_value(cells, player, m) for m in rules.legal_moves(cells, player)}
    assert all(i.exact and i.depth == 8 for i in infos)
    assert {i.move: i.score.relative for i in infos} == expected
    assert [i.score.relative for i in infos] == sorted(expected.values(), reverse=True)


def test_analyse_at_a_depth_values_every_move_best_first_and_leaves_the_board_alone():
    # The start position's four moves are each other's images by its symmetries: equal values.
    (start,) = {i.score.relative for i in tavrin.Engine().analyse(tavrin.Board(), tavrin.Limit(depth=4))}
    board = tavrin.Board()
    board.push("f5")
    infos = tavrin.Engine().analyse(board, tavrin.Limit(depth=4))
    assert sorted(i.move for i in infos) == sorted(board.legal_moves)  # type: ignore[type-var]
    assert all(i.depth == 4 and not i.exact and i.score.turn == tavrin.WHITE and i.line == [i.move] for i in infos)
    values = [i.score.relative for i in infos]
    assert values == sorted(values, reverse=True)
    assert board.move_stack == [(5, 4)]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda e: e.analyse(tavrin.Board(), multipv=0), "multipv"),
        (lambda e: e.analyse(tavrin.Board("X" * 64 + " O")), "game is over"),
        (lambda e: e.solve(tavrin.Board(), time=0), "time limit"),
        (lambda e: tavrin.Engine(max_memory=0), "memory bound"),
        (lambda e: tavrin.Engine(max_memory=1.5), "memory bound"),  # type: ignore[arg-type]
    ],
)
def test_bad_requests_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call(tavrin.Engine())


def test_a_finished_game_solves_to_its_result_and_a_pass_is_played_out():
    over = tavrin.Engine().solve(tavrin.Board("X" * 62 + "-- O"))
    assert (over.winner, over.score.black(), over.moves, over.line, over.relative) == (tavrin.BLACK, 64, [], [], -1)
    # White must pass; black takes f8 and every disc.
    passing = tavrin.Engine().solve(tavrin.Board("X" * 60 + "O--- O"))
    assert passing.line == [None, (5, 7)] and passing.moves == [] and passing.score.white() == -64


def test_on_info_reports_each_finished_depth_of_a_timed_search():
    infos = []
    engine = tavrin.Engine(seed=2, on_info=infos.append)
    board = tavrin.Board()
    result = engine.play(board, tavrin.Limit(time=30, depth=5))
    assert [i.depth for i in infos] == [1, 2, 3, 4, 5] == list(range(1, result.depth + 1))
    assert all(isinstance(i, tavrin.Info) and i.move in board.legal_moves and not i.exact for i in infos)
    assert infos[-1].score == result.score
    assert [i.seconds for i in infos] == sorted(i.seconds for i in infos)
    # An exact solve reports once, with the solver's nodes and its line.
    infos.clear()
    cells, player, _ = random_endgame(11, 8)
    endgame = tavrin.Board(format_position(cells, player))
    solved = engine.play(endgame, tavrin.Limit(depth=3, solve=8))
    (info,) = infos
    assert info.exact and info.depth == 8 and info.nodes > 0
    assert info.score.relative == solved.score.relative == brute_force(cells, player)
    infos.clear()
    # A timed analysis searches its depths side by side: each is told as it finishes deeper
    # than any before (a shallower one that ends later is not), the last the answer's.
    analysed = engine.analyse(tavrin.Board(), tavrin.Limit(time=30, depth=3))
    depths = [i.depth for i in infos]
    assert depths == sorted(set(depths)) and depths[-1] == 3 == analysed[0].depth
    assert infos[-1].score == analysed[0].score and infos[-1].move in {
        i.move for i in analysed if i.score == infos[-1].score
    }


def test_stop_from_another_thread_ends_analyse_and_solve():
    engine = tavrin.Engine()
    answers = []
    first = threading.Event()
    engine.on_info = lambda info: first.set()
    search = threading.Thread(target=lambda: answers.append(engine.analyse(tavrin.Board(), tavrin.Limit(time=600))))
    search.start()
    assert first.wait(120)
    while search.is_alive():
        engine.stop()
        search.join(0.05)
    (infos,) = answers
    assert sorted(i.move for i in infos) == sorted(tavrin.Board().legal_moves) and infos[0].depth >= 1  # type: ignore[type-var]
    # A solve far too big to finish: stopped, it raises tavrin.Stopped.
    errors = []

    def solve():
        try:
            engine.solve(tavrin.Board(), wld=True)
        except tavrin.Stopped as err:
            errors.append(err)

    search = threading.Thread(target=solve)
    search.start()
    while search.is_alive():
        engine.stop()
        search.join(0.05)
    assert len(errors) == 1
