"""The AI data file of a run: where it lives, loading it at the start and saving it at the end.

The engine's table is process-wide, so a process has one AiData that owns
the file's life; every front-end goes through it."""

import os
import sys
from pathlib import Path
from typing import TextIO

import _tavrin

AI_DATA_NAME = "ai_data.bin"


def default_ai_data_path() -> Path:
    """$XDG_DATA_HOME/tavrin/ai_data.bin, or ~/.local/share/tavrin/ai_data.bin.

    A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask."""
    base = os.environ.get("XDG_DATA_HOME", "")
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "share"
    return root / "tavrin" / AI_DATA_NAME


class AiData:
    """One AI data file: `open()` loads it, `save()` writes the table back.

    `saves` False (a run that only reads, such as an analysis) never writes the
    file, so asking about a position never changes it."""

    def __init__(self, path: Path, saves: bool = True, err: TextIO | None = None) -> None:
        self.path = path
        self.saves = saves
        self._err = err

    def open(self) -> None:
        """Load the file; for a run that saves, first make its directory and tell the user,
        once, when the file cannot be written (the engine's save reports nothing). The run
        goes on without it. A missing or unreadable file gives fresh keys and an empty table:
        that is a first run."""
        if self.saves:
            try:
                self.path.parent.mkdir(parents=True, exist_ok=True)
                if self.path.is_dir():
                    raise IsADirectoryError(f"{self.path} is a directory")
                if not os.access(self.path.parent, os.W_OK) or (self.path.exists()
                                                                 and not os.access(self.path, os.W_OK)):
                    raise PermissionError(f"{self.path} is not writable")
            except OSError as err:
                self._warn(f"the AI data will not be saved: {err}")
        _tavrin.init(os.fsencode(self.path))

    def save(self) -> None:
        if self.saves:
            _tavrin.save(os.fsencode(self.path))

    def _warn(self, text: str) -> None:
        print(f"tavrin: warning: {text}", file=self._err if self._err is not None else sys.stderr)
