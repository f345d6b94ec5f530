"""tavrin._core's stoppable searches: `search` on the process's AI data,
which _tavrin shares, and `Analysis`, which shares nothing."""

import _thread
import os
import signal
import threading
import time
from pathlib import Path

import pytest

import _tavrin
from tavrin import _core
from tavrin.rules import copy_board

from conftest import INF, parse_ai_data, position_key, seeded_keys, start_board

HERE = Path(__file__).parent
CELL = {"X": 1, "O": 2}
FOREVER = 30  # plies from the opening: no search of this depth ends
STOP_WITHIN = 0.5  # seconds from the stop to the exception


def suite():
    with open(HERE.parent / "bench" / "positions.txt") as f:
        lines = [line.split() for line in f]
    return [
        ([[CELL.get(c, 0) for c in cells[r * 8 : r * 8 + 8]] for r in range(8)], int(player)) for cells, player in lines
    ]


SUITE = suite()


def table(engine):
    return engine.state().table()


def answer(result):
    """A SearchResult as _tavrin.minimax_moves writes its answer."""
    return {"moves": result.moves, "val": result.val}


def test_search_gives_the_results_and_table_of_minimax_moves(engine):
    positions = [*SUITE[::4], (start_board(), 2)]
    got = [answer(_core.search(b, p, 5, -INF, INF)) for b, p in positions]
    searched = table(engine)
    engine.reset()
    want = [_tavrin.minimax_moves(b, p, 5, -INF, INF) for b, p in positions]
    assert got == want
    assert searched == table(engine)
    assert len(searched) > 1000


def test_room_made_between_searches_changes_no_result_and_no_entry(engine):
    positions = SUITE[::4]
    got = []
    for board, player in positions:
        got.append(answer(_core.search(board, player, 5, -INF, INF)))
        held = _core.between_decisions(0, 0, False).entries
        assert held == len(table(engine))
        _core.between_decisions(3 * held, 0, False)  # grown far ahead: the next search never grows it
        again = _core.between_decisions(0, 0, False)
        assert (again.entries, again.dropped, again.refused) == (held, 0, 0)
    searched = table(engine)
    engine.reset()
    assert got == [_tavrin.minimax_moves(b, p, 5, -INF, INF) for b, p in positions]
    assert searched == table(engine)


def rank(entry):
    """Depth, then exact over bounds: of a (value bits, flag, depth, moves) record."""
    return entry[2], entry[1] == ord("E")


@pytest.mark.parametrize("whole", [False, True])
def test_a_bounded_table_keeps_its_deepest_entries_within_the_bound(engine, whole):
    bound = 64 << 10  # some 1,800 entries
    dropped = 0
    try:
        for board, player in SUITE[:8]:
            before = table(engine)
            _core.search(board, player, 7, -INF, INF)
            searched = table(engine)
            held = _core.between_decisions(2 * max(0, len(searched) - len(before)), bound, whole)
            assert held.bytes <= bound
            kept = table(engine)
            assert len(kept) == held.entries == len(searched) - held.dropped
            # What stays is as it was, and nothing dropped is worth more than anything kept.
            assert all(searched[key] == entry for key, entry in kept.items())
            if held.dropped:
                lost = [rank(e) for key, e in searched.items() if key not in kept]
                assert max(lost) <= min(rank(e) for e in kept.values())
            dropped += held.dropped
        assert dropped > 0
    finally:
        _core.between_decisions(0, 0, False)


def test_a_save_from_a_full_bounded_table_keeps_every_entry_of_the_file(engine, tmp_path):
    """Another run's entries, in the file, go into the save whole, though the table is at its limit."""
    path = tmp_path / "shared.bin"
    for board, player in SUITE[:3]:
        _core.search(board, player, 6, -INF, INF)
    assert _core.save_ai_data(os.fsencode(path), 0).ok
    theirs = parse_ai_data(path.read_bytes()).table()
    try:
        _tavrin.init(engine.path("missing"))
        engine.load(seeded_keys(1))  # the same keys, and an empty table: this run's
        bound = 64 << 10
        for board, player in SUITE[10:]:
            _core.search(board, player, 6, -INF, INF)
            held = _core.between_decisions(0, bound, True)
        assert held.refused > 0  # the table was full
        assert _core.save_ai_data(os.fsencode(path), 0).ok
    finally:
        _core.between_decisions(0, 0, False)
    saved = parse_ai_data(path.read_bytes()).table()
    assert all(key in saved and saved[key][2] >= entry[2] for key, entry in theirs.items())


def test_an_analysis_table_is_held_within_its_bound():
    analysis = _core.Analysis()
    bound = 64 << 10
    dropped = 0
    for board, player in SUITE[:8]:
        analysis.search(board, player, 7, -INF, INF)
        held = analysis.between_decisions(0, bound, True)
        assert held.bytes <= bound and held.entries == analysis.entries
        dropped += held.dropped
    assert dropped > 0


def test_what_either_module_learns_the_other_finds(engine):
    board = SUITE[5][0]
    found = answer(_core.search(board, 1, 6, -INF, INF))
    learnt = table(engine)
    assert _tavrin.minimax_moves(board, 1, 6, -INF, INF) == found
    assert table(engine) == learnt  # answered by the root entry, nothing searched

    board = SUITE[6][0]
    found = _tavrin.minimax_moves(board, 2, 6, -INF, INF)
    learnt = table(engine)
    assert answer(_core.search(board, 2, 6, -INF, INF)) == found
    assert table(engine) == learnt


def test_search_uses_the_keys_and_entries_that_init_loaded(engine):
    ai = seeded_keys(7)
    board = start_board()
    ai.records.append((position_key(ai, board, 1), 0x4029000000000000, ord("E"), 9, ((0, 0), (7, 7))))
    engine.load(ai)
    assert answer(_core.search(board, 1, 5, -INF, INF)) == {"moves": [(0, 0), (7, 7)], "val": 12.5}


BAD_CALLS = [
    ([[0] * 8] * 7, 1, 3, -INF, INF),
    ([[0] * 8] * 7 + [[0] * 7], 1, 3, -INF, INF),
    (start_board(), 1, -1, -INF, INF),
    (start_board(), 1.0, 3, -INF, INF),
    (start_board(), 1, 3, "0", INF),
    ("not a board", 1, 3, -INF, INF),
    ([[0] * 8] * 8 + [["x"]], 1, 3, -INF, INF),
    (start_board(), 1, 2**31, -INF, INF),
]


@pytest.mark.parametrize("args", BAD_CALLS)
def test_bad_arguments_are_refused_like_minimax_moves_and_change_nothing(engine, args):
    before = engine.snapshot()
    with pytest.raises(Exception) as want:
        _tavrin.minimax_moves(*args)
    for search in (_core.search, _core.Analysis().search):
        with pytest.raises(type(want.value)) as got:
            search(*args)
        if not isinstance(want.value, TypeError):  # a TypeError names the function it refused
            assert str(got.value) == str(want.value)
    assert engine.snapshot() == before


def test_stop_must_be_a_stop():
    with pytest.raises(TypeError):
        _core.search(start_board(), 1, 1, -INF, INF, stop=1.0)  # type: ignore[arg-type]


def stopped_within(search, when, cause):
    """Runs a search that never ends by itself; returns how long after `when`
    (a perf_counter time) it raised Stopped with `cause`."""
    with pytest.raises(_core.Stopped) as e:
        search()
    late = time.perf_counter() - when
    assert e.value.args == (cause,)
    return late


def test_stop_requested_from_another_thread(engine):
    stop = _core.Stop(10)  # the deadline only ends a search that missed the request
    at = time.perf_counter() + 0.2
    threading.Timer(0.2, stop.request).start()
    late = stopped_within(lambda: _core.search(start_board(), 1, FOREVER, -INF, INF, stop=stop), at, "requested")
    assert late < STOP_WITHIN
    assert stop.stopped and stop.cause == "requested"


def test_deadline(engine):
    at = time.perf_counter() + 0.3
    stop = _core.Stop(0.3)
    late = stopped_within(lambda: _core.search(start_board(), 1, FOREVER, -INF, INF, stop), at, "deadline")
    assert 0 <= late < STOP_WITHIN


def test_a_stopped_search_keeps_what_it_stored(engine):
    with pytest.raises(_core.Stopped):
        _core.search(start_board(), 1, FOREVER, -INF, INF, _core.Stop(0.2))
    kept = table(engine)
    assert len(kept) > 1000
    assert all(flag in b"ELU" and 1 <= depth < FOREVER for _, flag, depth, _ in kept.values())


@pytest.mark.parametrize(
    "interrupt", [_thread.interrupt_main, lambda: os.kill(os.getpid(), signal.SIGINT)], ids=["interrupt_main", "SIGINT"]
)
def test_ctrl_c_raises_keyboard_interrupt(engine, interrupt):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        stop = _core.Stop(10)
        at = time.perf_counter() + 0.2
        threading.Timer(0.2, interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            _core.search(start_board(), 1, FOREVER, -INF, INF, stop)
        assert time.perf_counter() - at < STOP_WITHIN
        assert stop.cause == "interrupted"
    finally:
        signal.signal(signal.SIGINT, previous)


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["result"] = fn()
        except BaseException as e:  # reported by the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, out


def test_searches_from_two_threads_take_turns(engine):
    # Far apart in the game, so neither search meets a position of the other.
    early, late = SUITE[0], SUITE[12]
    discs = [sum(cell != 0 for row in pos[0] for cell in row) for pos in (early, late)]
    assert discs[0] + 8 < discs[1]
    want = [_tavrin.minimax_moves(b, p, 7, -INF, INF) for b, p in (early, late)]
    want_table = table(engine)
    engine.reset()
    barrier = threading.Barrier(2)

    def search(pos):
        barrier.wait(5)
        return answer(_core.search(pos[0], pos[1], 7, -INF, INF))

    runs = [run_in_thread(lambda pos=pos: search(pos)) for pos in (early, late)]
    for t, _ in runs:
        t.join(60)
    assert [out.get("result", out.get("error")) for _, out in runs] == want
    assert table(engine) == want_table


def test_a_search_waiting_for_another_can_be_stopped(engine):
    first = _core.Stop(10)
    t, out = run_in_thread(lambda: _core.search(start_board(), 1, FOREVER, -INF, INF, first))
    time.sleep(0.1)
    at = time.perf_counter() + 0.2
    late = stopped_within(lambda: _core.search(SUITE[3][0], 1, 3, -INF, INF, _core.Stop(0.2)), at, "deadline")
    assert late < STOP_WITHIN
    first.request()
    t.join(5)
    assert isinstance(out["error"], _core.Stopped)


def test_analysis_has_its_own_table_and_leaves_the_process_table_alone(engine):
    board = SUITE[2][0]
    # A process entry that would answer the position: the analysis must not see it.
    ai = seeded_keys(3)
    ai.records.append((position_key(ai, board, 1), 0x4029000000000000, ord("E"), 9, ((0, 0),)))
    engine.load(ai)
    before = engine.snapshot()

    analysis = _core.Analysis()
    assert analysis.entries == 0
    got = analysis.search(board, 1, 6, -INF, INF)
    entries = analysis.entries
    assert entries > 100
    assert analysis.search(copy_board(board), 1, 6, -INF, INF) == got
    assert analysis.entries == entries  # found in its own table
    assert engine.snapshot() == before

    engine.reset()
    assert _tavrin.minimax_moves(board, 1, 6, -INF, INF) == answer(got)  # a search on an empty table
    analysis.clear()
    assert analysis.entries == 0
    assert analysis.search(board, 1, 6, -INF, INF) == got
    assert analysis.entries == entries


def test_analyses_in_two_threads_run_at_once_without_meeting(engine):
    positions = SUITE[8:10]
    want = [_core.Analysis().search(b, p, 7, -INF, INF) for b, p in positions]
    before = engine.snapshot()
    shared = _core.Analysis()
    runs = [
        run_in_thread(
            lambda pos=pos: [
                _core.Analysis().search(pos[0], pos[1], 7, -INF, INF),
                shared.search(pos[0], pos[1], 3, -INF, INF),
            ]
        )
        for pos in positions
    ]
    for t, _ in runs:
        t.join(60)
    assert [out["result"][0] for _, out in runs] == want
    assert shared.entries > 0
    assert engine.snapshot() == before


def test_an_analysis_search_can_be_stopped(engine):
    at = time.perf_counter() + 0.2
    analysis = _core.Analysis()
    late = stopped_within(
        lambda: analysis.search(start_board(), 1, FOREVER, -INF, INF, _core.Stop(0.2)), at, "deadline"
    )
    assert late < STOP_WITHIN
    assert analysis.entries > 0
