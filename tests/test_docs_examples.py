"""Every command example of the README and of the documentation site runs as written.

An example is a fenced `console` block preceded by a marker comment:

    <!-- run -->            the commands must exit 0, and the output shown must appear
    <!-- run: varies -->    the commands must exit 0; the output shown is one run's (times,
                            random choices) and is not compared
    <!-- run: exit N -->    the last command must exit N (a run ended by a signal), the
                            others 0; ", varies" may follow

A session of `tavrin nboard` is a fenced `text` block after `<!-- run: nboard session -->`:
`> ` lines are sent to the engine, `< ` lines are its replies, other lines its stderr. Each
command is sent once the replies shown for the one before have come, then a ping whose pong
must come with no other line before it.

Lines starting with `$ ` are commands (run by bash, one block in one fresh directory, in
order, with the installed `tavrin` first on PATH and a home of their own); the other lines are
the output of the command above them. A line `...` stands for lines left out; every other line
shown must appear in the output, in that order, but for times and rates (`0.27 s`, `4.14 ms`,
`3.1 M nodes/s`, `"seconds": 2.5e-05`), which are compared as numbers of their unit. The documentation's figures that vary say when
and where they were measured instead of being checked here."""

import os
import queue
import re
import subprocess
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
MARKER = re.compile(
    r"^<!-- run(?:: exit (?P<exit>\d+))?(?P<varies>(?::|,) varies)? -->\n```console\n(?P<body>.*?)^```$", re.M | re.S
)
SESSION = re.compile(r"^<!-- run: nboard session -->\n```text\n(?P<body>.*?)^```$", re.M | re.S)
# The seconds of a solve's JSON object.
JSON_TIME = re.compile(r'("seconds": )[0-9.e-]+')
# The seconds a move took, in `=== MOVE/EVAL/SECONDS`.
MOVE_TIME = re.compile(r"^(=== [^/ ]+/[^/ ]*/)[0-9.]+$")
TIME = re.compile(r"\b\d+(?:\.\d+)? (s|ms|M nodes/s)\b")
# The seconds of an NBoard `nodestats NODES SECONDS` line.
NODESTATS_TIME = re.compile(r"^(nodestats \d+ )[0-9.]+$")
# Any fenced console block, marked or not: an unmarked one is an example nobody runs.
CONSOLE = re.compile(r"^```console$", re.M)
TIMEOUT = 600  # seconds for one block; generous for a loaded machine, only a hang reaches it


@dataclass
class Step:
    command: str
    shown: list[str]


@dataclass
class Example:
    page: Path
    line: int
    varies: bool
    exit: int
    steps: list[Step]

    def __str__(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def examples() -> list[Example]:
    found = []
    for page in PAGES:
        text = page.read_text()
        for match in MARKER.finditer(text):
            steps: list[Step] = []
            for line in match["body"].splitlines():
                if line.startswith("$ "):
                    steps.append(Step(line[2:], []))
                elif steps:
                    steps[-1].shown.append(line)
            found.append(
                Example(
                    page, text.count("\n", 0, match.start()) + 2, bool(match["varies"]), int(match["exit"] or 0), steps
                )
            )
    return found


def same(line: str, want: str) -> bool:
    def plain(text: str) -> str:
        text = NODESTATS_TIME.sub(r"\1T", text.rstrip())
        return JSON_TIME.sub(r"\1T", MOVE_TIME.sub(r"\1T", TIME.sub(r"T \1", text)))

    return plain(line) == plain(want)


def in_order(shown: list[str], output: list[str]) -> str | None:
    """None when every shown line (but `...`) is a line of the output, in order; else the first
    shown line not found."""
    lines = iter(output)
    for want in shown:
        if want.strip() == "...":
            continue
        if not any(same(line, want) for line in lines):
            return want
    return None


def test_every_console_block_is_marked():
    for page in PAGES:
        text = page.read_text()
        blocks = len(CONSOLE.findall(text))
        marked = len(MARKER.findall(text))
        assert blocks == marked, f"{page.relative_to(ROOT)}: {blocks - marked} console blocks without a run marker"


def test_the_pages_have_examples():
    # A marker the pattern no longer matches would silently run nothing.
    assert len(examples()) >= 10


@pytest.mark.parametrize("example", examples(), ids=str)
def test_example_runs_as_shown(example: Example, tmp_path: Path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "NO_COLOR"))}
    env.update(
        HOME=str(tmp_path),
        PATH=f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}",
        COLUMNS="100",
        NO_COLOR="1",
    )
    for number, step in enumerate(example.steps, 1):
        expected = example.exit if number == len(example.steps) else 0
        run = subprocess.run(
            ["bash", "-o", "pipefail", "-c", step.command],
            cwd=tmp_path,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=TIMEOUT,
        )
        output = run.stdout.splitlines()
        assert run.returncode == expected, f"{example}: `{step.command}` exited {run.returncode}:\n{run.stdout}"
        if not example.varies:
            missing = in_order(step.shown, output)
            assert missing is None, f"{example}: `{step.command}` did not print {missing!r}; it printed:\n" + "\n".join(
                output
            )


def sessions() -> list[tuple[str, list[str]]]:
    return [
        (f"{page.relative_to(ROOT)}:{page.read_text().count(chr(10), 0, m.start()) + 2}", m["body"].splitlines())
        for page in PAGES
        for m in SESSION.finditer(page.read_text())
    ]


def test_the_pages_have_an_nboard_session():
    assert sessions()


@pytest.mark.parametrize("where, lines", sessions(), ids=[where for where, _ in sessions()])
def test_nboard_session_goes_as_shown(where, lines, tmp_path):
    steps: list[tuple[str, list[str]]] = []
    for line in lines:
        if line.startswith("> "):
            steps.append((line[2:], []))
        elif line.startswith("< "):
            steps[-1][1].append(line[2:])
    with subprocess.Popen(
        [str(Path(sys.executable).parent / "tavrin"), "nboard", "--seed", "1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env={**os.environ, "HOME": str(tmp_path)},
    ) as engine:
        replies: queue.Queue[str | None] = queue.Queue()

        def read() -> None:
            for reply in engine.stdout:
                replies.put(reply.rstrip("\n"))
            replies.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            for number, (command, shown) in enumerate(steps, 1):
                engine.stdin.write(command + "\n")
                engine.stdin.flush()
                if command == "quit":
                    break
                for want in shown:
                    got = replies.get(timeout=TIMEOUT)
                    assert got is not None and same(got, want), f"{where}: after {command!r}: {got!r}, not {want!r}"
                engine.stdin.write(f"ping {number}\n")
                engine.stdin.flush()
                got = replies.get(timeout=TIMEOUT)
                assert got == f"pong {number}", f"{where}: after {command!r}: {got!r} before the pong"
            assert engine.wait(timeout=TIMEOUT) == 0
        finally:
            if engine.poll() is None:
                engine.kill()
            engine.wait()
            reader.join()


def test_the_readme_links_resolve_and_it_stays_short():
    # The site's links are checked by `mkdocs build --strict`; the README is read on its own.
    readme = (ROOT / "README.md").read_text()
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", readme)
    assert targets
    for target in targets:
        if "://" not in target:
            assert (ROOT / target).is_file(), target
    assert len(readme.encode()) <= 12 * 1024
