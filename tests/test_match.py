"""`tavrin match`: the engine against itself, and against engines that break the rules."""

import re
import shlex
import sys

import pytest

from tavrin.ggf import parse_game
from tavrin.protocol import parse_answer
from tavrin.rules import disc_difference

# Six empty squares, black to move: a short game for an openings file.
ENDGAME_LINE = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"

# An engine that speaks the protocol but answers go badly, as its first argument says.
BAD_ENGINE = """
import sys
mode = sys.argv[1]
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "nboard":
        print("set myname bad", flush=True)
    elif words[0] == "ping":
        print("pong", *words[1:], flush=True)
    elif words[0] == "go":
        if mode == "crash":
            sys.exit(3)
        if mode != "silent":
            # d4 is never empty; every opening position has a legal move.
            print({"taken": "=== D4/0.00/0.1", "garbage": "=== Z9", "pass": "=== PA"}[mode], flush=True)
    elif words[0] == "quit":
        break
"""


def tavrin_engine(tmp_path, depth, name):
    return f"{shlex.quote(sys.executable)} -m tavrin nboard --depth {depth} --ai-data {tmp_path / name}"


def table_row(stdout, number):
    """games, wins, draws, losses, discs, margin of engine `number` in the score table."""
    [row] = [line for line in stdout.splitlines() if line.startswith(f"[{number}] ")]
    return [int(n) for n in row.split()[-7:-1]]


def records(path):
    return [parse_game(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("openings", [None, ENDGAME_LINE], ids=["built-in openings", "openings file"])
def test_match_of_the_engine_against_itself(run_tavrin, tmp_path, openings):
    args = [tavrin_engine(tmp_path, 1, "a.bin"), tavrin_engine(tmp_path, 2, "b.bin"), "--record", "games.ggf"]
    if openings is None:
        args += ["--games", "4"]
    else:
        (tmp_path / "openings.txt").write_text(f"# one position\n\n{openings}\n")
        args += ["--openings", "openings.txt"]  # two games, one per colour
    run = run_tavrin("match", *args)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    games = records(tmp_path / "games.ggf")
    assert len(games) == (4 if openings is None else 2)
    for number, record in enumerate(games):
        # Each record replays legally to the end (parse_game checks every move) and says who won.
        assert record.game.over()
        assert int(record.tags["RE"]) == disc_difference(record.game.board)
        assert record.tags["PB"] == record.tags["PW"] == "tavrin"
        assert f"black: {args[number % 2]};" in record.tags["CO"]
    # The two games of an opening start alike.
    if openings is None:
        starts = [g.game.moves()[:6] for g in games]
        assert starts[0] == starts[1] != starts[2] == starts[3]
    one, two = table_row(run.stdout, 1), table_row(run.stdout, 2)
    assert one[0] == two[0] == len(games) and sum(one[1:4]) == len(games)
    assert (one[1], one[2], one[5]) == (two[3], two[2], -two[5])
    assert one[4] + two[4] == sum(sum(1 for row in r.game.board for v in row if v) for r in games)


@pytest.mark.parametrize(("mode", "says"), [pytest.param(mode, says, id=mode) for mode, says in [
    ("taken", "illegal move: === D4/0.00/0.1: move {n}: d4 is not a legal move for {side}"),
    ("garbage", "illegal move: === Z9: the answer 'Z9' is not a square or PA"),
    ("pass", "illegal move: === PA: move {n}: {side} cannot pass: there is a legal move"),
    ("crash", "crash: the engine ended before its move (exit status 3)"),
    ("silent", "timeout: no move within 1 s"),
]])
def test_an_engine_that_breaks_the_rules_loses_by_forfeit(run_tavrin, tmp_path, mode, says):
    (tmp_path / "bad.py").write_text(BAD_ENGINE)
    bad = f"{shlex.quote(sys.executable)} bad.py {mode}"
    # Only the silent engine waits out the timeout; the others get room on a busy machine.
    timeout = "1" if mode == "silent" else "30"
    run = run_tavrin("match", bad, tavrin_engine(tmp_path, 1, "ai.bin"), "--games", "2", "--timeout", timeout,
                     "--record", "games.ggf")
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("game ")]
    assert len(lines) == 2
    assert re.search(r"\[1\] bad black 0 - 64 \[2\] tavrin white: black forfeits, ", lines[0])
    assert re.search(r"\[2\] tavrin black 64 - 0 \[1\] bad white: white forfeits, ", lines[1])
    # The bad engine moves 7th as black, 8th as white.
    assert all(says.format(n=n, side=side) in line for line, n, side in zip(lines, (7, 8), ("black", "white")))
    assert table_row(run.stdout, 1) == [2, 0, 0, 2, 0, -128]
    # What was played before the fault is on record, with the forfeit as the result.
    first, second = records(tmp_path / "games.ggf")
    assert (first.tags["RE"], second.tags["RE"]) == (("-64:t", "+64:t") if mode == "silent" else ("-64:r", "+64:r"))
    assert (len(first.game.plies), len(second.game.plies)) == (6, 7)
    assert first.tags["PB"] == second.tags["PW"] == "bad"


def test_an_engine_that_cannot_start_is_refused(run_tavrin, tmp_path):
    run = run_tavrin("match", str(tmp_path / "no-such-engine"), "true")
    assert run.returncode == 1
    assert run.stderr.startswith("tavrin match: engine 1 ") and "does not start" in run.stderr


@pytest.mark.parametrize(("answer", "move", "value"), [
    ("F5/-1.50/0.3", (5, 4), -1.5),
    ("d6 -1.00 0.0", (3, 5), -1.0),  # the spaced form some engines write
    ("PA", None, None),
    ("c3//2.4", (2, 2), None),
    ("E6/nan/1", (4, 5), None),
    ("E6/+big", (4, 5), None),
])
def test_answers_in_the_forms_engines_write(answer, move, value):
    assert parse_answer(answer) == (move, value)
