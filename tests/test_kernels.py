"""The search's two builds of its hot code: the one chosen by the processor
and the baseline that TAVRIN_KERNELS=baseline forces give the same results."""

import os
import subprocess
import sys

from tavrin import _core

HERE = os.path.dirname(os.path.abspath(__file__))
# The features of x86-64-v3 as /proc/cpuinfo names them (abm is LZCNT).
V3_FLAGS = {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe"}


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def kernels_in_child(env):
    out = subprocess.run(
        [sys.executable, "-c", "from tavrin import _core; print(_core.kernels())"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return out.stdout.strip()


def test_the_processor_chooses_unless_the_environment_forces_the_baseline():
    env = {k: v for k, v in os.environ.items() if k != "TAVRIN_KERNELS"}
    chosen = kernels_in_child(env)
    if sys.platform == "linux" and os.uname().machine == "x86_64":
        assert chosen == ("x86-64-v3" if V3_FLAGS <= cpu_flags() else "baseline")
    assert kernels_in_child({**env, "TAVRIN_KERNELS": "baseline"}) == "baseline"
    # Any other value leaves the choice to the processor.
    assert kernels_in_child({**env, "TAVRIN_KERNELS": "fastest"}) == chosen


def test_search_suite_on_the_baseline_kernels():
    """tests/test_search.py again in a process forced onto the baseline; run
    here on whichever the processor chose."""
    if os.environ.get("TAVRIN_KERNELS") == "baseline":
        assert _core.kernels() == "baseline"
    env = {**os.environ, "TAVRIN_KERNELS": "baseline"}
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", os.path.join(HERE, "test_search.py")],
        env=env,
        cwd=os.path.dirname(HERE),
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
