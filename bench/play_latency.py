"""How long `tavrin play` at a terminal makes its player wait with a large AI data file: from
the start to the first prompt, and from `quit` to the end of the run: after one move of each
side (the table changed and must be saved), and with nothing played.

    python bench/play_latency.py [AI_DATA_FILE] [RUNS]

The file defaults to a synthetic one of 10 million entries (some 350 MB) made by
BUILD/make_ai_data in a temporary directory (pass --make BUILD/make_ai_data); each run works
on a copy. The player's side is driven through a pseudo-terminal, as a person would. Also
printed: how long the save that the run leaves to a process of its own took to finish, until
the file is replaced."""

import os
import pty
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROMPT = b"Your move"


def read_until(fd: int, marker: bytes, seen: bytearray, timeout: float = 120.0) -> None:
    deadline = time.monotonic() + timeout
    while marker not in seen:
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {marker!r} in {bytes(seen[-400:])!r}")
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            raise EOFError(bytes(seen[-400:])) from None
        if not chunk:
            raise EOFError(bytes(seen[-400:]))
        seen += chunk


def one_run(path: str, move: bool) -> tuple[float, float, float]:
    before = os.stat(path).st_ino
    started = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(
            sys.executable,
            [sys.executable, "-m", "tavrin", "play", "--ai-data", path, "--depth", "6", "--color", "black"],
        )
    seen = bytearray()
    read_until(fd, PROMPT, seen)
    first_prompt = time.perf_counter() - started
    if move:
        os.write(fd, b"d3\n")
        del seen[:]
        read_until(fd, PROMPT, seen)  # the engine's reply, then the next prompt
    else:
        time.sleep(4)  # until the file has loaded
    os.write(fd, b"quit\n")
    quit_at = time.perf_counter()
    # The run's own end, not the terminal's: the saving child still holds the terminal.
    os.waitpid(pid, 0)
    quit_time = time.perf_counter() - quit_at
    # The save replaces the file by rename.
    while os.stat(path).st_ino == before and time.perf_counter() - quit_at < 60:
        time.sleep(0.002)
    saved = time.perf_counter() - quit_at
    os.close(fd)
    return first_prompt, quit_time, saved if move else float("nan")


def main() -> int:
    args = sys.argv[1:]
    make = None
    if args[:1] == ["--make"]:
        make, args = args[1], args[2:]
    runs = int(args[1]) if len(args) > 1 else 3
    with tempfile.TemporaryDirectory() as tmp:
        source = args[0] if args else os.path.join(tmp, "source.bin")
        if not args:
            if make is None:
                print("pass an AI data file or --make BUILD/make_ai_data", file=sys.stderr)
                return 2
            subprocess.run([make, source, "10000000"], check=True)
        size = os.path.getsize(source)
        print(f"tavrin play at a terminal, AI data file of {size / 2**20:.0f} MiB, {runs} runs (best, median):")
        for move in (True, False):
            figures = []
            for _ in range(runs):
                path = os.path.join(tmp, "ai.bin")
                shutil.copyfile(source, path)
                figures.append(one_run(path, move))
            print(
                "  after one move of each side (the table changed):"
                if move
                else "  nothing played, once the file has loaded (nothing to write):"
            )
            for name, column in zip(
                ("first prompt", "quit to the end of the run", "quit to the save's end"), zip(*figures)
            ):
                if move or name != "quit to the save's end":
                    print(f"    {name:28} {min(column):.3f} s  {statistics.median(column):.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
