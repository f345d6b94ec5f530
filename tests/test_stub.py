import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _tavrin

HERE = Path(__file__).parent
SOURCE_STUB = HERE.parent / "module" / "_tavrin.pyi"
INSTALLED = Path(_tavrin.__file__).parent
INSTALLED_STUBS = [INSTALLED / "_tavrin.pyi", INSTALLED / "_tavrin-stubs" / "__init__.pyi"]


def mypy(tmp_path, *targets):
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *targets],
        capture_output=True,
        text=True,
        cwd=tmp_path,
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
    ran = subprocess.run(
        [sys.executable, str(HERE / "typed" / "good_caller.py")], cwd=tmp_path, capture_output=True, text=True
    )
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


# The private extension of the game program, tavrin._core, and its stub in the package.
from tavrin import _core  # noqa: E402

CORE_STUB = HERE.parent / "tavrin" / "_core.pyi"


def core_stub():
    return ast.parse(CORE_STUB.read_text())


def test_core_stub_is_installed_with_the_package():
    assert (Path(_core.__file__).resolve().parent / "_core.pyi").read_text() == CORE_STUB.read_text()


def test_core_stub_names_the_module_contents():
    names = set()
    for node in core_stub().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    assert names == {name for name in dir(_core) if not name.startswith("_")}


def rendered(obj):
    """The signature pybind11 renders for obj, as a def, and its docstring."""
    signature, doc = obj.__doc__.split("\n\n", 1)
    return ast.parse(f"def {signature}: pass").body[0].args, doc.strip()  # type: ignore[attr-defined]


def shape(args, method=False):
    """Parameter names by kind, and how many have defaults."""
    positional = [a.arg for a in args.posonlyargs], [a.arg for a in args.args]
    if method:
        positional = (positional[0][1:], positional[1]) if positional[0] else ([], positional[1][1:])
    return positional, [a.arg for a in args.kwonlyargs], len(args.defaults), len(args.kw_defaults)


def callables():
    """(stub node, module object, is a method) for every function and method of the stub."""
    for node in core_stub().body:
        if isinstance(node, ast.FunctionDef):
            yield node, getattr(_core, node.name), False
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    yield item, getattr(_core, node.name).__dict__[item.name], True


@pytest.mark.parametrize(("node", "obj", "method"), list(callables()), ids=lambda v: getattr(v, "name", ""))
def test_core_stub_signatures_and_docstrings_match_the_module(node, obj, method):
    if not obj.__doc__ or "\n\n" not in obj.__doc__:
        pytest.skip("a method pybind11 adds")
    args, doc = rendered(obj)
    assert shape(node.args, method) == shape(args, method)
    assert ast.get_docstring(node) == doc


def test_core_stub_classes_and_properties_have_the_module_docstrings():
    for node in core_stub().body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(_core, node.name)
        assert ast.get_docstring(node) == cls.__doc__, node.name
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and [ast.unparse(d) for d in item.decorator_list] == ["property"]:
                assert isinstance(cls.__dict__[item.name], property), (node.name, item.name)
                assert (ast.get_docstring(item) or "") == (cls.__dict__[item.name].__doc__ or ""), item.name
