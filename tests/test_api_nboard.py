"""tavrin.nboard.popen_engine: `tavrin nboard` driven as any NBoard engine (its answers checked by
the rules and a brute force), and a scripted engine whose exchange is worked by hand."""

import json
import shlex
import sys

import pytest
from test_api import brute_force, child_value, random_endgame

import tavrin
from tavrin import rules
from tavrin.nboard import EngineFault, popen_engine
from tavrin.notation import format_position

START_CELLS = "-" * 27 + "O*------*O" + "-" * 27


@pytest.fixture
def own_home(tmp_path, monkeypatch):
    """Engines started by the test keep their AI data inside tmp_path."""
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))


TAVRIN = [sys.executable, "-m", "tavrin", "nboard"]


def test_tavrin_nboard_plays_a_game_and_values_endgames_exactly(own_home):
    with popen_engine(TAVRIN, timeout=300) as engine:
        assert engine.name == "tavrin"
        board = tavrin.Board()
        for _ in range(6):
            result = engine.play(board, tavrin.Limit(depth=2))
            assert result.move in board.legal_moves and result.depth == 2
            board.push(result.move)
        assert len(board.move_stack) == 6
        for seed in range(3):
            cells, player, _ = random_endgame(seed, 6)
            endgame = tavrin.Board(format_position(cells, player))
            infos = engine.analyse(endgame, tavrin.Limit(depth=3))
            if rules.must_pass(cells, player):
                assert [i.move for i in infos] == [None] and infos[0].score.relative == brute_force(cells, player)
                assert engine.play(endgame).move is None
                continue
            expected = {m: child_value(cells, player, m) for m in rules.legal_moves(cells, player)}
            assert {i.move: i.score.relative for i in infos} == expected
            assert all(i.exact and i.depth == 6 for i in infos)
            assert [i.score.relative for i in infos] == sorted(expected.values(), reverse=True)
            assert len(engine.analyse(endgame, tavrin.Limit(depth=3), multipv=1)) == 1
            played = engine.play(endgame, tavrin.Limit(depth=3))
            assert expected[played.move] == played.score.relative == brute_force(cells, player)


def test_a_time_limit_ends_the_engines_search_with_a_ping(own_home):
    with popen_engine(TAVRIN, timeout=300) as engine:
        # Depth 60 from the start would run for ages: the ping at 0.5 s ends it.
        result = engine.play(tavrin.Board(), tavrin.Limit(time=0.5))
        assert result.move in tavrin.Board().legal_moves and result.seconds < 120
        # The engine is in step afterwards: the next answer is for the next request.
        assert engine.play(tavrin.Board("X" * 60 + "O--- X"), tavrin.Limit(depth=1)).move == (5, 7)


# An engine that logs what it is sent (as JSON lines) and answers from a script: `go` with the
# next answer of its list, `hint` with the lines of two depths, as an engine that deepens does.
FAKE = r"""
import json, sys
log, answers = open(sys.argv[1], "a"), sys.argv[2].split(",")
for line in sys.stdin:
    log.write(json.dumps(line.rstrip("\n")) + "\n")
    log.flush()
    words = line.split()
    if words[:1] == ["nboard"]:
        print("set myname fake-2", flush=True)
    elif words[:1] == ["ping"]:
        print("pong", *words[1:], flush=True)
    elif words[:1] == ["go"]:
        print("status thinking", flush=True)
        answer = answers.pop(0)
        if answer == "die":
            sys.exit(3)
        print("=== " + answer, flush=True)
    elif words[:1] == ["hint"]:
        count = int(words[1])
        for depth, texts in ((1, ["C4 0.50", "D3-C3 1.50"]),
                             (2, ["D3-C3 -0.25", "F5d6C3 3.00 0 2 best", "E6 1,2", "C4 2.00"])):
            for text in texts[:count]:
                print(f"search {text} 0 {depth}" if " 0 " not in text else "search " + text, flush=True)
            print("nodestats 1000 0.1", flush=True)
    elif words[:1] == ["quit"]:
        break
"""


def fake_engine(tmp_path, *answers):
    (tmp_path / "fake.py").write_text(FAKE)
    log = tmp_path / "sent.log"
    command = shlex.join([sys.executable, str(tmp_path / "fake.py"), str(log), ",".join(answers)])
    return popen_engine(command, timeout=60), log


def sent(log):
    return [json.loads(line) for line in log.read_text().splitlines()]


def test_the_exchange_with_a_scripted_engine(tmp_path):
    engine, log = fake_engine(tmp_path, "D3/-1.5/0.2", "e6 2.25 0.1")
    lines = []
    engine.on_line = lines.append
    with engine:
        assert engine.name == "fake-2"
        board = tavrin.Board()
        board.push("f5")
        board.push("d6")
        board.pop()  # taken back: no part of what is sent
        # White to move after f5: its answer d3 is illegal there.
        with pytest.raises(EngineFault, match="illegal move: === D3/-1.5/0.2: not a legal move"):
            engine.play(board, tavrin.Limit(depth=4))
        result = engine.play(tavrin.Board(), tavrin.Limit(depth=4))
        assert (result.name, result.score.relative, result.score.white(), result.depth) == ("e6", 2.25, -2.25, 4)
        assert "status thinking" in lines
        infos = engine.analyse(tavrin.Board(), tavrin.Limit(depth=2), multipv=3)
        # The lines of the last depth, best first for black (an EVAL pair read as its first value);
        # c4's line of depth 1 is stale.
        assert [(i.name, i.score.relative, i.depth, i.line) for i in infos] == [
            ("f5", 3.0, 2, [(5, 4), (3, 5), (2, 2)]),
            ("e6", 1.0, 2, [(4, 5)]),
            ("d3", -0.25, 2, [(3, 2), (2, 2)]),
        ]
        assert "nodestats 1000 0.1" in lines
    game = f"(;GM[Othello]PC[tavrin]DT[]PB[]PW[]RE[?]TY[8]BO[8 {START_CELLS} *]"
    assert sent(log) == [
        "nboard 2",
        "set depth 5",
        "ping 1",
        "set depth 4",
        f"set game {game}B[f5];)",
        "go",
        f"set game {game};)",
        "go",
        "set depth 2",
        f"set game {game};)",
        "hint 3",
        "quit",
    ]


@pytest.mark.parametrize(
    ("answers", "fault"),
    [
        (["a1"], "illegal move: === a1"),  # no legal move at the start
        (["PA"], "illegal move: === PA"),  # a pass when black has moves
        (["zz"], "illegal move: === zz"),  # no square at all
        ([""], "illegal move: === : the answer names no move"),
        (["die"], r"crash: the engine ended before its answer \(exit status 3\)"),
    ],
)
def test_a_bad_answer_is_an_engine_fault(tmp_path, answers, fault):
    engine, _ = fake_engine(tmp_path, *answers)
    with engine, pytest.raises(EngineFault, match=fault):
        engine.play(tavrin.Board(), tavrin.Limit(depth=1))


def test_a_command_that_does_not_run_is_an_os_error(tmp_path):
    with pytest.raises(OSError):
        popen_engine(str(tmp_path / "no-such-engine"))
    with pytest.raises(OSError, match="empty"):
        popen_engine("")
