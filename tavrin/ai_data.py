"""The AI data file of a run: where it lives, loading it at the start and saving it at the end.

The engine's table is process-wide, so a process has one AiData that owns
the file's life; every front-end goes through it.

Loading and saving go through the private `tavrin._core` entries, not
`_tavrin.init` and `_tavrin.save` (which report nothing and may write a
regular file in place): any number of runs may share one file, each save
merging what the file holds now under the file's lock (the deeper entry of a
position wins, at equal depth an exact value over a bound) and replacing it
by rename; a damaged file is kept under a new name; the file is held within
a size limit; and every failed save is said on stderr in one line."""

import os
import signal
import stat
import sys
import threading
from pathlib import Path
from typing import TextIO

from . import _core
from .values import size_name

AI_DATA_NAME = "ai_data.bin"

# The default size limit of the file: 64 MiB, some 1.8 million entries, the deepest of what
# the runs learnt. A run loads it in about 0.5 s; a game at 1 s a move learns some 38 million
# entries, most of them of depths that cost microseconds to find again (bench/entry_worth.py).
DEFAULT_AI_DATA_LIMIT = 64 * 2**20

# A file this large is loaded on a thread of its own (see open()).
BACKGROUND_LOAD_BYTES = 32 * 2**20


def default_ai_data_path() -> Path:
    """$XDG_DATA_HOME/tavrin/ai_data.bin, or ~/.local/share/tavrin/ai_data.bin.

    A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask."""
    base = os.environ.get("XDG_DATA_HOME", "")
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "share"
    return root / "tavrin" / AI_DATA_NAME


class AiData:
    """One AI data file: `open()` loads it, `save()` writes the table back.

    `saves` False (a run that only reads, such as an analysis) never writes the
    file, so asking about a position never changes it.  `limit` is the file's
    size limit in bytes (0: none), applied at each save.  `background`: a large
    file is read on a thread of its own (see open()).  `detach`: a save that
    must write is finished by a process of its own, so that the run can end at
    once (see save()).  `save_failed` tells whether any save of the run failed."""

    def __init__(
        self,
        path: Path,
        saves: bool = True,
        err: TextIO | None = None,
        limit: int = DEFAULT_AI_DATA_LIMIT,
        background: bool = False,
        detach: bool = False,
    ) -> None:
        self.path = path
        self.saves = saves
        self.limit = limit
        self.background = background
        self.detach = detach
        self.save_failed = False
        self._err = err
        self._loading: threading.Thread | None = None
        self._unsaved = False
        # Ends the load in progress (see wait()); a load it ended leaves fresh keys and an empty
        # table, which are never saved over the file.
        self._stop = _core.Stop()
        self._interrupted = False

    def open(self) -> None:
        """Load the file; for a run that saves, first make its directory. A missing file
        gives fresh keys and an empty table: that is a first run (a run that saves creates
        the file at once, so that runs started together share its keys).  A file that
        exists but does not load is said in one line; a run that saves keeps it under
        NAME.damaged-YYYYMMDD-HHMMSS and starts afresh.

        With `background`, a large file is read on a thread of its own, so that a front-end
        can show its first prompt at once; the first search waits for the load (both hold
        the engine's lock), and a fault is said when the load ends.

        Ctrl-C and SIGTERM end a load at once, with KeyboardInterrupt or Terminated (in the
        main thread, for a load on a thread of its own too: see wait()); nothing is saved
        after a load that did not finish."""
        self._unsaved = False
        self._interrupted = False
        self._stop = _core.Stop()
        if self.saves:
            try:
                self.path.parent.mkdir(parents=True, exist_ok=True)
                if self.path.is_dir():
                    raise IsADirectoryError(f"{self.path} is a directory")
                if not os.access(self.path.parent, os.W_OK) or (
                    self.path.exists() and not os.access(self.path, os.W_OK)
                ):
                    raise PermissionError(f"{self.path} is not writable")
            except OSError as err:
                # Told once here; every save then fails without a word more.
                self._warn(f"the AI data will not be saved: {err}")
                self._unsaved = True
        try:
            large = os.stat(self.path).st_size >= BACKGROUND_LOAD_BYTES
        except OSError:
            large = False
        if self.background and large:
            self._loading = threading.Thread(target=self._load, name="ai-data-load", daemon=True)
            self._loading.start()
        else:
            self._load()

    @property
    def loading(self) -> bool:
        """Whether a load on its own thread is still in progress: then no search has run yet
        (each waits for the load), and a save has nothing to write (save() ends the load)."""
        return self._loading is not None and self._loading.is_alive()

    def wait(self) -> None:
        """Until a load on its own thread has ended. A signal arrives in the main thread, which
        may be waiting here: then the load is ended too, and the signal's exception passes on."""
        if self._loading is None:
            return
        try:
            self._loading.join()
        except BaseException:
            self._stop.request()
            self._loading.join()
            raise
        finally:
            if not self._loading.is_alive():
                self._loading = None

    def _load(self) -> None:
        try:
            r = _core.load_ai_data(os.fsencode(self.path), self.saves and not self._unsaved, self._stop)
        except BaseException:
            # Stopped (asked by wait() or save()), or on the main thread the signal's exception.
            self._interrupted = True
            if threading.current_thread() is threading.main_thread():
                raise
            return
        if r.fault is None or (self._unsaved and self.path.is_dir()):
            return  # a directory was told about already
        if r.kept_as is not None:
            self._warn(f"{self.path} does not load ({r.fault}): kept as {os.fsdecode(r.kept_as)}, starting afresh")
        elif self.saves and not self._unsaved and not _is_device(self.path):
            # What cannot be read (no permission, a link loop) or was not moved aside stays where it
            # is, and no save may put a file in its place. (A device or a pipe, /dev/null say, is
            # written in place by every save, and reads as no AI data.)
            self._warn(
                f"{self.path} does not load ({r.fault}): starting afresh; the AI data will not "
                "be saved, so that the file is left as it is"
            )
            self._unsaved = True
        else:
            self._warn(f"{self.path} does not load ({r.fault}): starting afresh")

    def save(self) -> bool:
        """Save what the searches learnt; False (said in one line on stderr) when the file could
        not be written. The file keeps what it held then.

        With `detach`, the save is made by a child process, and True says only that it began:
        rewriting a large file and syncing it to disk takes a second or more, which a player
        who quits should not wait for.  The child has the table as it is now (the fork's copy),
        leaves the terminal's session so that neither Ctrl-C nor closing the terminal cuts it
        short, saves as any run does (merging what the file holds), says any failure on stderr
        and ends.  The file's lock is taken before the fork and held by the child to its end,
        and every load waits for it, so the next run reads what the child wrote.  The run
        itself must end soon after, as nothing reaps the child.

        A save while a load on its own thread is still in progress ends the load and writes
        nothing: no search has run.  After a load that a signal ended, nothing is saved."""
        if not self.saves:
            return True
        if self.loading:
            # Every search waits for the load, so none has run: there is nothing to save, and
            # the run need not wait for the rest of the file.
            self._stop.request()
            self.wait()
            return True
        self.wait()
        if self._interrupted:
            # The table is not the file's: saving it would tell a success that is not one.
            return False
        if self._unsaved:
            self.save_failed = True
            return False
        return self._save_detached() if self.detach else self._save_now()

    def _save_detached(self) -> bool:
        try:
            # Taken before the fork, so that no load reads the file the child will replace.
            lock = _core.lock_ai_data(os.fsencode(self.path))
        except OSError:
            return self._save_now()  # which says why it cannot lock
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            child = os.fork()
        except OSError:
            os.close(lock)
            return self._save_now()
        if child != 0:
            os.close(lock)  # the child's copy holds the lock until it ends
            return True
        ok = False
        try:
            os.setsid()
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(number, signal.SIG_IGN)
            ok = self._save_now(lock_held=True)
        finally:
            os._exit(0 if ok else 1)

    def _save_now(self, lock_held: bool = False) -> bool:
        r = _core.save_ai_data(os.fsencode(self.path), self.limit, lock_held)
        if r.kept_as is not None:
            self._warn(f"{self.path} was damaged: kept as {os.fsdecode(r.kept_as)}")
        if not r.ok:
            self.save_failed = True
            print(
                f"tavrin: error: the AI data was not saved to {self.path}: {r.reason}", file=self._stream(), flush=True
            )
            return False
        if r.dropped:
            self._warn(
                f"{self.path} is held within its limit of {size_name(self.limit)}: {r.dropped:,} of the "
                "shallowest entries were left out"
            )
        return True

    def _stream(self) -> TextIO:
        return self._err if self._err is not None else sys.stderr

    def _warn(self, text: str) -> None:
        print(f"tavrin: warning: {text}", file=self._stream(), flush=True)


def _is_device(path: Path) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode)
