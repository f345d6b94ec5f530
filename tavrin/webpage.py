"""The web page for playing and analysing, served from this machine (`tavrin serve`).

The page plays games against the engine, gives hints, and analyses a whole
game on a graph; a small JSON API behind it takes the moves.  It needs the
`serve` extra (bottle and waitress: pip install 'tavrin[serve]').  The
server is for one person on their own machine: it has no login, and answers
only requests that name it by an address or name it listens on.

    import tavrin.webpage
    tavrin.webpage.serve(port=8080, ai_data="web.bin")   # until Ctrl-C
"""

from os import PathLike
from pathlib import Path

from .ai_data import DEFAULT_AI_DATA_LIMIT, AiData
from .engine import DEFAULT_MAX_MEMORY, DEFAULT_SOLVE_EMPTIES, Engine
from .extras import require
from .strength import DEFAULT_DEPTH, MAX_DEPTH, Strength
from .webgames import DEFAULT_MAX_DEPTH

__all__ = ["DEFAULT_DEPTH", "DEFAULT_MAX_DEPTH", "DEFAULT_PORT", "serve"]

DEFAULT_PORT = 8080


def serve(
    host: str = "127.0.0.1",
    port: int = DEFAULT_PORT,
    *,
    ai_data: str | PathLike[str] | None = None,
    ai_data_limit: int = DEFAULT_AI_DATA_LIMIT,
    depth: int | None = None,
    max_depth: int = DEFAULT_MAX_DEPTH,
    solve: int = DEFAULT_SOLVE_EMPTIES,
    max_memory: int | None = DEFAULT_MAX_MEMORY,
    open_browser: bool = False,
) -> int:
    """Serves the page at http://`host`:`port`/ (port 0: any free one; the address is printed
    on stdout) until SIGINT or SIGTERM, then stops the search in progress, saves what the
    searches learnt to the AI data file `ai_data` (None: none is read or written; kept within
    `ai_data_limit` bytes, 0 no limit) and returns 128 + the signal's number; 1 when it cannot
    listen (stderr says why in one line).  The page starts at `depth` (None: 5, or
    `max_depth` when that is less) and may ask for at most `max_depth`; positions of at most
    `solve` empty squares are solved exactly; `max_memory` bounds the bytes the process holds
    (default 1 GiB; None: no bound).  `open_browser` opens the page in the default web browser.  Listening
    on any address but this machine's own lets whoever reaches it use the page: a warning
    says so on stderr.  ValueError for settings out of range, before anything is served.

    >>> serve(depth=12, max_depth=10)
    Traceback (most recent call last):
    ...
    ValueError: the starting depth 12 is deeper than the deepest search allowed, 10
    """
    for name, value, least in (("max_depth", max_depth, 1), ("solve", solve, 0)):
        if type(value) is not int or not least <= value <= MAX_DEPTH:
            raise ValueError(f"{name} is a whole number from {least} to {MAX_DEPTH}, not {value!r}")
    if depth is not None and (type(depth) is not int or not 1 <= depth <= MAX_DEPTH):
        raise ValueError(f"depth is a whole number from 1 to {MAX_DEPTH}, not {depth!r}")
    if depth is not None and depth > max_depth:
        raise ValueError(f"the starting depth {depth} is deeper than the deepest search allowed, {max_depth}")
    if type(port) is not int or not 0 <= port <= 65535:
        raise ValueError(f"a port is from 0 to 65535, not {port!r}")
    if not isinstance(host, str) or not host.strip():
        raise ValueError(f"give an address to listen on, such as 127.0.0.1, not {host!r}")
    if max_memory is not None and (type(max_memory) is not int or max_memory <= 0):
        raise ValueError(f"a memory bound is a number of bytes above 0, not {max_memory!r}")
    require("serve", "bottle", "waitress")
    from .web_server import run_serve

    start = depth if depth is not None else min(DEFAULT_DEPTH, max_depth)
    data = AiData(Path(ai_data), limit=ai_data_limit) if ai_data is not None else None
    engine = Engine(data, Strength(start), solve_empties=solve, max_memory=max_memory)
    return run_serve(engine, host.strip(), port, open_browser, start, max_depth)
