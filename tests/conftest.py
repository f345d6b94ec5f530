"""Fixtures shared by the Python tests: boards, and reading and writing AI data files."""

import math
import os
import signal
import struct
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

import _tavrin
from tavrin.rules import start_board as start_board  # the tests' start position

import ai_file_bytes

INF = math.inf
HEADER = ai_file_bytes.HEADER

# A shell starts a command in the background (`make test &`, nohup) with SIGINT
# ignored, and Python then installs no handler for it: the tests of Ctrl-C, in
# this process and in the programs it starts, would wait for an interrupt that
# never comes. With Python's own handler here, the programs started from here
# begin with the default, as they do from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


@dataclass
class AIData:
    zob_b: list = field(default_factory=lambda: [0] * 64)
    zob_w: list = field(default_factory=lambda: [0] * 64)
    player_b: int = 0
    player_w: int = 0
    # (key, value bits, flag byte, depth, moves as a tuple of (col, row))
    records: list = field(default_factory=list)
    magic: bytes = b"TAVRN\0"
    version: tuple = (0, 1, 0)

    @property
    def keys(self):
        return (tuple(self.zob_b), tuple(self.zob_w), self.player_b, self.player_w)

    def table(self):
        """Records by key, later records winning, as the loader merges them."""
        return {r[0]: r[1:] for r in self.records}

    def header_bytes(self, count: int) -> bytes:
        return ai_file_bytes.header(
            (*self.zob_b, *self.zob_w, self.player_b, self.player_w), count, self.magic, self.version
        )

    def to_bytes(self, count=None) -> bytes:
        n = len(self.records) if count is None else count
        return self.header_bytes(n) + b"".join(ai_file_bytes.record(*r) for r in self.records)


def parse_ai_data(data: bytes) -> AIData:
    """A file as save writes it; a torn or padded one raises ai_file_bytes.TornFile."""
    keys, records = ai_file_bytes.parse(data)
    return AIData(
        list(keys[0:64]), list(keys[64:128]), keys[128], keys[129], [(key, *fields) for key, fields in records.items()]
    )


def seeded_keys(seed: int) -> AIData:
    """Keys from a simple 64-bit generator, distinct and nonzero."""
    x = seed or 1
    out = []
    for _ in range(130):
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        out.append(x)
    return AIData(out[0:64], out[64:128], out[128], out[129])


def position_key(ai: AIData, board, player) -> int:
    key = ai.player_b if player == 1 else ai.player_w
    for r in range(8):
        for c in range(8):
            if board[r][c] == 1:
                key ^= ai.zob_b[8 * r + c]
            elif board[r][c] == 2:
                key ^= ai.zob_w[8 * r + c]
    return key


class Engine:
    """The process-wide AI data seen through save and init."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self._n = 0

    def path(self, name=None):
        self._n += 1
        return str(self.dir / (name or f"ai{self._n}.bin"))

    def snapshot(self) -> bytes:
        p = self.path()
        _tavrin.save(p)
        with open(p, "rb") as f:
            return f.read()

    def state(self) -> AIData:
        return parse_ai_data(self.snapshot())

    def load(self, ai: AIData, count=None) -> str:
        p = self.path()
        with open(p, "wb") as f:
            f.write(ai.to_bytes(count))
        _tavrin.init(p)
        return p

    def reset(self, seed=1) -> AIData:
        """Known keys and an empty table."""
        _tavrin.init(self.path("missing-file"))  # empties the table
        ai = seeded_keys(seed)
        self.load(ai)
        return ai


@pytest.fixture
def engine(tmp_path):
    eng = Engine(tmp_path)
    eng.reset()
    return eng


def run_python(code: str, *args, check=True, **kwargs) -> subprocess.CompletedProcess:
    """Runs code in a new interpreter, where the AI data starts from load."""
    return subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True,
        text=True,
        check=check,
        timeout=120,
        **kwargs,
    )


@pytest.fixture
def run_tavrin(tmp_path):
    """Run `python -m tavrin ARGS` in tmp_path with HOME and XDG_DATA_HOME inside it, so
    no run, nor any engine it starts, can reach the real AI data."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))

    def run(*args: str, stdin: str = "", timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-m", "tavrin", *args],
            input=stdin,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env=env,
            timeout=timeout,
        )

    return run


@pytest.fixture
def start_tavrin(tmp_path):
    """`python -m tavrin ARGS` started as run_tavrin runs it, its pipes open as text; the
    process is killed at the end of the test if it still runs."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "xdg"))
    started: list[subprocess.Popen] = []

    def start(*args: str) -> subprocess.Popen:
        proc = subprocess.Popen(
            [sys.executable, "-m", "tavrin", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            cwd=tmp_path,
            env=env,
        )
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
