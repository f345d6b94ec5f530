"""`tavrin play` shows the engine's progress in a status line rewritten in place, at a terminal only."""

import os
import pty
import re
import subprocess
import sys

LIVE = re.compile(r"\r\x1b\[K  thinking: depth (\d+), ([a-h][1-8]) [^\r]*?, \d+\.\d s")


def play(tmp_path, terminal: bool) -> str:
    """The engine (black) moves once at up to depth 4 on a time budget; the player quits."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"), TERM="dumb")
    argv = [
        sys.executable,
        "-m",
        "tavrin",
        "play",
        "--color",
        "white",
        "--time",
        "60",
        "--depth",
        "4",
        "--ai-data",
        str(tmp_path / "ai.bin"),
        "--seed",
        "1",
        "--record",
        str(tmp_path / "games.ggf"),
    ]
    if not terminal:
        return subprocess.run(argv, input="quit\n", capture_output=True, text=True, env=env, timeout=300).stdout
    leader, follower = pty.openpty()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=follower, stderr=subprocess.DEVNULL, env=env)
    os.close(follower)
    proc.stdin.write(b"quit\n")
    proc.stdin.close()
    out = b""
    while True:
        try:
            chunk = os.read(leader, 1 << 16)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        out += chunk
    os.close(leader)
    assert proc.wait(timeout=300) == 0
    return out.decode("utf-8", errors="replace")


def test_a_terminal_sees_each_finished_depth_then_the_line_cleared(tmp_path):
    out = play(tmp_path, terminal=True)
    live = LIVE.findall(out)
    assert [int(depth) for depth, _ in live] == [1, 2, 3, 4]
    assert {move for _, move in live} <= {"d3", "c4", "f5", "e6"}
    # The line is cleared before the engine's move is printed.
    after = out[out.rindex("thinking: depth 4") :]
    assert re.search(r"\r\x1b\[KThe engine plays [a-h][1-8]", after.replace("\r\n", "\n"))


def test_a_pipe_gets_no_status_line(tmp_path):
    out = play(tmp_path, terminal=False)
    assert "The engine plays" in out and "thinking:" not in out and "\x1b[K" not in out


def test_the_status_line_counts_the_positions_searched_so_far(tmp_path):
    out = play(tmp_path, terminal=True)
    counts = [int(n.replace(",", "")) for n in re.findall(r"thinking: depth \d+, [^\r]*?, ([\d,]+) positions, ", out)]
    assert len(counts) == 4 and counts[0] > 0 and counts == sorted(counts) and counts[-1] > counts[0]
