import pytest

from tavrin import timing
from tavrin.timing import StepCosts, deepen


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(timing.time, "perf_counter", c)
    return c


def stepper(clock, costs):
    """A step whose depth d takes costs[d] seconds of the fake clock."""
    def step(depth):
        clock.now += costs[depth]
        return depth
    return step


def test_deepens_while_the_trend_predicts_the_budget_holds(clock):
    # Each depth costs 4 times the one before: after depth 3 (0.21 s spent) depth 4 is
    # predicted at 0.64 s, within 1 s; depth 5 would need 2.56 s more.
    costs = {1: 0.01, 2: 0.04, 3: 0.16, 4: 0.64, 5: 2.56}
    assert deepen(stepper(clock, costs), 5, 1.0) == (4, 4)
    assert deepen(stepper(clock, costs), 3, 100.0) == (3, 3)  # never past the limit
    assert deepen(stepper(clock, {1: 50.0, 2: 0.0}), 2, 1.0) == (1, 1)  # depth 1 always runs


def test_recent_costs_stop_a_depth_that_the_table_made_look_cheap(clock):
    history = StepCosts()
    assert deepen(stepper(clock, {1: 0.01, 2: 0.02, 3: 0.1, 4: 0.5, 5: 3.0}), 5, 1.0, history)[1] == 4
    # Now the table answers depths 1 to 4 at once. Depth 4 cost 0.5 s last time, so
    # depth 5 is predicted a level dearer than that and not started.
    cheap = {1: 0.0, 2: 0.0, 3: 0.0, 4: 0.0, 5: 3.0}
    assert deepen(stepper(clock, cheap), 5, 1.0, history)[1] == 4
    # The trend alone would have started it.
    assert deepen(stepper(clock, cheap), 5, 1.0)[1] == 5
    # A depth that was dear before is not started even when what leads to it is free.
    history.begin()
    history.record(3, 2.0)
    assert deepen(stepper(clock, cheap), 5, 1.0, history)[1] == 2
