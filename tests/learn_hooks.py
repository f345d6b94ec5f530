"""A task function for the tests of `tavrin learn` whose worker process dies, set in place of
`tavrin.learn_tasks.run_task` in the client. The workers unpickle it by reference, so this module
imports nothing of the tests and changes no process state when they import it."""

import os
import signal
from dataclasses import dataclass

from tavrin import learn_tasks

_run_task = learn_tasks.run_task


@dataclass(frozen=True)
class DyingTask:
    """run_task, but the worker process that is given task `index` kills itself with SIGKILL:
    on the first run of that task alone, or on every run with `always`. Every run of the task
    adds a line to the file `runs`, which also tells a later run that it is not the first."""

    index: int
    runs: str
    always: bool = False

    def __call__(self, task: learn_tasks.Task) -> learn_tasks.TaskResult | None:
        if task.index == self.index:
            with open(self.runs, "a") as out:
                first = out.tell() == 0
                out.write("run\n")
            if first or self.always:
                os.kill(os.getpid(), signal.SIGKILL)
        return _run_task(task)
