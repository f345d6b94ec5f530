"""The optional dependencies: a command that needs a missing extra names its install command in
one line and changes nothing, and everything else runs without any extra."""

import subprocess
import sys
from importlib.metadata import version
from pathlib import Path

import pytest

START = "---------------------------OX------XO--------------------------- X"
# One game of two moves, written by hand.
GAME = "(;GM[Othello]BO[8 ---------------------------O*------*O--------------------------- *]B[f5]W[d6];)\n"
EXTRA_MODULES = ("matplotlib", "bottle", "waitress", "distributed", "dask")


def tavrin(args: list[str], cwd: Path, missing: tuple[str, ...]) -> subprocess.CompletedProcess[str]:
    """Runs the command line with the modules `missing` unimportable, as if never installed."""
    code = (
        "import sys\n"
        f"for name in {missing!r}: sys.modules[name] = None\n"
        "from tavrin.cli import main\n"
        f"sys.exit(main({args!r}))\n"
    )
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=300,
        env={"HOME": str(cwd), "PATH": "/usr/bin:/bin"},
    )


@pytest.mark.parametrize(
    "missing, args, line, untouched",
    [
        (
            ("matplotlib",),
            ["analyze", "--moves", "f5d6", "--depth", "1", "--plot", "out.png", "--ai-data", "ai.bin"],
            "analyze --plot needs matplotlib: pip install 'tavrin[plot]'",
            ["out.png", "ai.bin"],
        ),
        (
            ("bottle",),
            ["serve", "--port", "0", "--ai-data", "ai.bin"],
            "serve needs bottle: pip install 'tavrin[serve]'",
            ["ai.bin"],
        ),
        (
            ("waitress",),
            ["serve", "--port", "0", "--ai-data", "ai.bin"],
            "serve needs waitress: pip install 'tavrin[serve]'",
            ["ai.bin"],
        ),
        (
            ("distributed",),
            ["learn", "game.ggf", "--depth", "1", "--scheduler", "tcp://127.0.0.1:9", "--ai-data", "ai.bin"],
            "learn --scheduler needs distributed: pip install 'tavrin[cluster]'",
            ["ai.bin"],
        ),
        (
            ("distributed",),
            ["solve", START.replace("-", "X", 40), "--scheduler", "tcp://127.0.0.1:9"],
            "solve --scheduler needs distributed: pip install 'tavrin[cluster]'",
            [],
        ),
    ],
    ids=["plot", "serve-bottle", "serve-waitress", "cluster", "cluster-solve"],
)
def test_a_missing_extra_is_named_in_one_line_and_changes_nothing(tmp_path, missing, args, line, untouched):
    (tmp_path / "game.ggf").write_text(GAME)
    run = tavrin(args, tmp_path, missing)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"tavrin: error: {line}\n")
    for name in untouched:
        assert not (tmp_path / name).exists(), name
    assert sorted(p.name for p in tmp_path.iterdir()) == ["game.ggf"]


@pytest.mark.parametrize(
    "args, shown",
    [
        # The version of the installed metadata, pyproject.toml's, which tavrin.__version__ reads too.
        (["--version"], f"tavrin {version('tavrin')}\n"),
        (["solve", START.replace("-", "X", 50), "--json"], '"score"'),
        (["analyze", START, "--depth", "2", "--ai-data", "ai.bin"], "Expected line:"),
        (["selfplay", "--games", "1", "--depth", "1", "--seed", "3", "--ai-data", "ai.bin"], "Final score:"),
        (["learn", "game.ggf", "--depth", "1", "--workers", "1", "--ai-data", "ai.bin"], ""),
    ],
)
def test_the_commands_run_without_any_extra(tmp_path, args, shown):
    (tmp_path / "game.ggf").write_text(GAME)
    run = tavrin(args, tmp_path, EXTRA_MODULES)
    assert run.returncode == 0, run.stderr
    assert shown in run.stdout
    assert "tavrin: error" not in run.stderr
