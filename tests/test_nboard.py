"""`tavrin nboard` driven as a GUI drives it: a scripted session through a pipe."""

import re
import subprocess

import pytest

from tavrin.game import Game
from tavrin.notation import parse_cells, square_name

# Six empty squares, black to move; along h1 a7 a2 white must then pass,
# black plays b3, white c3, black must pass, and white's a1 ends the game
# at black 52, white 12.
ENDGAME_CELLS = "-XXXXXX--OOOOOXOO--XXXXOOOOXXXXOOOOXXXXOOOOOOXXX-XXXXOXXXXXXXXXX"
ENDGAME_BO = "BO[8 " + ENDGAME_CELLS.replace("X", "*") + " *]"
TO_WHITE_PASS = f"(;GM[Othello]PC[test]PB[a]PW[b]TY[8]{ENDGAME_BO}B[h1]W[a7/1.00/0.5]B[a2];)"
AFTER_WHITE_PASS = TO_WHITE_PASS.replace(";)", "W[PA];)")
START_MOVES = {"D3", "C4", "F5", "E6"}

PROTOCOL_LINE = re.compile(
    r"set myname \S+|pong \d+|=== (PA|[A-H][1-8]/-?\d+\.\d\d/\d+\.\d+)|search (PA|[A-H][1-8]) -?\d+\.\d\d 0 (\d+|100%)"
    r"|status .*|nodestats \d+ \d+\.\d+|learned|analysis \d+ -?\d+\.\d\d"
)

MALFORMED = [
    ("set game (;GM[Othello]B[f5]W[f5];)", "f5 is not a legal move for white"),
    ("set game (;GM[Othello]B[f5]", "starts with '(;' and ends with ';)'"),
    ("set game", "starts with '(;'"),
    ("move a1", "a1 is not a legal move for white"),
    ("move z9/1.0", "'z9' is not a square or PA"),
    ("frobnicate 3", "unknown command 'frobnicate'"),
    ("set colour red", "unknown setting 'colour'"),
    ("set depth 61", "set depth must be from 1 to 60; got 61"),
    ("hint 0", "hint must be 1 or more; got 0"),
    ("hint all", "hint must be a whole number; got 'all'"),
]


def legal_names(game: Game) -> set[str]:
    return {square_name(m).upper() for m in game.legal_moves()}


def endgame(*moves):
    return Game.from_moves(list(moves), parse_cells(ENDGAME_CELLS))


SEARCHES = {"go", "hint", "analyze"}


def _search_over(line):
    """The last line of a search command's answer: its move, the end of its hints or of its
    analysis, or the one status line of a refusal."""
    return line.startswith(("=== ", "status hint done", "status analysis done")) or (
        line.startswith("status ")
        and not line.startswith(
            ("status thinking", "status solving", "status hint at ", "status hint for ", "status hint solved")
        )
    )


def session(start_tavrin, tmp_path, commands, *args):
    """Send `commands` as a GUI does, each followed by a ping and the next one only after its
    pong, and split stdout at the pongs: one list of reply lines per command. The stream is
    checked to hold only protocol lines."""
    proc = start_tavrin("nboard", "--ai-data", str(tmp_path / "ai.bin"), "--seed", "1", *args)
    out = []
    for i, command in enumerate(commands):
        proc.stdin.write(f"{command}\n")
        proc.stdin.flush()
        # A ping during a search would end it: wait for the search's last line first.
        while command.split()[0] in SEARCHES and not _search_over(line := proc.stdout.readline()):
            assert line, "nboard ended during a search"
            out.append(line)
        if command.split()[0] in SEARCHES:
            out.append(line)
        proc.stdin.write(f"ping {i}\n")
        proc.stdin.flush()
        while (line := proc.stdout.readline()) and line != f"pong {i}\n":
            out.append(line)
        out.append(line)
    rest, err = proc.communicate(timeout=120)
    run = subprocess.CompletedProcess(proc.args, proc.returncode, "".join(out) + rest, err)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    bad = [line for line in lines if not PROTOCOL_LINE.fullmatch(line)]
    assert not bad, bad
    replies, block = [], []
    for line in lines:
        if line == f"pong {len(replies)}":
            replies.append(block)
            block = []
        else:
            block.append(line)
    assert len(replies) == len(commands) and block == [], run.stdout
    return replies, run


def searches(block):
    """(move, eval, depth token) of each search line, the status lines dropped."""
    return [(w[1], float(w[2]), w[4]) for w in (line.split() for line in block) if w[0] == "search"]


def plain(block):
    """The answers of a block, without the live information (status and nodestats lines)."""
    return [line for line in block if not line.startswith(("status ", "nodestats "))]


def test_a_gui_session_through_passes_to_the_end(start_tavrin, tmp_path):
    commands = [
        "nboard 2",
        "set depth 2",
        "hint 64",
        f"set game {AFTER_WHITE_PASS}",
        "hint 64",
        "go",
        "hint 1",
        f"set game {TO_WHITE_PASS}",
        "go",
        "hint 64",
        *(line for line, _ in MALFORMED),
        "go",
        "move PA",
        "move b3/1.5/0.2",
        "move c3",
        "move pa",
        "go",
        "analyze",
        "set contempt 0",
        "set contempt 25",
        "learn",
    ]
    replies, run = session(start_tavrin, tmp_path, commands)
    by = dict(zip(commands, replies, strict=True))
    assert replies[0] == ["set myname tavrin"]
    assert replies[1] == []

    # Hints: every legal move once, best first, one depth token for the lot.
    start = searches(replies[2])
    assert {m for m, _, _ in start} == START_MOVES and len(start) == 4
    after_pass = searches(replies[4])
    assert {m for m, _, _ in after_pass} == legal_names(endgame((7, 0), (0, 6), (0, 1), None))
    for hint, token in ((start, "2"), (after_pass, "100%")):
        assert [v for _, v, _ in hint] == sorted((v for _, v, _ in hint), reverse=True)
        assert {d for _, _, d in hint} == {token}  # six empty squares are solved exactly
    assert searches(replies[6]) == after_pass[:1]

    # go answers for the position after the trailing pass, and does not play the move.
    [answer] = plain(replies[5])
    assert answer.split()[1].split("/")[0] in legal_names(endgame((7, 0), (0, 6), (0, 1), None))
    # Without the pass in the record, white must pass.
    assert plain(replies[8]) == ["=== PA"]
    assert [m for m, _, _ in searches(replies[9])] == ["PA"]

    # Each malformed line: one status line, the reason on stderr, and nothing changed.
    for line, reason in MALFORMED:
        assert len(by[line]) == 1 and by[line][0].startswith("status ") and reason in by[line][0], line
        assert reason in run.stderr
    assert "Traceback" not in run.stderr
    assert plain(replies[10 + len(MALFORMED)]) == ["=== PA"]

    # a1 is white's last move: the value of a finished game is its disc difference, white's side.
    rest = dict(zip(commands[11 + len(MALFORMED) :], replies[11 + len(MALFORMED) :], strict=True))
    assert all(rest[m] == [] for m in ("move PA", "move b3/1.5/0.2", "move c3", "move pa"))
    assert re.fullmatch(r"=== A1/-40\.00/\d+\.\d{3}", plain(rest["go"])[0])
    analysis = plain(rest["analyze"])
    assert [line.split()[:2] for line in analysis] == [["analysis", str(k)] for k in range(8)]
    assert analysis[-1] == "analysis 7 -40.00"
    assert rest["set contempt 0"] == rest["set contempt 25"] == []
    assert run.stderr.count("set contempt is accepted") == 1
    assert rest["learn"] == ["learned"]
    assert (tmp_path / "ai.bin").read_bytes()[:5] == b"TAVRN"


@pytest.mark.parametrize("stdin", ["nboard 2\nquit\nhint 64\n", "nboard 2\n"], ids=["quit", "end of input"])
def test_quit_or_end_of_input_saves_and_exits_0(run_tavrin, tmp_path, stdin):
    run = run_tavrin("nboard", "--ai-data", str(tmp_path / "ai.bin"), stdin=stdin)
    assert (run.returncode, run.stdout, run.stderr) == (0, "set myname tavrin\n", "")
    assert (tmp_path / "ai.bin").read_bytes()[:5] == b"TAVRN"


def test_time_budget_and_a_depth_set_later(start_tavrin, tmp_path):
    replies, _ = session(start_tavrin, tmp_path, ["nboard 2", "go", "set depth 1", "go"], "--time", "0.2")
    assert plain(replies[1])[0].split()[1].split("/")[0] in START_MOVES
    # The depth the GUI sets caps the time-budgeted search.
    assert re.fullmatch(r"=== [A-H][1-8]/-?\d+\.\d\d/\d+\.\d{3}", plain(replies[3])[0])
    assert any(line.startswith("status depth 1, ") for line in replies[3])


LIVE = re.compile(r"status thinking: depth (\d+), ([A-H][1-8]) (-?\d+\.\d\d), \d+\.\d\d s")


def test_go_reports_each_finished_depth_and_solves_their_nodes(start_tavrin, tmp_path):
    game = f"set game (;GM[Othello]PC[test]TY[8]{ENDGAME_BO};)"
    replies, _ = session(
        start_tavrin, tmp_path, ["nboard 2", "set depth 4", "go", game, "go", "hint 64"], "--time", "60"
    )
    live = [LIVE.fullmatch(line) for line in replies[2] if line.startswith("status thinking: depth")]
    assert [int(m.group(1)) for m in live] == [1, 2, 3, 4]
    assert {m.group(2) for m in live} <= START_MOVES
    # The answer is the last finished depth's: its value is the one the last status line gave.
    assert plain(replies[2])[0].split()[1].split("/")[1] == live[-1].group(3)
    # Six empty squares are solved: the solver says how many positions it visited.
    for block in (replies[4], replies[5]):
        nodes = [line.split() for line in block if line.startswith("nodestats ")]
        assert len(nodes) == 1 and int(nodes[0][1]) > 0


def test_a_hint_on_a_time_budget_sends_the_lines_of_each_finished_depth(start_tavrin, tmp_path):
    replies, _ = session(start_tavrin, tmp_path, ["nboard 2", "set depth 4", "hint 64", "hint 2"], "--time", "60")
    for block, count in ((replies[2], 4), (replies[3], 2)):
        lines = searches(block)
        depths = [int(d) for _, _, d in lines]
        # Depth by depth, best first within each: the GUI keeps the last depth's lines.
        assert depths == [d for d in (1, 2, 3, 4) for _ in range(count)]
        for d in (1, 2, 3, 4):
            at = [(m, v) for m, v, t in lines if t == str(d)]
            assert {m for m, _ in at} <= START_MOVES and [v for _, v in at] == sorted((v for _, v in at), reverse=True)


def _live(block):
    """(kind, nodes) of each live line before the block's final answer: 'status' for a finished
    depth's status line, 'nodes' for a nodestats line."""
    out: list[tuple[str, int | None]] = []
    for line in block:
        if line.startswith(("=== ", "status hint done")):
            break
        if line.startswith("status thinking: depth"):
            out.append(("status", None))
        elif line.startswith("nodestats "):
            out.append(("nodes", int(line.split()[1])))
    return out


def test_go_and_hint_send_status_and_growing_node_counts_before_their_answer(start_tavrin, tmp_path):
    replies, _ = session(start_tavrin, tmp_path, ["nboard 2", "set depth 5", "go", "hint 3"], "--time", "60")
    for block, strictly in ((replies[2], True), (replies[3], False)):
        live = _live(block)
        # Each of depths 1 to 5: its status line, then the positions searched so far.
        assert [kind for kind, _ in live] == ["status", "nodes"] * 5, block
        counts = [n for kind, n in live if kind == "nodes"]
        # A hint searches its depths side by side: a depth that finished before a shallower
        # one is told with it, at the same count.
        grows = all(a < b if strictly else a <= b for a, b in zip(counts, counts[1:], strict=False))
        assert counts[0] > 0 and grows and counts[-1] > counts[0], counts
    # The hint's search lines of each depth come after that depth's node count, the last ones
    # before its closing status.
    hint = replies[3]
    assert [int(d) for _, _, d in searches(hint)] == [d for d in range(1, 6) for _ in range(3)]
    assert hint.index("status hint done for up to 60 s") > max(i for i, x in enumerate(hint) if x.startswith("search"))


def test_a_hint_on_a_time_budget_answers_within_it_as_deep_as_it_allows(start_tavrin, tmp_path):
    # A quiet opening position: within one second the hint goes well past depth 1.
    replies, _ = session(start_tavrin, tmp_path, ["nboard 2", "hint 4"], "--time", "1")
    final = searches(replies[1])[-4:]
    assert {m for m, _, _ in final} == START_MOVES
    assert len({d for _, _, d in final}) == 1 and int(final[0][2]) > 1
