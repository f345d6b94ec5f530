import ast
import re
import subprocess
import sys
from pathlib import Path

import _tavrin
import pytest

HERE = Path(__file__).parent
SOURCE_STUB = HERE.parent / "module" / "_tavrin.pyi"
INSTALLED = Path(_tavrin.__file__).parent
INSTALLED_STUBS = [INSTALLED / "_tavrin.pyi", INSTALLED / "_tavrin-stubs" / "__init__.pyi"]


def mypy(tmp_path, *targets):
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *targets],
        capture_output=True, text=True, cwd=tmp_path,
    )
    errors = re.findall(r"^.*?:(\d+): error: .*\[([\w-]+)\]$", run.stdout, re.M)
    return run, {(int(line), code) for line, code in errors}


def test_stub_is_installed_beside_the_module_and_for_mypy():
    for path in INSTALLED_STUBS:
        assert path.read_text() == SOURCE_STUB.read_text(), path


def test_game_program_type_checks(tmp_path):
    run, _ = mypy(tmp_path, "-p", "tavrin")
    assert run.returncode == 0, run.stdout


def test_good_caller_type_checks_and_runs(tmp_path):
    run, _ = mypy(tmp_path, str(HERE / "typed" / "good_caller.py"))
    assert run.returncode == 0, run.stdout
    ran = subprocess.run([sys.executable, str(HERE / "typed" / "good_caller.py")], cwd=tmp_path,
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def test_bad_caller_errors_are_all_reported(tmp_path):
    caller = HERE / "typed" / "bad_caller.py"
    expected = {
        (number, m.group(1))
        for number, line in enumerate(caller.read_text().splitlines(), 1)
        if (m := re.search(r"# E: ([\w-]+)$", line))
    }
    run, errors = mypy(tmp_path, str(caller))
    assert errors == expected, run.stdout


def stub_functions():
    tree = ast.parse(SOURCE_STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            # Types the stub adds for callers do not exist in the module.
            assert [ast.unparse(d) for d in node.decorator_list] == ["type_check_only"], node.name
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_names_are_the_module_names():
    assert set(stub_functions()) == {name for name in dir(_tavrin) if not name.startswith("_")}


@pytest.mark.parametrize("name", sorted(stub_functions()))
def test_stub_signature_matches_the_module(name):
    node = stub_functions()[name]
    signature, docstring = getattr(_tavrin, name).__doc__.split("\n\n", 1)
    # The module declares no parameter names: all positional only, as many as it renders.
    assert not node.args.args and not node.args.kwonlyargs and not node.args.vararg
    assert len(node.args.posonlyargs) == len(re.findall(r"\barg\d+:", signature))
    assert ast.get_docstring(node) == docstring.strip()
