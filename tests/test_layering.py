"""The commands stand on the public library: every import in tavrin/commands/ is of the
standard library, a third-party package, a name of tavrin.__all__ or a public submodule
(tavrin.PUBLIC_MODULES), never of a private module or name, nor of another command.

The modules are read as source with ast, so imports inside functions and under
TYPE_CHECKING count too."""

import ast
from pathlib import Path

import pytest

import tavrin

COMMANDS = Path(tavrin.__file__).parent / "commands"


def imported(tree: ast.Module, package: str) -> list[tuple[str, str | None]]:
    """(module, name) of every import in `tree`, relative ones resolved against `package`
    ('tavrin.commands'); name is None for a plain `import module`."""
    found: list[tuple[str, str | None]] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(alias.name, None) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            module = node.module or ""
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                module = ".".join(base + ([module] if module else []))
            found += [(module, alias.name) for alias in node.names]
    return found


def faults(source: str, package: str = "tavrin.commands") -> list[str]:
    """What breaks the layering in one module's source: one line per bad import."""
    public = set(tavrin.PUBLIC_MODULES)
    bad: list[str] = []
    for module, name in imported(ast.parse(source), package):
        parts = module.split(".")
        full = f"{module}.{name}" if name is not None else module
        if any(part.startswith("_") and part != "__future__" for part in parts):
            bad.append(f"private module {module}")
        elif parts[0] == "tavrin" and name is not None and name.startswith("_") and name not in tavrin.__all__:
            bad.append(f"private name {full}")
        elif parts[0] != "tavrin":
            continue  # the standard library or a third-party package
        elif module.startswith("tavrin.commands") or full.startswith("tavrin.commands."):
            bad.append(f"another command {full}")
        elif module == "tavrin":
            if name not in tavrin.__all__ and f"tavrin.{name}" not in public:
                bad.append(f"{full}, neither in tavrin.__all__ nor a public submodule")
        elif module not in public:
            bad.append(f"submodule {module}, which is not public")
    return bad


@pytest.mark.parametrize(
    ("source", "fault"),
    [
        ("import _tavrin_data", "private module _tavrin_data"),
        ("from _tavrin_engine import Analysis", "private module _tavrin_engine"),
        ("from tavrin._core import solve", "private module tavrin._core"),
        ("from tavrin import _core", "private name tavrin._core"),
        ("from ..engine import Engine", "submodule tavrin.engine, which is not public"),
        ("def later():\n    from ..ai_data import AiData", "submodule tavrin.ai_data, which is not public"),
        (
            "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from ..ggf import GameRecord",
            "submodule tavrin.ggf, which is not public",
        ),
        ("from .. import rules", "tavrin.rules, neither in tavrin.__all__ nor a public submodule"),
        ("from ..nboard import _Reader", "private name tavrin.nboard._Reader"),
        ("from . import play", "another command tavrin.commands.play"),
        ("from .play import run_play", "another command tavrin.commands.play"),
        ("import tavrin.commands.solve", "another command tavrin.commands.solve"),
    ],
)
def test_the_check_finds_each_kind_of_fault(source, fault):
    found = faults(source)
    assert len(found) == 1 and found[0].startswith(fault), found


def test_the_check_lets_public_imports_through():
    source = (
        "import argparse\nimport bottle\nfrom pathlib import Path\nfrom .. import Board, Engine, options\n"
        "from ..nboard import popen_engine\nfrom tavrin import Limit\nimport tavrin.signals\n"
        "from ..notation import format_moves\n"
    )
    assert faults(source) == []


@pytest.mark.parametrize(
    "command",
    [path.stem for path in sorted(COMMANDS.glob("*.py")) if path.stem != "__init__"],
)
def test_each_command_imports_only_the_public_library(command):
    assert faults((COMMANDS / f"{command}.py").read_text(encoding="utf-8")) == []


def test_every_public_module_exists_and_says_what_it_is_for():
    import importlib

    for name in tavrin.PUBLIC_MODULES:
        assert (importlib.import_module(name).__doc__ or "").strip(), name
