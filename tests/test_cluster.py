"""Exact solves on several threads and split over a Dask cluster, against the published scores
of the standard endgame problems and lines played out by the rules."""

import doctest
import json
import subprocess
import sys
from pathlib import Path

import pytest

import tavrin
import tavrin.cluster
from tavrin.rules import final_margin, legal_moves, opponent, play

# The standard problems #40 to #59, each with the published final margin of every legal move.
FFO = Path(__file__).resolve().parents[2] / "shared" / "data" / "ffo-40-59.obf"
# Where the shared file is missing: problems #41 (a draw) and #42, copied from it.
KNOWN = {
    "-OOOOO----OOOOX--OOOOOO-XXXXXOO--XXOOX--OOXOXX----OXXO---OOO--O- X": {
        "h4": 0,
        "h3": -2,
        "f8": -2,
        "g5": -4,
        "b7": -6,
        "g7": -8,
        "g1": -12,
        "a2": -14,
        "a7": -18,
        "b2": -34,
    },
    "--OOO-------XX-OOOOOOXOO-OOOOXOOX-OOOXXO---OOXOO---OOOXO--OOOO-- X": {
        "g2": 6,
        "a4": 0,
        "c6": -2,
        "c7": -4,
        "c2": -4,
        "d2": -6,
        "b5": -8,
        "b2": -10,
        "b6": -10,
    },
}
# Black has no move: white plays c1 and the game ends 2 to 0, the 62 empty squares white's.
BLACK_PASSES = "OX" + "-" * 62 + " X"


def published(count: int) -> dict[str, dict[str, int]]:
    """The first `count` problems of the shared file (their moves in lower case), or KNOWN."""
    if not FFO.exists():
        return dict(list(KNOWN.items())[:count])
    problems = {}
    for line in FFO.read_text().splitlines()[1 : 1 + count]:
        position, *moves = [part.strip() for part in line.split(";") if part.strip()]
        problems[position] = {name.lower(): int(score) for name, score in (m.split(":") for m in moves)}
    return problems


def line_margin(board: tavrin.Board, line) -> int:
    """Plays the line by the rules to the end: the final margin for the side to move at its start."""
    cells, player = [list(row) for row in board.game().board], board.turn
    mover = player
    for move in line:
        if move is None:
            assert not legal_moves(cells, player)
        else:
            assert move in legal_moves(cells, player)
            play(cells, player, move)
        player = opponent(player)
    assert not legal_moves(cells, player) and not legal_moves(cells, opponent(player))
    black = final_margin(cells)
    return black if mover == tavrin.BLACK else -black


def check(solution: tavrin.Solution, board: tavrin.Board, scores: dict[str, int], all_moves: bool) -> None:
    best = max(scores.values())
    assert solution.score is not None and solution.score.relative == best
    assert sorted(tavrin.square_name(m) for m in solution.moves) == sorted(m for m, s in scores.items() if s == best)
    assert line_margin(board, solution.line) == best
    if all_moves:
        assert solution.move_scores is not None
        assert {tavrin.square_name(m): s for m, s in solution.move_scores.items()} == scores


# Each thread count solves in a process of its own: the solver keeps its tables between
# solves, and a second solve of a position in one process would find the first's answer.
SOLVE_IN_A_FRESH_PROCESS = """
import json, sys, tavrin
threads, positions = int(sys.argv[1]), json.loads(sys.argv[2])
out = []
for position in positions:
    s = tavrin.Engine(threads=threads).solve(tavrin.Board(position), all_moves=True)
    out.append([s.score.relative, [list(m) for m in s.moves], [list(m) if m else None for m in s.line],
                [[list(m), v] for m, v in s.move_scores.items()]])
print(json.dumps(out))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_a_solve_on_any_number_of_threads_gives_the_published_scores(threads):
    problems = published(2)
    run = subprocess.run(
        [sys.executable, "-c", SOLVE_IN_A_FRESH_PROCESS, str(threads), json.dumps(list(problems))],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr
    for (position, scores), (score, best, line, moves) in zip(problems.items(), json.loads(run.stdout), strict=True):
        board = tavrin.Board(position)
        solution = tavrin.Solution(
            board.turn,
            None,
            tavrin.Score.of(score, board.turn, exact=True),
            [tuple(m) for m in best],
            [tuple(m) if m else None for m in line],
            0,
            0.0,
            {tuple(m): v for m, v in moves},
        )
        check(solution, board, scores, all_moves=True)


@pytest.mark.parametrize("threads", [0, -1, 257, 2.0, "2", True])
def test_a_bad_thread_count_is_refused_and_leaves_the_engine_as_it_was(threads):
    with pytest.raises(ValueError, match="threads is a whole number from 1 to 256"):
        tavrin.Engine(threads=threads)
    engine = tavrin.Engine(threads=3)
    with pytest.raises(ValueError, match="threads is a whole number from 1 to 256"):
        engine.threads = threads
    assert engine.threads == 3
    with pytest.raises(ValueError, match="threads is a whole number from 1 to 256"):
        tavrin.cluster.solve(tavrin.Board(), "tcp://127.0.0.1:9", threads=threads)


def test_no_thread_count_means_every_core_the_process_may_use():
    import os

    cores = os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count()
    assert tavrin.Engine().threads == min(256, cores or 1)
    engine = tavrin.Engine(threads=1)
    engine.threads = None
    assert engine.threads == min(256, cores or 1)


@pytest.fixture(scope="module")
def scheduler():
    distributed = pytest.importorskip("distributed")
    # Workers as threads of this process: the tasks release the interpreter lock.
    with distributed.LocalCluster(
        n_workers=2, processes=False, threads_per_worker=1, dashboard_address="127.0.0.1:0"
    ) as cluster:
        yield cluster.scheduler_address


@pytest.mark.parametrize("threads", [1, 2])
def test_a_solve_split_over_a_cluster_gives_the_published_scores(scheduler, threads):
    for position, scores in published(2).items():
        board = tavrin.Board(position)
        check(tavrin.cluster.solve(board, scheduler, threads=threads), board, scores, all_moves=False)
        every = tavrin.cluster.solve(board, scheduler, all_moves=True, threads=threads)
        check(every, board, scores, all_moves=True)
        assert list(every.move_scores or {}) == board.legal_moves  # row by row from a1, as the solver lists them
        wld = tavrin.cluster.solve(board, scheduler, wld=True, threads=threads)
        sign = {m: (s > 0) - (s < 0) for m, s in scores.items()}
        assert wld.score is None and wld.relative == max(sign.values())
        assert sorted(tavrin.square_name(m) for m in wld.moves) == sorted(
            m for m, s in sign.items() if s == wld.relative
        )
        assert (line_margin(board, wld.line) > 0) - (line_margin(board, wld.line) < 0) == wld.relative
        assert board.move_stack == [] and board.position() == position


def test_a_cluster_solve_of_a_pass_or_a_finished_game_needs_no_cluster():
    # No scheduler listens there: the position is solved where the call runs.
    passing = tavrin.cluster.solve(tavrin.Board(BLACK_PASSES), "tcp://127.0.0.1:9")
    assert (passing.score.relative, passing.moves, passing.line) == (-64, [], [None, (2, 0)])
    over = tavrin.cluster.solve(tavrin.Board("X" * 64 + " O"), "tcp://127.0.0.1:9", wld=True)
    assert (over.winner, over.score.black(), over.relative) == (tavrin.BLACK, 64, -1)


def test_an_unreachable_scheduler_is_a_connection_error():
    pytest.importorskip("distributed")
    board = tavrin.Board(next(iter(KNOWN)))
    with pytest.raises(ConnectionError, match="cannot reach the Dask scheduler at tcp://127.0.0.1:9"):
        tavrin.cluster.solve(board, "tcp://127.0.0.1:9", timeout=5)


def test_the_docstring_example_runs():
    pytest.importorskip("distributed")
    failed, attempted = doctest.testmod(tavrin.cluster)
    assert attempted > 0 and failed == 0


def test_a_task_that_fails_on_the_cluster_ends_the_solve_in_one_line(scheduler, monkeypatch):
    # The workers are threads of this process, so they run the module as patched here.
    from tavrin import _core

    def refused(*args, **kwargs):
        raise MemoryError("no room for the table")

    monkeypatch.setattr(_core, "solve_bound", refused)
    board = tavrin.Board(next(iter(KNOWN)))
    with pytest.raises(RuntimeError, match="a solve task failed on the cluster: MemoryError: no room for the table"):
        tavrin.cluster.solve(board, scheduler)
