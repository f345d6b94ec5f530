"""Planted faults: each fault of faults.toml is applied alone to a copy of the tree, the copy is
rebuilt where the fault needs it, and the tests named for the fault run on it; a fault that no
test fails is a test missing.

The copy lives in build/mutants/tree and keeps its builds between runs (build/mutants/module,
site and cpp), so a fault in one C++ file recompiles that file only.  Python tests run on the
copy's package and on the modules built from the copy, never on the installed ones.

    python tests/mutants/run.py [--only NAME,NAME] [--list] [--baseline]

Exit status: 0 when every fault was caught, 1 when one survived or could not be applied (its
snippet is gone or no longer unique: the code moved, re-anchor the fault), 130 and 143 when
stopped by Ctrl-C or SIGTERM (the fault in progress is taken back first)."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WORK = ROOT / "build" / "mutants"
TREE = WORK / "tree"
MODULE_BUILD = WORK / "module"
SITE = WORK / "site"
CPP_BUILD = WORK / "cpp"
# A fault that makes a test hang is caught by this bound; the slowest test list takes a few
# minutes on a loaded two-core machine.
TEST_TIMEOUT = 900
CPP_SUFFIXES = (".cpp", ".h")


@dataclass
class Fault:
    name: str
    file: str
    original: str
    replacement: str
    why: str
    tests: list[str] = field(default_factory=list)
    cpp: str = ""  # a --gtest_filter for the C++ tests, run before the Python ones

    @property
    def compiled(self) -> bool:
        return self.file.endswith(CPP_SUFFIXES)


def load_faults(path: Path) -> list[Fault]:
    with path.open("rb") as f:
        table = tomllib.load(f)
    faults = [Fault(**entry) for entry in table["fault"]]
    names = [f.name for f in faults]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise SystemExit(f"mutants: error: fault names used twice: {', '.join(duplicates)}")
    for fault in faults:
        if not fault.tests and not fault.cpp:
            raise SystemExit(f"mutants: error: fault {fault.name} names no test")
    return faults


def tracked_files() -> list[str]:
    out = subprocess.run(
        ["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True, capture_output=True
    ).stdout
    return [p for p in out.decode().split("\0") if p and (ROOT / p).is_file()]


def sync_tree() -> None:
    """The copy made equal to the tree; files already equal keep their times, so the copy's
    builds redo only what changed."""
    files = tracked_files()
    for rel in files:
        source, target = ROOT / rel, TREE / rel
        if target.is_file() and target.read_bytes() == source.read_bytes():
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)
    keep = set(files)
    for path in TREE.rglob("*"):
        rel = path.relative_to(TREE).as_posix()
        if path.is_file() and rel not in keep and "__pycache__" not in rel and not rel.startswith("."):
            path.unlink()


def run(
    command: list[str], timeout: float | None = None, cwd: Path | None = None, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=cwd, env=env)


def build(cpp_tests: bool) -> str | None:
    """Builds the copy's modules into SITE, and its C++ tests when asked; the compiler's last
    lines when that fails."""
    pybind11_dir = run([sys.executable, "-m", "pybind11", "--cmakedir"]).stdout.strip()
    steps = [
        [
            "cmake",
            "-S",
            str(TREE),
            "-B",
            str(MODULE_BUILD),
            "-DTAVRIN_MODULE=ON",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11_dir}",
        ],
        ["cmake", "--build", str(MODULE_BUILD), "-j", "2", "--target", "_tavrin", "_core"],
        ["cmake", "--install", str(MODULE_BUILD), "--prefix", str(SITE)],
    ]
    if cpp_tests:
        steps += [
            ["cmake", "-S", str(TREE), "-B", str(CPP_BUILD), "-DTAVRIN_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"],
            ["cmake", "--build", str(CPP_BUILD), "-j", "2", "--target", "engine_tests"],
        ]
    for step in steps:
        done = run(step)
        if done.returncode != 0:
            return "\n".join((done.stdout + done.stderr).strip().splitlines()[-15:])
    # The copy's source package comes first on the path, so its private extension and the
    # core library are linked into it, as `make install` does in the checkout.
    for built in (SITE / "tavrin").glob("*.so"):
        link = TREE / "tavrin" / built.name
        link.unlink(missing_ok=True)
        link.symlink_to(built.resolve())
    return None


def first_gtest_failure(fault: Fault) -> str | None:
    try:
        done = run(
            [str(CPP_BUILD / "engine_tests"), f"--gtest_filter={fault.cpp}", "--gtest_brief=1"], timeout=TEST_TIMEOUT
        )
    except subprocess.TimeoutExpired:
        return f"C++ {fault.cpp} (hung: killed after {TEST_TIMEOUT} s)"
    failed = re.findall(r"^\[  FAILED  \] (\S+?)(?:,| \(|$)", done.stdout, re.MULTILINE)
    if failed:
        return f"C++ {failed[0]}"
    if done.returncode < 0:
        return f"C++ {fault.cpp} (crashed: signal {-done.returncode})"
    if done.returncode != 0:
        return f"C++ {fault.cpp} (exit {done.returncode})"
    if "0 tests" in done.stdout and "[  PASSED  ]" in done.stdout.split("0 tests")[-1]:
        raise SystemExit(f"mutants: error: fault {fault.name}: the filter {fault.cpp} selects no C++ test")
    return None


def test_env() -> dict[str, str]:
    # The copy first: SITE holds an installed package too, built from the copy but without the
    # fault of a Python file, which the commands a test starts as `python -m tavrin` would run.
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(TREE), str(SITE)]), PYTHONDONTWRITEBYTECODE="1")


def first_pytest_failure(tests: list[str]) -> tuple[str | None, str]:
    """The first failing test of the list (None when all pass) and pytest's closing line."""
    command = [sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "-rfE", *tests]
    try:
        done = run(command, timeout=TEST_TIMEOUT, cwd=TREE, env=test_env())
    except subprocess.TimeoutExpired:
        return f"{' '.join(tests)} (hung: killed after {TEST_TIMEOUT} s)", ""
    lines = done.stdout.strip().splitlines()
    closing = lines[-1] if lines else ""
    for line in lines:
        found = re.match(r"^(?:FAILED|ERROR) (\S+)", line)
        if found:
            return found.group(1), closing
    if done.returncode == 5:
        raise SystemExit(f"mutants: error: no test collected by {' '.join(tests)}")
    if done.returncode != 0:
        return f"{' '.join(tests)} (pytest exit {done.returncode}: {closing})", closing
    return None, closing


def apply(fault: Fault) -> str:
    """The fault written into the copy; the file's original text, to put back."""
    path = TREE / fault.file
    if not path.is_file():
        raise LookupError(f"{fault.file} does not exist")
    text = path.read_text()
    found = text.count(fault.original)
    if found != 1:
        where = "not found" if found == 0 else f"found {found} times"
        raise LookupError(f"snippet {where} in {fault.file}: the code moved, re-anchor the fault")
    path.write_text(text.replace(fault.original, fault.replacement))
    return text


def try_fault(fault: Fault) -> tuple[str, str]:
    """('caught', by what) or ('SURVIVED', tests run) or ('ERROR', why)."""
    try:
        original_text = apply(fault)
    except LookupError as err:
        return "ERROR", str(err)
    try:
        if fault.compiled:
            failed = build(cpp_tests=bool(fault.cpp))
            if failed is not None:
                return "ERROR", "the fault does not compile:\n" + failed
        if fault.cpp:
            caught = first_gtest_failure(fault)
            if caught:
                return "caught", caught
        if fault.tests:
            caught, closing = first_pytest_failure(fault.tests)
            if caught:
                return "caught", caught
        return "SURVIVED", f"{' '.join(filter(None, [fault.cpp and 'C++ ' + fault.cpp, *fault.tests]))}"
    finally:
        (TREE / fault.file).write_text(original_text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--faults", type=Path, default=Path(__file__).with_name("faults.toml"))
    parser.add_argument("--only", default="", help="comma-separated fault names")
    parser.add_argument("--list", action="store_true", help="list the faults and exit")
    parser.add_argument(
        "--baseline", action="store_true", help="first run every listed test on the unchanged copy (each must pass)"
    )
    args = parser.parse_args()
    faults = load_faults(args.faults)
    if args.only:
        wanted = args.only.split(",")
        unknown = [n for n in wanted if n not in {f.name for f in faults}]
        if unknown:
            print(f"mutants: error: no fault named {', '.join(unknown)}", file=sys.stderr)
            return 2
        faults = [f for f in faults if f.name in wanted]
    if args.list:
        for fault in faults:
            print(f"{fault.name:40} {fault.file:32} {fault.why}")
        return 0

    # Without pytest every Python test list would fail at once, and each fault look caught.
    if any(f.tests for f in faults) and run([sys.executable, "-c", "import pytest"]).returncode != 0:
        print(f"mutants: error: {sys.executable} cannot import pytest (make mutants installs it)", file=sys.stderr)
        return 2
    sync_tree()
    cpp = any(f.cpp for f in faults)
    print(f"building the copy in {WORK} ...", flush=True)
    failed = build(cpp_tests=cpp)
    if failed is not None:
        print(f"mutants: error: the unchanged copy does not build:\n{failed}", file=sys.stderr)
        return 2
    if args.baseline:
        tests = sorted({t for f in faults for t in f.tests})
        caught, closing = first_pytest_failure(tests)
        if caught:
            print(f"mutants: error: {caught} fails on the unchanged tree", file=sys.stderr)
            return 2
        print(f"baseline: {closing}", flush=True)

    results: list[tuple[Fault, str, str]] = []
    for fault in faults:
        started = time.monotonic()
        verdict, detail = try_fault(fault)
        seconds = time.monotonic() - started
        results.append((fault, verdict, detail))
        print(f"{verdict:8} {fault.name:40} {seconds:6.0f} s  {detail}", flush=True)
    if any(f.compiled for f in faults):
        build(cpp_tests=cpp)  # the copy's builds left as the tree is

    survivors = [r for r in results if r[1] != "caught"]
    print(f"\n{len(results) - len(survivors)} of {len(results)} faults caught")
    for fault, verdict, detail in survivors:
        print(f"  {verdict}: {fault.name} ({fault.file}): {fault.why}\n    {detail}")
    return 1 if survivors else 0


def stopped(signum: int, frame: object) -> None:
    raise SystemExit(128 + signum)  # through the finally that puts the file back


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stopped)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("mutants: stopped; the copy's file was put back", file=sys.stderr)
        sys.exit(130)
