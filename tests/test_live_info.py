"""tavrin.Engine's live information: node counts at every finished depth, and a stop that comes
before the search has begun."""

import math
import threading

import tavrin
from tavrin import _core
from tavrin.rules import copy_board, legal_moves, opponent, play


def child_search_nodes(board: tavrin.Board, depth: int) -> int:
    """What a valuing of every move at `depth` visits, by the C++ search's own count: each move's
    position searched to depth - 1 on one table, emptied before the depth, in the rules' order."""
    game = board.game()
    analysis = _core.Analysis()
    total = 0
    for move in legal_moves(game.board, game.player):
        child = copy_board(game.board)
        play(child, game.player, move)
        total += analysis.search(child, opponent(game.player), depth - 1, -math.inf, math.inf).nodes
    return total


def test_analyse_counts_the_nodes_of_each_depth_as_the_search_reports_them():
    board = tavrin.Board()
    for move in ("f5", "d6", "c3"):
        board.push(move)
    depths: list[list[tavrin.Info]] = []
    infos = tavrin.Engine().analyse(board, tavrin.Limit(time=120, depth=4, solve=0), on_depth=depths.append)
    # The depths run side by side, each from the start; a depth that finishes after a deeper
    # one is not told, but its searches count all the same.
    told = [ranked[0].depth for ranked in depths]
    assert told == sorted(set(told)) and told[-1] == 4
    counts = [ranked[0].nodes or 0 for ranked in depths]
    # Every move of a depth carries the count so far, which grows with each finished search. A
    # depth that finished before a shallower one is told right after it, with the same count.
    assert all(len({i.nodes for i in ranked}) == 1 for ranked in depths)
    assert counts == sorted(counts) and counts[-1] > counts[0] >= child_search_nodes(board, told[0])
    # The answer counts every depth's searches, whatever order they finished in.
    total = sum(child_search_nodes(board, d) for d in range(1, 5))
    assert counts[-1] <= total and [i.nodes for i in infos] == [total] * len(infos)
    # A single depth counts its own searches alone.
    (only,) = tavrin.Engine().analyse(board, tavrin.Limit(depth=3, solve=0), multipv=1)
    assert only.nodes == child_search_nodes(board, 3)


def test_play_reports_positive_growing_node_counts_at_each_midgame_depth():
    infos: list[tavrin.Info] = []
    engine = tavrin.Engine(seed=3, on_info=infos.append)
    board = tavrin.Board()
    board.push("f5")
    engine.play(board, tavrin.Limit(time=120, depth=6, solve=0))
    assert [i.depth for i in infos] == [1, 2, 3, 4, 5, 6]
    assert all(isinstance(i.nodes, int) for i in infos)
    counts = [i.nodes or 0 for i in infos]
    assert counts[0] > 0
    assert counts == sorted(counts) and counts[-1] > counts[0]


def test_a_stop_before_the_search_begins_ends_it_at_once():
    """stop() while play() readies the learnt table, before any search has a stop of its own:
    the search that follows ends at once with depth 1, rather than running to depth 60."""
    engine = tavrin.Engine(seed=1)
    program = engine._engine
    readying, release = threading.Event(), threading.Event()
    ready = program.between_decisions

    def between_decisions() -> None:
        readying.set()
        release.wait(120)
        ready()

    program.between_decisions = between_decisions  # type: ignore[method-assign]
    results: list[tavrin.PlayResult] = []
    # A daemon: with the fault this test looks for, the search would run on past the test.
    search = threading.Thread(
        target=lambda: results.append(engine.play(tavrin.Board(), tavrin.Limit(depth=60))), daemon=True
    )
    search.start()
    assert readying.wait(120)
    engine.stop()
    release.set()
    search.join(120)
    assert not search.is_alive(), "the stop was lost: the search runs on"
    assert results[0].depth == 1 and results[0].move in tavrin.Board().legal_moves
