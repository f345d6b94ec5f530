"""The runners of `tavrin learn`'s tasks: W local processes, or a Dask cluster; and the progress
line.  Either runner gives each finished task's result to `done` as it comes, and on Ctrl-C,
SIGTERM or a task that cannot be run cancels the tasks not yet finished."""

import multiprocessing
import time
from collections import Counter, deque
from collections.abc import Callable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import TextIO

from . import learn_tasks
from .extras import dask_client
from .learn_tasks import Task, TaskResult
from .options import OptionError
from .signals import Terminated

SCHEDULER_TIMEOUT = 30.0
# Times a local task is run again after the process running it died. A death is most often the
# machine's doing (the kernel's out-of-memory killer, a kill by hand), which another try
# survives; a task that ends every process it runs on ends the run rather than go on forever.
RETRIES = 2


class Progress:
    """One line on a terminal, rewritten as tasks finish: games, positions per second, ETA."""

    def __init__(self, games: int, positions: int, stream: TextIO) -> None:
        self.games, self.positions = games, positions
        self.done_games = self.done_positions = 0
        self.stream = stream
        self.shown = stream.isatty()
        self.started = time.monotonic()

    def add(self, result: TaskResult) -> None:
        self.done_games += result.games
        self.done_positions += result.positions
        if self.shown:
            self.stream.write("\r" + self.line() + "\x1b[K")
            self.stream.flush()

    def line(self) -> str:
        seconds = time.monotonic() - self.started
        rate = self.done_positions / seconds if seconds > 0 else 0.0
        left = (self.positions - self.done_positions) / rate if rate > 0 else None
        eta = "--:--" if left is None else _clock(left)
        width = 24
        filled = width * self.done_positions // self.positions if self.positions else width
        return (
            f"[{'#' * filled}{'.' * (width - filled)}] games {self.done_games:,}/{self.games:,}  "
            f"{rate:,.0f} positions/s  ETA {eta}"
        )

    def say(self, text: str) -> None:
        """One line of its own on the stream, above the progress line."""
        if self.shown:
            self.stream.write("\r\x1b[K" + text + "\n" + self.line())
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def end(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _clock(seconds: float) -> str:
    minutes, s = divmod(int(seconds + 0.5), 60)
    hours, m = divmod(minutes, 60)
    return f"{hours}:{m:02d}:{s:02d}" if hours else f"{m}:{s:02d}"


class TaskFailed(Exception):
    """The run cannot go on: a task raised, or its process died more often than it is run again,
    or its part could not be kept. The message names the task."""


def task_names(tasks: Sequence[Task]) -> dict[int, str]:
    """Names such as "task 3 of 20 (games 33 to 48)" by index, the games counted through the run's
    readable games in order, so that a task that fails can be found in the collections."""
    names = {}
    first = 1
    for task in tasks:
        last = first + task.games - 1
        games = f"game {first}" if last == first else f"games {first} to {last}"
        names[task.index] = f"task {task.index + 1} of {len(tasks)} ({games})"
        first = last + 1
    return names


def run_local(
    tasks: Sequence[Task],
    workers: int,
    done: Callable[[TaskResult], None],
    say: Callable[[str], None] = lambda text: None,
) -> None:
    """Runs the tasks on `workers` processes, giving every result to `done`. A task whose process
    dies is said through `say` and runs again on a new process, at most RETRIES times; past that,
    or when a task raises, TaskFailed. KeyboardInterrupt, Terminated and TaskFailed end the
    searches in progress and pass on once they are back, every result finished by then given
    to `done` first."""
    context = multiprocessing.get_context("spawn")
    # Closing the writing end tells every worker to stop (see learn_tasks.start_local_worker). Not an Event:
    # setting one waits for each process that waits on it to wake, and a dead one never does.
    stop_reader, stop_writer = context.Pipe(duplex=False)
    # A pool of one process for each slot: a pool is broken as a whole when one of its processes
    # dies, and fails every task it holds, so with one process each a death is known to be that
    # of its slot's task, and the other slots search on.
    pools: list[ProcessPoolExecutor | None] = [None] * min(workers, len(tasks))
    running: dict[Future[TaskResult | None], tuple[int, Task]] = {}
    waiting = deque(tasks)
    deaths: Counter[int] = Counter()
    names = task_names(tasks)

    def retire(slot: int) -> None:
        pool = pools[slot]
        pools[slot] = None
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)

    def start(slot: int, task: Task) -> "Future[TaskResult | None]":
        for _ in range(2):
            pool = pools[slot]
            if pool is None:
                pool = pools[slot] = ProcessPoolExecutor(
                    1, mp_context=context, initializer=learn_tasks.start_local_worker, initargs=(stop_reader,)
                )
            try:
                return pool.submit(learn_tasks.run_task, task)
            except BrokenProcessPool:
                retire(slot)  # its process died between two tasks, in no task's search
            except OSError as error:
                raise TaskFailed(
                    f"cannot start a worker process for {names[task.index]}: {error.strerror or error}"
                ) from None
        raise TaskFailed(f"cannot start a worker process for {names[task.index]}")

    try:
        while waiting or running:
            busy = {slot for slot, _ in running.values()}
            for slot in range(len(pools)):
                if waiting and slot not in busy:
                    task = waiting.popleft()
                    running[start(slot, task)] = (slot, task)
            finished, _ = wait(running, return_when=FIRST_COMPLETED)
            for future in finished:
                slot, task = running.pop(future)
                try:
                    result = future.result()
                except BrokenProcessPool:
                    retire(slot)
                    deaths[task.index] += 1
                    runs = deaths[task.index]
                    if runs > RETRIES:
                        raise TaskFailed(f"the worker process of {names[task.index]} died {runs} times") from None
                    say(
                        f"tavrin learn: the worker process of {names[task.index]} died; running the task "
                        f"again (run {runs + 1} of {RETRIES + 1})"
                    )
                    waiting.appendleft(task)
                    continue
                except (KeyboardInterrupt, Terminated):
                    raise
                except Exception as error:
                    raise TaskFailed(f"{names[task.index]} failed: {type(error).__name__}: {error}") from None
                if result is not None:
                    done(result)
    except BaseException:
        stop_writer.close()
        # The searches in progress end at once; parts they finished meanwhile still count.
        for future in running:
            try:
                result = future.result()
                if result is not None:
                    done(result)
            except (Exception, KeyboardInterrupt, Terminated):
                pass
        raise
    finally:
        stop_writer.close()
        for slot in range(len(pools)):
            retire(slot)
        stop_reader.close()


def run_dask(tasks: Sequence[Task], address: str, done: Callable[[TaskResult], None]) -> None:
    """Runs the tasks on the Dask cluster at `address`, giving every result to `done`. The
    scheduler runs the task of a worker that died on another, as often as its allowed-failures
    setting says; past that, or when a task raises or the scheduler is lost, TaskFailed. On
    KeyboardInterrupt, Terminated or TaskFailed the tasks not yet finished are cancelled and
    the exception passes on."""
    try:
        distributed, client = dask_client(address, SCHEDULER_TIMEOUT)
    except ConnectionError as error:
        raise OptionError(str(error)) from None
    with client:
        run = tasks[0].name.split("-part-")[0] if tasks else ""
        futures = {
            client.submit(learn_tasks.run_task, task, key=f"tavrin-learn-{run}-{task.index}", pure=False): task
            for task in tasks
        }
        names = task_names(tasks)
        try:
            for future in distributed.as_completed(futures):
                name = names[futures[future].index]
                try:
                    result = future.result()
                except distributed.KilledWorker:
                    raise TaskFailed(
                        f"the cluster's workers died running {name} as often as its scheduler "
                        "allows (distributed.scheduler.allowed-failures)"
                    ) from None
                except Exception as error:
                    raise TaskFailed(f"{name} failed on the cluster: {type(error).__name__}: {error}") from None
                if result is not None:
                    done(result)
        except BaseException:
            client.cancel([f for f in futures if not f.done()])
            raise
