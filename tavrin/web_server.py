"""The web page for playing and analysing, and the small JSON API behind it (`tavrin serve`).

Routes are bottle's; the server is waitress, through its documented interface:
create_server with a WSGI app, its adjustments, and a listening socket of the
server's own, whose connections keep the request deadline (_Deadlines).  Its one
network thread reads every request whole before a worker thread sees it, so
clients that send slowly hold a connection each but never a worker; the
workers answer while the engine searches in one of them, since the search
runs without the interpreter lock.

The server is a program for one person on their own machine: it has no
login.  It answers only requests that name it by an address or name it
listens on (a page of another site cannot reach it through DNS rebinding),
and only JSON bodies (another site's form cannot post to it)."""

import ipaddress
import json
import logging
import resource
import signal
import socket
import sys
import threading
import time
import traceback
import webbrowser
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import bottle  # type: ignore[import-untyped]
import waitress  # type: ignore[import-untyped]

from .engine import Engine
from .values import size_name
from .webgames import DEFAULT_MAX_DEPTH, MAX_SECONDS, MIN_SECONDS, BadRequest, Busy, Games, UnknownGame

WEB = Path(__file__).parent / "web"
MAX_BODY = 64 * 1024
# What waitress buffers of one body before it refuses it itself (in plain text);
# bodies up to this size get the JSON refusal of MAX_BODY.
MAX_BUFFERED_BODY = 1024 * 1024
MAX_HEADERS = 64 * 1024
# Workers: one may hold a search for minutes, the others answer at once.
THREADS = 8
BACKLOG = 1024
# Connections kept open at once; each may need up to three descriptors (its socket and
# the files that large bodies spill to), and a few are kept for the AI data and the page.
CONNECTIONS = 1000
DESCRIPTORS_PER_CONNECTION = 3
SPARE_DESCRIPTORS = 64
# A connection with nothing to do is closed after IDLE_SECONDS; a request must arrive
# whole within REQUEST_SECONDS of its first byte, so that a client dripping its bytes
# holds its connection no longer than that.
IDLE_SECONDS = 30
REQUEST_SECONDS = 15
CHECK_SECONDS = 5
LOOP_SECONDS = 1.0
# The actions that search, and how often their client is checked for a disconnect.
SEARCHES = ("engine", "hint", "analysis")
WATCH_SECONDS = 0.1
# At its end the server waits this long for the search in progress to stop; saving while
# it still ran would read the table it writes.
STOP_SECONDS = 2.0
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM)
LOOPBACK_NAMES = frozenset({"localhost", "127.0.0.1", "[::1]"})

log = logging.getLogger("waitress")


class BodyError(ValueError):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def _json_response(status: int, payload: Any) -> bottle.HTTPResponse:
    return bottle.HTTPResponse(
        body=json.dumps(payload),
        status=status,
        headers={"Content-Type": "application/json", "Cache-Control": "no-store"},
    )


def _error(status: int, message: str) -> bottle.HTTPResponse:
    return _json_response(status, {"error": message})


def _body() -> dict[str, Any]:
    """The request's JSON object; a missing, oversized or malformed body is a BodyError.
    The server has read the whole body already, a chunked one included."""
    request = bottle.request
    declared = request.environ.get("CONTENT_LENGTH", "").strip()
    if not declared:
        return {}
    # str.isdigit() alone would take digits of other scripts and superscripts ('²').
    if not (declared.isascii() and declared.isdigit()):
        raise BodyError(400, f"Content-Length {declared!r} is not a number of bytes")
    length = int(declared)
    if length > MAX_BODY:
        raise BodyError(413, f"the body is {length} bytes; at most {MAX_BODY} are accepted")
    raw = request.environ["wsgi.input"].read(length)
    if len(raw) < length:
        raise BodyError(400, "the body ended before its Content-Length")
    if not raw.strip():
        return {}
    try:
        data = json.loads(raw)
    except (UnicodeDecodeError, ValueError, RecursionError) as err:
        raise BodyError(400, f"the body is not JSON: {err}") from None
    if not isinstance(data, dict):
        raise BodyError(400, f"the body must be a JSON object; got {type(data).__name__}")
    return data


def _api(handler: Callable[..., Any]) -> Callable[..., Any]:
    """Every refusal becomes a JSON error with its status, and changes nothing."""

    def wrapped(*args: Any, **kwargs: Any) -> Any:
        try:
            result = handler(*args, **kwargs)
        except BodyError as err:
            return _error(err.status, str(err))
        except BadRequest as err:
            return _error(400, str(err))
        except UnknownGame as err:
            return _error(404, str(err))
        except Busy as err:
            return _error(409, str(err))
        except Exception:
            traceback.print_exc(file=sys.stderr)
            return _error(500, "internal error: the server's log has the details")
        if isinstance(result, bottle.HTTPResponse):
            return result
        return _json_response(200, result)

    return wrapped


# Where the server listens, and the names it answers to.


def _address(host: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    try:
        return ipaddress.ip_address(host.removeprefix("[").removesuffix("]"))
    except ValueError:
        return None


def is_loopback(host: str) -> bool:
    address = _address(host)
    return host.lower() == "localhost" or (address is not None and address.is_loopback)


def _bracketed(host: str) -> str:
    host = host.lower()
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


@dataclass(frozen=True)
class HostNames:
    """The names that the Host header may give: the loopback names and the host listened on,
    and, for the unspecified address (every address of the machine), its host names and any
    address literal. A page that reaches the server under an address literal has that
    address as its origin, which DNS rebinding cannot give another site."""

    names: frozenset[str]
    any_address: bool = False

    def admit(self, header: str) -> bool:
        name = _host_name(header)
        return name in self.names or (self.any_address and _address(name) is not None)

    def describe(self) -> str:
        listed = ", ".join(sorted(self.names))
        return f"{listed} or any address of this machine" if self.any_address else listed


def host_names(host: str) -> HostNames:
    names = set(LOOPBACK_NAMES) | {_bracketed(host)}
    address = _address(host)
    if address is None or not address.is_unspecified:
        return HostNames(frozenset(names))
    names |= {socket.gethostname().lower(), socket.getfqdn().lower()}
    return HostNames(frozenset(names), any_address=True)


def _host_name(header: str) -> str:
    header = header.strip().lower()
    if header.startswith("["):
        return header[: header.find("]") + 1]
    return header.rsplit(":", 1)[0]


def exposure_warning(host: str) -> str | None:
    """What to tell the user who listens beyond this machine; None on loopback."""
    if is_loopback(host):
        return None
    address = _address(host)
    where = "every address of this machine" if address is not None and address.is_unspecified else host
    return (
        f"tavrin serve: warning: listening on {where}, beyond this machine: anyone who can "
        "reach it can play on the page and make the engine search, with no authentication. "
        "Leave out --host to keep the page to this machine."
    )


def make_app(games: Games, depth: int, host: str = "127.0.0.1") -> bottle.Bottle:
    app = bottle.Bottle()
    hosts = host_names(host)

    def guard() -> None:
        request = bottle.request
        if not hosts.admit(request.get_header("Host", "")):
            raise _error(403, f"this server answers to {hosts.describe()} only")
        # Another site's page cannot send a JSON body without asking first, and is not
        # answered when it asks; a form or a plain-text POST from it is refused here.
        if request.method == "POST" and request.content_type.split(";")[0].strip() != "application/json":
            raise _error(415, "send the body as JSON, with Content-Type: application/json")

    app.add_hook("before_request", guard)

    def static(name: str) -> Any:
        response = bottle.static_file(name, root=str(WEB))
        response.set_header("Cache-Control", "no-cache")
        return response

    def ggf(game_id: str) -> bottle.HTTPResponse:
        return bottle.HTTPResponse(
            body=games.ggf(game_id),
            headers={
                "Content-Type": "application/x-ggf; charset=utf-8",
                "Content-Disposition": f'attachment; filename="tavrin-{game_id}.ggf"',
            },
        )

    actions: dict[str, Callable[[str, dict[str, Any]], dict[str, Any]]] = {
        "move": games.play,
        "engine": games.engine_move,
        "hint": games.hint,
        "goto": games.go_to,
        "stop": games.stop,
        "analysis": games.analyse,
    }

    def act(game_id: str, action: str) -> Any:
        if action not in actions:
            return _error(404, f"no action {action!r}: the actions are {', '.join(actions)}")
        body = _body()
        if action in SEARCHES:
            return _stopped_when_gone(games, game_id, lambda: actions[action](game_id, body))
        return actions[action](game_id, body)

    app.route("/", "GET", lambda: static("index.html"))
    app.route("/web/<name:path>", "GET", static)
    limits = {
        "depth": min(depth, games.max_depth),
        "max_depth": games.max_depth,
        "min_seconds": MIN_SECONDS,
        "max_seconds": MAX_SECONDS,
    }
    app.route("/api/config", "GET", _api(lambda: limits))
    app.route("/api/games", "POST", _api(lambda: games.create(_body())))
    app.route("/api/games/<game_id>", "GET", _api(games.view))
    app.route("/api/games/<game_id>/ggf", "GET", _api(ggf))
    app.route("/api/games/<game_id>/<action>", "POST", _api(act))
    for status in (404, 405, 500):
        app.error(status)(_error_page)
    return app


def _stopped_when_gone(games: Games, game_id: str, search: Callable[[], Any]) -> Any:
    """`search()`, stopped early when its client disconnects (a closed tab), so that the engine
    does not go on for nobody while every other game waits for it."""
    gone = bottle.request.environ.get("waitress.client_disconnected")
    if gone is None:
        return search()
    finished = threading.Event()

    def watch() -> None:
        while not finished.wait(WATCH_SECONDS):
            if gone():
                try:
                    games.stop(game_id, {})
                except UnknownGame:
                    pass
                return

    threading.Thread(target=watch, name=f"tavrin serve watch {game_id}", daemon=True).start()
    try:
        return search()
    finally:
        finished.set()


def _error_page(err: bottle.HTTPError) -> str:
    bottle.response.content_type = "application/json"
    return json.dumps({"error": f"{err.status_line}: {bottle.request.method} {bottle.request.path}"})


# The HTTP server.


def _peer(address: Any) -> str:
    if isinstance(address, tuple) and len(address) >= 2:
        return f"[{address[0]}]:{address[1]}" if ":" in str(address[0]) else f"{address[0]}:{address[1]}"
    return str(address)


class _OneLine(logging.Formatter):
    """A log record as one line on stderr: the error's type and text instead of its traceback."""

    def format(self, record: logging.LogRecord) -> str:
        text = record.getMessage()
        if record.exc_info and record.exc_info[1] is not None:
            error = record.exc_info[1]
            text += f": {type(error).__name__}: {error}"
        return "tavrin serve: " + " ".join(text.split())


def log_to_stderr() -> None:
    """Waitress's messages (disconnects, socket errors, stalled requests) one line each."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_OneLine())
    log.handlers[:] = [handler]
    log.setLevel(logging.INFO)
    log.propagate = False
    # A burst of requests queues for the workers for a few milliseconds: nothing to report.
    logging.getLogger("waitress.queue").setLevel(logging.ERROR)


def _connection_limit() -> int:
    """CONNECTIONS, or fewer when the process may not open enough descriptors for them; the
    soft limit is raised towards the hard one first."""
    need = CONNECTIONS * DESCRIPTORS_PER_CONNECTION + SPARE_DESCRIPTORS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        raised = need if hard == resource.RLIM_INFINITY else min(need, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))
            soft = raised
        except (ValueError, OSError):
            pass
    if soft == resource.RLIM_INFINITY:
        return CONNECTIONS
    return max(1, min(CONNECTIONS, (soft - SPARE_DESCRIPTORS) // DESCRIPTORS_PER_CONNECTION))


class _Connection(socket.socket):
    """A connection's socket, which notes when the request it is receiving began: at its first
    byte after the last request reached the app (or after the connection opened). Waitress
    reads and closes it on its network thread; the app's workers and the deadline's watch
    read `begun` under the deadlines' lock."""

    begun: float | None = None
    expired = False
    deadlines: "_Deadlines"
    peer: tuple[str, str]

    def recv(self, size: int, flags: int = 0) -> bytes:
        data = super().recv(size, flags)
        if data:
            self.deadlines.received(self)
        return data

    def close(self) -> None:
        self.deadlines.forget(self)
        super().close()


class _Listening(socket.socket):
    """The listening socket handed to waitress: the connections it accepts are _Connections,
    known to `deadlines`."""

    deadlines: "_Deadlines"

    def accept(self) -> tuple[socket.socket, Any]:
        plain, address = super().accept()
        conn = _Connection(plain.family, plain.type, plain.proto, fileno=plain.detach())
        conn.deadlines = self.deadlines
        conn.peer = (str(address[0]), str(address[1]))
        self.deadlines.opened(conn)
        return conn, address


class _Deadlines:
    """A request must arrive whole within REQUEST_SECONDS of its first byte, so that a client
    dripping its bytes holds its connection no longer than that (waitress's own timeout ends
    idle connections only). A request has arrived when the app is called for it, which the
    app's wrapper says by the client's address and port (REMOTE_ADDR, REMOTE_PORT); a
    connection past its deadline is shut down, which waitress's loop sees as the client's
    end and closes."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._open: dict[tuple[str, str], _Connection] = {}
        self._ended = threading.Event()

    def opened(self, conn: _Connection) -> None:
        with self._lock:
            self._open[conn.peer] = conn

    def forget(self, conn: _Connection) -> None:
        with self._lock:
            if self._open.get(getattr(conn, "peer", ("", ""))) is conn:
                del self._open[conn.peer]

    def received(self, conn: _Connection) -> None:
        with self._lock:
            if conn.begun is None:
                conn.begun = time.monotonic()

    def arrived(self, environ: dict[str, Any]) -> None:
        with self._lock:
            conn = self._open.get((str(environ.get("REMOTE_ADDR")), str(environ.get("REMOTE_PORT"))))
            if conn is not None:
                conn.begun = None

    def app(self, app: bottle.Bottle) -> Callable[..., Any]:
        """`app` as waitress calls it, each call first marking its request as arrived."""

        def arriving(environ: dict[str, Any], start_response: Callable[..., Any]) -> Any:
            self.arrived(environ)
            return app(environ, start_response)

        return arriving

    def watch(self) -> None:
        """Until end(): shuts down the connections past their deadline, each said in one line."""
        while not self._ended.wait(min(LOOP_SECONDS, REQUEST_SECONDS / 4)):
            now = time.monotonic()
            with self._lock:
                late = [
                    c
                    for c in self._open.values()
                    if c.begun is not None and not c.expired and now - c.begun > REQUEST_SECONDS
                ]
                for conn in late:
                    conn.expired = True
            for conn in late:
                log.info(
                    "closed the connection from %s: its request did not arrive within %g s",
                    _peer(conn.peer),
                    REQUEST_SECONDS,
                )
                _shut(conn)

    def end(self) -> None:
        """Stops the watch, and shuts down every connection still open."""
        self._ended.set()
        with self._lock:
            still = list(self._open.values())
        for conn in still:
            _shut(conn)


def _shut(conn: socket.socket) -> None:
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # closed meanwhile, or the client is gone already


class Listener:
    """A waitress server for one app on one socket; `serve_forever` runs its network loop
    until `close` (from any thread)."""

    def __init__(self, sock: _Listening, app: bottle.Bottle) -> None:
        self.port: int = sock.getsockname()[1]
        self._deadlines = sock.deadlines
        self._closed = threading.Event()
        self._server = waitress.create_server(
            self._deadlines.app(app),
            sockets=[sock],
            threads=THREADS,
            backlog=BACKLOG,
            connection_limit=_connection_limit(),
            channel_timeout=IDLE_SECONDS,
            cleanup_interval=CHECK_SECONDS,
            asyncore_use_poll=True,
            asyncore_loop_timeout=LOOP_SECONDS,
            max_request_body_size=MAX_BUFFERED_BODY,
            max_request_header_size=MAX_HEADERS,
            # Reading on while a request is served is what lets a disconnect be seen.
            channel_request_lookahead=1,
            ident="tavrin",
        )

    def serve_forever(self) -> None:
        watch = threading.Thread(target=self._deadlines.watch, name="tavrin serve deadlines", daemon=True)
        watch.start()
        try:
            # Returns once the listening socket and every connection are closed.
            self._server.run()
        finally:
            self._deadlines.end()
            self._closed.set()

    def close(self, timeout: float = 5.0) -> None:
        """Stops listening, and ends the connections still open after `timeout` seconds: a
        response on its way (the answer of a search that a stop ended) goes out first."""
        try:
            self._server.close()
        except OSError:
            pass  # closed already
        if not self._closed.wait(timeout):
            self._deadlines.end()
            self._closed.wait(LOOP_SECONDS)


def listen(host: str, port: int, app: bottle.Bottle) -> Listener:
    """A server for `app` bound to `host` and `port` (0: any free port)."""
    sock = _Listening(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.deadlines = _Deadlines()
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        return Listener(sock, app)
    except BaseException:
        sock.close()
        raise


# The server's run.


def run_serve(
    engine: Engine, host: str, port: int, open_browser: bool, depth: int, max_depth: int = DEFAULT_MAX_DEPTH
) -> int:
    """Serves until SIGINT or SIGTERM, then stops the search in progress, saves the AI data
    and returns 128 + the signal's number."""
    engine.open()

    def save() -> None:
        engine.save()  # a failure is said on stderr; the server goes on

    games = Games(on_finished=save, engine=engine, max_depth=max_depth)
    try:
        listener = listen(host, port, make_app(games, depth, host))
    except OSError as err:
        print(f"tavrin serve: cannot listen on {host} port {port}: {err.strerror or err}", file=sys.stderr)
        return 1
    log_to_stderr()
    warning = exposure_warning(host)
    if warning is not None:
        print(warning, file=sys.stderr, flush=True)
    url = f"http://{_bracketed(host)}:{listener.port}/"
    limit = "" if engine.max_memory is None else f", memory up to {size_name(engine.max_memory)}"
    print(f"tavrin serve: {url} (depth up to {max_depth}{limit}; Ctrl-C to stop)", flush=True)

    # The signal handlers only note the signal: the C-level handler writes its number to the
    # wake-up socket, which the main thread waits on, and the work is done here, outside them.
    wake, woken = socket.socketpair()
    woken.setblocking(False)
    previous = {signum: signal.signal(signum, lambda signum, frame: None) for signum in ENDING_SIGNALS}
    previous_wakeup = signal.set_wakeup_fd(woken.fileno())

    def network() -> None:
        try:
            listener.serve_forever()
        except BaseException:
            traceback.print_exc(file=sys.stderr)
        finally:
            # Wakes the main thread when the loop ended by itself; after close() the socket
            # may be gone already.
            try:
                woken.send(b"\0")
            except OSError:
                pass

    try:
        threading.Thread(target=network, name="tavrin serve network", daemon=True).start()
        if open_browser:
            webbrowser.open(url)
        signum = wake.recv(1)[0]
        quiet = games.quiet(STOP_SECONDS)
        listener.close(LOOP_SECONDS)
        if quiet:
            if engine.save():
                where = f" to {engine.ai_data.path}" if engine.ai_data is not None else ""
                print(f"tavrin serve: stopped; AI data saved{where}", flush=True)
            else:
                print("tavrin serve: stopped; the AI data was not saved", file=sys.stderr, flush=True)
        else:
            print(
                f"tavrin serve: stopped; the search in progress did not end within {STOP_SECONDS:g} s, "
                "so the AI data was not saved",
                file=sys.stderr,
                flush=True,
            )
    finally:
        signal.set_wakeup_fd(previous_wakeup)
        for number, handler in previous.items():
            signal.signal(number, handler)
        wake.close()
        woken.close()
    return 128 + signum if signum else 1
