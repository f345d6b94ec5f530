"""The planted-fault runner's own rules (tests/mutants/run.py): a fault applies only where its
snippet stands exactly once, and the file is given back whole."""

import importlib.util
import sys
from pathlib import Path

import pytest

found = importlib.util.spec_from_file_location("mutants_run", Path(__file__).with_name("mutants") / "run.py")
assert found is not None and found.loader is not None
run = importlib.util.module_from_spec(found)
sys.modules["mutants_run"] = run
found.loader.exec_module(run)


@pytest.mark.parametrize(("text", "says"), [("a = 1\n", "not found"), ("x = 2\nx = 2\n", "found 2 times")])
def test_a_snippet_that_moved_or_repeats_is_an_error_and_changes_nothing(tmp_path, monkeypatch, text, says):
    monkeypatch.setattr(run, "TREE", tmp_path)
    (tmp_path / "f.py").write_text(text)
    fault = run.Fault("f", "f.py", "x = 2", "x = 3", "why", ["tests"])
    assert run.try_fault(fault) == ("ERROR", f"snippet {says} in f.py: the code moved, re-anchor the fault")
    assert (tmp_path / "f.py").read_text() == text


def test_the_list_of_faults_loads_and_names_tests_for_each():
    faults = run.load_faults(Path(__file__).with_name("mutants") / "faults.toml")
    assert len({f.name for f in faults}) == len(faults) >= 24
    assert all(f.tests or f.cpp for f in faults)
