"""Ctrl-C and SIGTERM end every load of the AI data file and every data tool at once: the run
exits with 130 or 143, the file is as it was, and nothing half-loaded is saved. The reads of
the file are slowed by a preloaded shim (slow_read.c), so that the signal arrives while they
are in progress; the waits for a save in progress are made by holding the file's lock here."""

import fcntl
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import ai_file_bytes
from conftest import seeded_keys

SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]
SIGNAL_IDS = ["INT", "TERM"]
# From the signal to the end of the process, on a loaded machine: far above the few
# milliseconds it takes (a read in progress ends first: up to the shim's pause, for a load on
# a thread of its own), far below the 40 seconds that the slowed reading takes.
PROMPTLY = 5.0
SLOW_READ_MS = 800
RECORDS = 100_000  # 3.3 MB: read 64 KB a time at 0.8 s a read

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the shim is preloaded after the sanitizers' runtime only by hand",
)


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler for the slow-read shim")
    lib = tmp_path_factory.mktemp("shim") / "slow_read.so"
    subprocess.run(
        [cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(Path(__file__).with_name("slow_read.c")), "-ldl"],
        check=True,
    )
    return lib


def keys():
    ai = seeded_keys(4)
    return (*ai.zob_b, *ai.zob_w, ai.player_b, ai.player_w)


def big_file(path):
    path.write_bytes(ai_file_bytes.build(keys(), RECORDS, 1))
    return path


class Run:
    """`python -m tavrin ARGS` (or a script) in tmp_path, its reads of *.bin files slowed."""

    def __init__(self, tmp_path, shim, *args, script=None, slow=True):
        self.mark = tmp_path / "reading-began"
        env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))
        if slow:
            # After what is preloaded already: a sanitizer's runtime must come first.
            preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
            env.update(
                LD_PRELOAD=preload,
                SLOW_READ_SUFFIX=".bin",
                SLOW_READ_MARK=str(self.mark),
                SLOW_READ_MS=str(SLOW_READ_MS),
            )
        argv = [sys.executable, "-c", script, *args] if script else [sys.executable, "-m", "tavrin", *args]
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path, env=env
        )
        self.out = b""

    def wait_until(self, ready, what):
        deadline = time.monotonic() + 60
        while not ready():
            assert self.proc.poll() is None, f"ended before {what}: {self.proc.communicate()}"
            assert time.monotonic() < deadline, f"no {what}"
            time.sleep(0.02)

    def reading(self):
        self.wait_until(self.mark.exists, "reading")
        time.sleep(0.3)  # well into it

    def holds_open(self, suffix):
        def found():
            for fd in Path(f"/proc/{self.proc.pid}/fd").iterdir():
                try:
                    if os.readlink(fd).endswith(suffix):
                        return True
                except OSError:
                    pass
            return False

        self.wait_until(found, f"{suffix} open")
        time.sleep(0.2)  # and waiting on it

    def shows(self, text):
        def seen():
            assert self.proc.stdout is not None
            while select.select([self.proc.stdout], [], [], 0)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.out += chunk
            return text in self.out

        self.wait_until(seen, repr(text))

    def send(self, line):
        self.proc.stdin.write(line)
        self.proc.stdin.flush()

    def ends_on(self, signum):
        """Sends the signal; the exit code, the seconds until the end, and stderr."""
        self.proc.send_signal(signum)
        began = time.monotonic()
        out, err = self.proc.communicate(timeout=60)
        self.out += out
        return self.proc.returncode, time.monotonic() - began, err.decode()

    def ends(self):
        began = time.monotonic()
        out, err = self.proc.communicate(timeout=60)
        self.out += out
        return self.proc.returncode, time.monotonic() - began, err.decode()


def unchanged(tmp_path, files):
    for path, before in files.items():
        assert path.read_bytes() == before, f"{path.name} changed"
    assert not [p.name for p in tmp_path.iterdir() if ".tmp." in p.name]


@pytest.mark.parametrize("signum, code", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("action", ["info", "prune", "merge"])
def test_a_data_tool_stops_while_it_reads(tmp_path, shim, action, signum, code):
    target = big_file(tmp_path / "ai.bin")
    extra = tmp_path / "extra.bin"
    extra.write_bytes(ai_file_bytes.build(keys(), 10, 1))
    files = {target: target.read_bytes(), extra: extra.read_bytes()}
    args = {
        "info": ["info", target],
        "prune": ["prune", target, "--max-entries", "10"],
        "merge": ["merge", target, target, extra],
    }[action]
    run = Run(tmp_path, shim, "data", *map(str, args))
    run.reading()
    got, seconds, err = run.ends_on(signum)
    assert got == code and seconds < PROMPTLY, err
    assert "Traceback" not in err
    unchanged(tmp_path, files)


def held_lock(target):
    """The lock a save of `target` takes, held as a save in progress holds it."""
    fd = os.open(f"{target}.lock", os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


@pytest.mark.parametrize("action", ["prune", "merge", "new"])
def test_a_data_tool_stops_while_it_waits_for_a_save(tmp_path, shim, action):
    target = tmp_path / "ai.bin"
    target.write_bytes(ai_file_bytes.build(keys(), 100, 1))
    out = tmp_path / "new.bin"
    written = out if action == "new" else target
    lock = held_lock(written)
    try:
        args = {
            "prune": ["prune", target, "--max-entries", "10"],
            "merge": ["merge", target, target],
            "new": ["new", out, "--keys-from", target],
        }[action]
        run = Run(tmp_path, shim, "data", *map(str, args), slow=False)
        run.holds_open(f"{written.name}.lock")
        got, seconds, err = run.ends_on(signal.SIGINT)
    finally:
        os.close(lock)
    assert got == 130 and seconds < PROMPTLY, err
    unchanged(tmp_path, {target: ai_file_bytes.build(keys(), 100, 1)})
    assert not out.exists()


def test_learns_final_merge_stops_while_it_waits_for_a_save(tmp_path, shim):
    target = tmp_path / "ai.bin"
    target.write_bytes(ai_file_bytes.build(keys(), 100, 1))
    games = tmp_path / "games.ggf"
    games.write_text("(;GM[Othello]PB[a]PW[b]RE[?]BO[8 " + "-" * 27 + "O*------*O" + "-" * 27 + " *]B[f5]W[d6];)\n")
    lock = held_lock(target)
    try:
        run = Run(
            tmp_path, shim, "learn", str(games), "--depth", "2", "--workers", "1", "--ai-data", str(target), slow=False
        )
        run.holds_open("ai.bin.lock")
        got, seconds, err = run.ends_on(signal.SIGINT)
    finally:
        os.close(lock)
    assert got == 130 and seconds < PROMPTLY, err
    unchanged(tmp_path, {target: ai_file_bytes.build(keys(), 100, 1)})
    # The run's work is kept, and the command it names merges it.
    command = err.split("merge them with `")[1].split("`")[0]
    # What is preloaded (a sanitizer's runtime) goes to the program, not to the shell.
    preload = os.environ.get("LD_PRELOAD")
    program = f"LD_PRELOAD={shlex.quote(preload)} " if preload else ""
    shell_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    assert (
        subprocess.run(
            command.replace("tavrin ", f"{program}{sys.executable} -m tavrin ", 1),
            shell=True,
            cwd=tmp_path,
            env=shell_env,
            capture_output=True,
        ).returncode
        == 0
    )
    assert len(target.read_bytes()) > len(ai_file_bytes.build(keys(), 100, 1))


@pytest.mark.parametrize("signum, code", SIGNALS, ids=SIGNAL_IDS)
def test_a_game_stops_while_it_loads_and_saves_nothing(tmp_path, shim, signum, code):
    target = big_file(tmp_path / "ai.bin")
    files = {target: target.read_bytes()}
    run = Run(tmp_path, shim, "selfplay", "--depth", "2", "--solve", "0", "--ai-data", str(target))
    run.reading()
    got, seconds, err = run.ends_on(signum)
    assert got == code and seconds < PROMPTLY, err
    assert "Traceback" not in err
    unchanged(tmp_path, files)


# play loads a large file on a thread of its own and shows its prompt at once; here every file
# is large enough for that.
PLAY = textwrap.dedent("""
    import sys
    import tavrin.ai_data
    tavrin.ai_data.BACKGROUND_LOAD_BYTES = 0
    from tavrin.cli import main
    sys.exit(main(sys.argv[1:]))
""")


@pytest.mark.parametrize("how", ["Ctrl-C at the prompt", "SIGTERM while the engine waits for the load", "quit"])
def test_play_stops_its_background_load_and_saves_nothing(tmp_path, shim, how):
    target = big_file(tmp_path / "ai.bin")
    files = {target: target.read_bytes()}
    # Playing black, the prompt comes first; playing white, the engine's move, which waits for
    # the load.
    colour = "white" if how.startswith("SIGTERM") else "black"
    run = Run(
        tmp_path,
        shim,
        "play",
        "--ai-data",
        str(target),
        "--depth",
        "2",
        "--color",
        colour,
        "--solve",
        "0",
        "--record",
        str(tmp_path / "games.ggf"),
        script=PLAY,
    )
    run.reading()
    if how == "quit":
        run.shows(b"Your move")
        run.send(b"quit\n")
        got, seconds, err = run.ends()
        assert got == 0
    elif how == "Ctrl-C at the prompt":
        run.shows(b"Your move")
        got, seconds, err = run.ends_on(signal.SIGINT)
        assert got == 130
    else:
        got, seconds, err = run.ends_on(signal.SIGTERM)
        assert got == 143
    assert seconds < PROMPTLY and "Traceback" not in err, err
    assert b"The engine plays" not in run.out
    unchanged(tmp_path, files)
