"""`tavrin match`: what engines are sent, how results count, the engine against itself, engines that break the rules."""

import os
import re
import shlex
import sys

import pytest

from tavrin.cli import main
from tavrin.commands import match
from tavrin.ggf import parse_game, parse_games
from tavrin.protocol import parse_answer
from tavrin.rules import final_margin

from conftest import run_python

# Six empty squares, black to move: a short game for an openings file.
ENDGAME_LINE = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX X"

# An engine that writes every line it is sent to the file of its first argument,
# calls itself by its second and plays the first legal move, in the rules' order.
LISTENER = """
import sys
from tavrin.ggf import parse_game, parse_move_text
from tavrin.protocol import protocol_move
log, name = open(sys.argv[1], "a"), sys.argv[2]
game = None
for line in sys.stdin:
    log.write(line)
    log.flush()
    words = line.split()
    if words[:1] == ["nboard"]:
        print("set myname", name, flush=True)
    elif words[:1] == ["ping"]:
        print("pong", *words[1:], flush=True)
    elif words[:2] == ["set", "game"]:
        game = parse_game(line.split(None, 2)[2]).game
    elif words[:1] == ["move"]:
        game.play(parse_move_text(words[1])[0])
    elif words[:1] == ["go"]:
        moves = game.legal_moves()
        print("===", protocol_move(moves[0] if moves else None), flush=True)
    elif words[:1] == ["quit"]:
        break
"""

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


def listener(tmp_path, log, name="listener", *extra):
    """The command line of a LISTENER engine, written into tmp_path, logging to tmp_path / log."""
    script = tmp_path / "listener.py"
    script.write_text(LISTENER)
    return shlex.join([sys.executable, str(script), str(tmp_path / log), name, *extra])


def position(side, **squares):
    """A position line: the given squares (a1="X") on an empty board, `side` to move."""
    cells = ["-"] * 64
    for square, glyph in squares.items():
        cells[8 * (int(square[1]) - 1) + ord(square[0]) - ord("a")] = glyph
    return "".join(cells) + " " + side


def tavrin_engine(tmp_path, name):
    return f"{shlex.quote(sys.executable)} -m tavrin nboard --ai-data {tmp_path / name}"


def table_row(stdout, number):
    """games, wins, draws, losses, discs, margin of engine `number` in the score table."""
    [row] = [line for line in stdout.splitlines() if line.startswith(f"[{number}] ")]
    return [int(n) for n in row.split()[-7:-1]]


def records(path):
    return [parse_game(line) for line in path.read_text().splitlines()]


def received(tmp_path, log):
    return (tmp_path / log).read_text().splitlines()


_TAG = re.compile(r"([A-Z]+)\[((?:[^\]\\]|\\.)*)\]")


@pytest.mark.parametrize("openings", [None, ENDGAME_LINE], ids=["built-in openings", "openings file"])
def test_match_of_the_engine_against_itself(run_tavrin, tmp_path, openings):
    engines = [tavrin_engine(tmp_path, "a.bin"), tavrin_engine(tmp_path, "b.bin")]
    args = [*engines, "--depth1", "1", "--depth2", "2", "--record", "games.ggf"]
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
        assert int(record.tags["RE"]) == final_margin(record.game.board)
        assert record.tags["PB"] == record.tags["PW"] == "tavrin"
        assert f"black at depth {number % 2 + 1}: {engines[number % 2]};" in record.tags["CO"]
    # The two games of an opening start alike.
    if openings is None:
        starts = [g.game.moves()[:6] for g in games]
        assert starts[0] == starts[1] != starts[2] == starts[3]
    one, two = table_row(run.stdout, 1), table_row(run.stdout, 2)
    assert one[0] == two[0] == len(games) and sum(one[1:4]) == len(games)
    assert (one[1], one[2], one[5]) == (two[3], two[2], -two[5])
    assert one[4] + two[4] == 64 * len(games)


def test_engines_are_sent_what_nboard_sends(run_tavrin, tmp_path):
    """Short tags only: long command lines stay in the record's comment, long names are cut."""
    long_word = "x" * 300
    engines = [listener(tmp_path, "one.log", "Long]" + "N" * 1000, long_word), listener(tmp_path, "two.log")]
    (tmp_path / "openings.txt").write_text(position("X", a1="X", b1="O", h8="O") + "\n")
    run = run_tavrin("match", *engines, "--openings", "openings.txt", "--timeout", "45", "--record", "games.ggf")
    assert run.returncode == 0, run.stderr
    for log in ("one.log", "two.log"):
        games = [line for line in received(tmp_path, log) if line.startswith("set game ")]
        assert len(games) == 2
        for line in games:
            tags = _TAG.findall(line)
            assert [tag for tag, _ in tags if tag not in ("B", "W")] == [
                "GM",
                "PC",
                "DT",
                "PB",
                "PW",
                "RE",
                "TI",
                "TY",
                "BO",
            ]
            assert all(len(value) <= 255 for _, value in tags)
            assert dict(tags)["TI"] == "45"
    first, second = records(tmp_path / "games.ggf")
    assert first.tags["PB"] == second.tags["PW"] == "Long_" + "N" * 27
    assert first.tags["TI"] == "45"
    assert f"black at depth 5: {engines[0]};" in first.tags["CO"] and long_word in first.tags["CO"]


@pytest.mark.parametrize(
    ("options", "depths"),
    [
        ([], (5, 5)),
        (["--depth", "7"], (7, 7)),
        (["--depth1", "3"], (3, 5)),
        (["--depth", "7", "--depth2", "2"], (7, 2)),
    ],
)
def test_every_engine_is_sent_a_depth(run_tavrin, tmp_path, options, depths):
    (tmp_path / "openings.txt").write_text(position("X", a1="X", b1="O", h8="O") + "\n")
    run = run_tavrin(
        "match",
        listener(tmp_path, "one.log"),
        listener(tmp_path, "two.log"),
        "--openings",
        "openings.txt",
        "--games",
        "1",
        *options,
    )
    assert run.returncode == 0, run.stderr
    for log, depth in zip(("one.log", "two.log"), depths, strict=True):
        lines = received(tmp_path, log)
        # Before any game, and only the one depth.
        assert [line for line in lines if line.startswith("set depth")] == [f"set depth {depth}"]
        first_game = next(i for i, line in enumerate(lines) if line.startswith("set game"))
        assert lines.index(f"set depth {depth}") < first_game


def test_results_by_the_standard_count(run_tavrin, tmp_path):
    """Games that end with empty squares: the empties go to the winner, or half each in a draw."""
    (tmp_path / "openings.txt").write_text(
        "\n".join(
            [
                position("X", a1="X", b1="O", h8="O"),  # black takes b1: 3 to 1, 60 empty
                position("O", a1="O", b1="X", h8="X"),  # the same for white
                position("X", a1="X", b1="O", h7="O", g8="O", h8="O"),  # 3 to 3, 58 empty
            ]
        )
        + "\n"
    )
    run = run_tavrin(
        "match",
        listener(tmp_path, "one.log"),
        listener(tmp_path, "two.log"),
        "--openings",
        "openings.txt",
        "--record",
        "games.ggf",
    )
    assert run.returncode == 0, run.stderr
    assert [r.tags["RE"] for r in records(tmp_path / "games.ggf")] == ["+62", "+62", "-62", "-62", "+0", "+0"]
    lines = [line for line in run.stdout.splitlines() if line.startswith("game ")]
    assert [re.search(r"black (\d+ - \d+) ", line).group(1) for line in lines] == [
        "63 - 1",
        "63 - 1",
        "1 - 63",
        "1 - 63",
        "32 - 32",
        "32 - 32",
    ]
    assert lines[-1].endswith(": draw")
    assert table_row(run.stdout, 1) == table_row(run.stdout, 2) == [6, 2, 2, 2, 192, 0]


@pytest.mark.parametrize(
    ("mode", "says"),
    [
        pytest.param(mode, says, id=mode)
        for mode, says in [
            ("taken", "illegal move: === D4/0.00/0.1: move {n}: d4 is not a legal move for {side}"),
            ("garbage", "illegal move: === Z9: the answer 'Z9' is not a square or PA"),
            ("pass", "illegal move: === PA: move {n}: {side} cannot pass: there is a legal move"),
            ("crash", "crash: the engine ended before its move (exit status 3)"),
            ("silent", "timeout: no move within 1 s"),
        ]
    ],
)
def test_an_engine_that_breaks_the_rules_loses_by_forfeit(run_tavrin, tmp_path, mode, says):
    (tmp_path / "bad.py").write_text(BAD_ENGINE)
    bad = f"{shlex.quote(sys.executable)} bad.py {mode}"
    # Only the silent engine waits out the timeout; the others get room on a busy machine.
    timeout = "1" if mode == "silent" else "30"
    run = run_tavrin(
        "match",
        bad,
        listener(tmp_path, "good.log", "good"),
        "--games",
        "2",
        "--timeout",
        timeout,
        "--record",
        "games.ggf",
    )
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("game ")]
    assert len(lines) == 2
    assert re.search(r"\[1\] bad black 0 - 64 \[2\] good white: black forfeits, ", lines[0])
    assert re.search(r"\[2\] good black 64 - 0 \[1\] bad white: white forfeits, ", lines[1])
    # The bad engine moves 7th as black, 8th as white.
    assert all(
        says.format(n=n, side=side) in line for line, n, side in zip(lines, (7, 8), ("black", "white"), strict=True)
    )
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


@pytest.mark.parametrize(
    ("answer", "move", "value"),
    [
        ("F5/-1.50/0.3", (5, 4), -1.5),
        ("d6 -1.00 0.0", (3, 5), -1.0),  # the spaced form some engines write
        ("PA", None, None),
        ("c3//2.4", (2, 2), None),
        ("E6/nan/1", (4, 5), None),
        ("E6/+big", (4, 5), None),
    ],
)
def test_answers_in_the_forms_engines_write(answer, move, value):
    assert parse_answer(answer) == (move, value)


# An engine that speaks the protocol, names itself "hostile" and answers its Nth go with the Nth
# of its arguments after the first, counted across its restarts in the file of its first argument.
HOSTILE_ENGINE = """
import sys
count, answers = sys.argv[1], sys.argv[2:]
for line in sys.stdin:
    words = line.split()
    if words[:1] == ["nboard"]:
        print("set myname hostile", flush=True)
    elif words[:1] == ["ping"]:
        print("pong", *words[1:], flush=True)
    elif words[:1] == ["go"]:
        with open(count, "a+") as f:
            f.seek(0)
            n = len(f.read())
            f.write(".")
        print("===", answers[n % len(answers)], flush=True)
    elif words[:1] == ["quit"]:
        break
"""

HOSTILE_ANSWERS = [";)(;", "]", "\\", "[", "(;GM[Othello]B[f5];)", "f5];)(;GM[", "\\;)", ";\\)"]


def test_hostile_answers_are_recorded_so_that_the_record_reads_back(run_tavrin, tmp_path, capsys):
    (tmp_path / "hostile.py").write_text(HOSTILE_ENGINE)
    hostile = shlex.join([sys.executable, "hostile.py", "count", *HOSTILE_ANSWERS])
    (tmp_path / "openings.txt").write_text(ENDGAME_LINE + "\n")
    run = run_tavrin(
        "match",
        hostile,
        listener(tmp_path, "good.log"),
        "--openings",
        "openings.txt",
        "--games",
        str(len(HOSTILE_ANSWERS)),
        "--timeout",
        "30",
        "--record",
        "games.ggf",
    )
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("game ")]
    text = (tmp_path / "games.ggf").read_text()
    games = parse_games(text)
    assert len(lines) == len(games) == len(text.splitlines()) == len(HOSTILE_ANSWERS)
    for answer, line, game in zip(HOSTILE_ANSWERS, lines, games, strict=True):
        assert f"forfeits, illegal move: === {answer}: " in line
        assert f"forfeits, illegal move: === {answer}: " in game.tags["CO"]
    # As `analyze --game` reads them.
    path = str(tmp_path / "games.ggf")
    assert (
        main(["analyze", "--depth", "1", "--game", path, "--game-number", "6", "--ai-data", str(tmp_path / "ai.bin")])
        == 0
    )
    assert capsys.readouterr().out.startswith("1 moves, ")


# On go, a line without end: megabyte upon megabyte of x, then, for a reader that held it
# all, a newline at last.
ENDLESS_LINE = """
import sys
for line in sys.stdin:
    words = line.split()
    if words[:1] == ["nboard"]:
        print("set myname endless", flush=True)
    elif words[:1] == ["ping"]:
        print("pong", *words[1:], flush=True)
    elif words[:1] == ["go"]:
        chunk = "x" * (1 << 20)
        for _ in range(400):
            sys.stdout.write(chunk)
        print(flush=True)
    elif words[:1] == ["quit"]:
        break
"""

# Runs a command and prints the peak memory of the largest process under it, in KB, then its
# exit status and output.
PEAK_MEMORY = """
import resource, subprocess, sys
run = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=300)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, run.returncode)
print(run.stdout + run.stderr)
"""


def test_an_endless_line_forfeits_the_game_and_holds_no_memory(tmp_path):
    (tmp_path / "endless.py").write_text(ENDLESS_LINE)
    endless = shlex.join([sys.executable, str(tmp_path / "endless.py")])
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))
    run = run_python(
        PEAK_MEMORY,
        sys.executable,
        "-m",
        "tavrin",
        "match",
        endless,
        listener(tmp_path, "good.log"),
        "--games",
        "2",
        "--timeout",
        "30",
        cwd=tmp_path,
        env=env,
    )
    head, out = run.stdout.split("\n", 1)
    peak_kb, code = map(int, head.split())
    assert code == 0, out
    lines = [line for line in out.splitlines() if line.startswith("game ")]
    assert len(lines) == 2
    assert all(
        "endless" in line and "forfeits, overlong line: a line of more than 65,536 bytes" in line for line in lines
    )
    # 400 MB came at the match; it held a few of them at most (the interpreter itself takes some 50).
    assert peak_kb < 200_000, out


# An engine that greets as its first argument says: never a pong, or an exit at once; each
# start is a line in the file of its second argument.
NO_GREETING = """
import sys
mode, starts = sys.argv[1], sys.argv[2]
open(starts, "a").write("start\\n")
if mode == "exit":
    sys.exit(0)
for line in sys.stdin:
    if line.startswith("nboard"):
        print("set myname mute", flush=True)
"""


@pytest.mark.parametrize(
    ("mode", "says"),
    [
        ("silent", "timeout: no pong within 5 s"),
        ("exit", "crash: the engine "),
    ],
)
def test_an_engine_that_fails_its_greeting_forfeits_its_games(tmp_path, capsys, monkeypatch, mode, says):
    monkeypatch.setattr(match, "START_TIMEOUT", 5.0)
    (tmp_path / "mute.py").write_text(NO_GREETING)
    mute = shlex.join([sys.executable, str(tmp_path / "mute.py"), mode, str(tmp_path / "starts")])
    (tmp_path / "openings.txt").write_text(position("X", a1="X", b1="O", h8="O") + "\n")
    code = main(
        [
            "match",
            mute,
            listener(tmp_path, "good.log", "good"),
            "--openings",
            str(tmp_path / "openings.txt"),
            "--games",
            "3",
            "--timeout",
            "5",
            "--record",
            str(tmp_path / "games.ggf"),
        ]
    )
    out, err = capsys.readouterr()
    assert code == 0, err
    assert f"tavrin match: engine 1 {mute!r} does not start: {says}" in err and "it forfeits its games" in err
    lines = [line for line in out.splitlines() if line.startswith("game ")]
    assert len(lines) == 3 and all(f"forfeits, {says}" in line for line in lines)
    assert table_row(out, 1) == [3, 0, 0, 3, 0, -192] and table_row(out, 2) == [3, 3, 0, 0, 192, 192]
    # Started once: an engine that cannot greet is not made to wait out its timeout again.
    assert (tmp_path / "starts").read_text() == "start\n"
    assert len(records(tmp_path / "games.ggf")) == 3


@pytest.mark.parametrize(
    ("engine_options", "match_options", "warned"),
    [
        ((["--time", "1"], []), [], [1]),
        (([], ["--time=0.5"]), ["--depth", "12"], [2]),
        ((["--time", "1"], ["--time", "1"]), ["--depth1", "60"], [2]),
        ((["--time", "1"], ["--depth", "4"]), ["--depth", "60"], []),
    ],
)
def test_an_engine_on_a_time_budget_is_warned_of_the_depth_sent(
    tmp_path, capsys, engine_options, match_options, warned
):
    engines = [listener(tmp_path, f"{n}.log", f"e{n}", *extra) for n, extra in enumerate(engine_options, 1)]
    (tmp_path / "openings.txt").write_text(position("X", a1="X", b1="O", h8="O") + "\n")
    code = main(["match", *engines, "--openings", str(tmp_path / "openings.txt"), "--games", "1", *match_options])
    err = capsys.readouterr().err
    assert code == 0, err
    warnings = err.splitlines()
    assert all(line.startswith("tavrin: warning: engine ") for line in warnings)
    assert [int(line.split()[3]) for line in warnings] == warned
    for number, line in zip(warned, warnings, strict=True):
        assert "started with --time" in line and f"--depth{number} 60 lets the time govern" in line


@pytest.mark.parametrize(
    ("games", "row"),
    [
        # (own discs, other's discs) of each game -> wins, draws, losses, discs, margin, score
        ([(40, 24), (32, 32), (20, 44)], (1, 1, 1, 92, -8, 50.0)),
        ([(32, 32), (32, 32)], (0, 2, 0, 64, 0, 50.0)),
        ([(64, 0), (33, 31), (32, 32), (0, 64)], (2, 1, 1, 129, 2, 62.5)),
        ([], (0, 0, 0, 0, 0, 0.0)),
    ],
)
def test_a_tally_scores_a_draw_as_half_a_win(games, row):
    tally = match.Tally()
    for own, other in games:
        tally.add(own, other)
    assert (tally.wins, tally.draws, tally.losses, tally.discs, tally.margin, tally.score) == row
    assert tally.games == len(games)
