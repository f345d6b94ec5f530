"""Long searches end when asked: a signal, a GUI's next command, a time budget."""

import re
import signal
import time

import pytest

from tavrin.ggf import parse_games

OPENING = "-" * 27 + "OX------XO" + "-" * 27 + " X"


def wait_for(stream, prefix):
    for line in stream:
        if line.startswith(prefix):
            return line
    raise AssertionError(f"no line starting {prefix!r}")


@pytest.mark.parametrize(("signum", "code"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["INT", "TERM"])
def test_a_signal_ends_a_deep_search_at_once(start_tavrin, tmp_path, signum, code):
    proc = start_tavrin("analyze", OPENING, "--depth", "30", "--ai-data", str(tmp_path / "ai.bin"))
    wait_for(proc.stdout, "    a b c d")  # the board is drawn just before the search starts
    time.sleep(0.3)
    proc.send_signal(signum)
    began = time.monotonic()
    _, err = proc.communicate(timeout=30)
    # A depth-30 search from the opening would run for days: this one was cut short.
    assert proc.returncode == code and time.monotonic() - began < 10, err
    assert "Traceback" not in err


def test_nboard_ends_a_search_when_the_gui_pings_and_answers_after_the_move(start_tavrin, tmp_path):
    proc = start_tavrin("nboard", "--ai-data", str(tmp_path / "ai.bin"), "--seed", "1", "--solve", "0")
    proc.stdin.write("nboard 2\nset depth 30\ngo\n")
    proc.stdin.flush()
    wait_for(proc.stdout, "status thinking")
    time.sleep(0.3)
    proc.stdin.write("ping 7\n")
    proc.stdin.flush()
    began = time.monotonic()
    answer = wait_for(proc.stdout, "===")
    pong = wait_for(proc.stdout, "pong")
    assert time.monotonic() - began < 10
    assert re.fullmatch(r"=== [A-H][1-8]/-?\d+\.\d\d/\d+\.\d+\n", answer) and pong == "pong 7\n"
    proc.stdin.write("quit\n")
    proc.stdin.flush()
    proc.communicate(timeout=30)
    assert proc.returncode == 0


def test_a_time_budget_is_kept_by_every_decision(run_tavrin, tmp_path):
    record = tmp_path / "games.ggf"
    run = run_tavrin(
        "selfplay",
        "--time",
        "0.1",
        "--solve",
        "0",
        "--seed",
        "3",
        "--ai-data",
        str(tmp_path / "ai.bin"),
        "--record",
        str(record),
    )
    assert run.returncode == 0, run.stderr
    [game] = parse_games(record.read_text())
    spent = [p.seconds for p in game.game.plies if p.move is not None]
    assert None not in spent, "every move of the record has its time"
    # The depth in progress is abandoned at the deadline; the rest is the move's
    # bookkeeping. A loaded machine adds some, hence the margin: a depth finished past
    # the deadline takes several times the budget, and an unbounded one far longer.
    assert spent and max(s for s in spent if s is not None) < 0.1 + 1.5
