"""`tavrin serve`: the web page for playing and analysing, and the small JSON API behind it.

Routes are bottle's; the server is the standard library's WSGI server with a
thread per request, so that a request that arrives while the engine thinks
is answered (409) between two of its searches instead of waiting behind it."""

import argparse
import ipaddress
import json
import signal
import socket
import sys
import traceback
import webbrowser
from collections.abc import Callable
from pathlib import Path
from socketserver import ThreadingMixIn
from types import FrameType
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import bottle  # type: ignore[import-untyped]

from .engine import Engine
from .strength import MAX_DEPTH
from .webgames import MAX_SECONDS, MIN_SECONDS, BadRequest, Busy, Games, UnknownGame

WEB = Path(__file__).parent / "web"
MAX_BODY = 64 * 1024
# A body over the limit is still read up to this much before the answer, so the
# client gets to read the 413 instead of a connection reset.
DRAIN = 1024 * 1024


class BodyError(ValueError):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def _json_response(status: int, payload: Any) -> bottle.HTTPResponse:
    return bottle.HTTPResponse(body=json.dumps(payload), status=status,
                               headers={"Content-Type": "application/json", "Cache-Control": "no-store"})


def _error(status: int, message: str) -> bottle.HTTPResponse:
    return _json_response(status, {"error": message})


def _body() -> dict[str, Any]:
    """The request's JSON object; a missing, oversized or malformed body is a BodyError."""
    request = bottle.request
    stream = request.environ["wsgi.input"]
    declared = request.environ.get("CONTENT_LENGTH", "").strip()
    if not declared:
        if "chunked" in request.get_header("Transfer-Encoding", "").lower():
            raise BodyError(411, "send the body with a Content-Length")
        return {}
    if not declared.isdigit():
        raise BodyError(400, f"Content-Length {declared!r} is not a number of bytes")
    length = int(declared)
    try:
        if length > MAX_BODY:
            stream.read(min(length, DRAIN))
            raise BodyError(413, f"the body is {length} bytes; at most {MAX_BODY} are accepted")
        raw = stream.read(length)
    except OSError:
        raise BodyError(400, "the body ended before its Content-Length") from None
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


def _loopback_names(host: str) -> set[str] | None:
    """The Host header names that a server on `host` answers to: the loopback names when it
    listens on loopback, so that no other site's page reaches it under its own name
    (DNS rebinding); any name when it listens beyond this machine."""
    try:
        loopback = host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        return None
    return {"localhost", "127.0.0.1", "[::1]", host.lower(), f"[{host.lower()}]"}


def _host_name(header: str) -> str:
    if header.startswith("["):
        return header[:header.find("]") + 1].lower()
    return header.rsplit(":", 1)[0].lower()


def make_app(games: Games, depth: int, host: str = "127.0.0.1") -> bottle.Bottle:
    app = bottle.Bottle()
    names = _loopback_names(host)

    def guard() -> None:
        request = bottle.request
        if names is not None and _host_name(request.get_header("Host", "")) not in names:
            raise _error(403, f"this server answers to {', '.join(sorted(names))} only")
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
        return bottle.HTTPResponse(body=games.ggf(game_id), headers={
            "Content-Type": "application/x-ggf; charset=utf-8",
            "Content-Disposition": f'attachment; filename="tavrin-{game_id}.ggf"'})

    actions: dict[str, Callable[[str, dict[str, Any]], dict[str, Any]]] = {
        "move": games.play, "engine": games.engine_move, "hint": games.hint, "goto": games.go_to}

    def act(game_id: str, action: str) -> Any:
        if action not in actions:
            return _error(404, f"no action {action!r}: the actions are {', '.join(actions)}")
        return actions[action](game_id, _body())

    app.route("/", "GET", lambda: static("index.html"))
    app.route("/web/<name:path>", "GET", static)
    limits = {"depth": depth, "max_depth": MAX_DEPTH, "min_seconds": MIN_SECONDS, "max_seconds": MAX_SECONDS}
    app.route("/api/config", "GET", _api(lambda: limits))
    app.route("/api/games", "POST", _api(lambda: games.create(_body())))
    app.route("/api/games/<game_id>", "GET", _api(games.view))
    app.route("/api/games/<game_id>/ggf", "GET", _api(ggf))
    app.route("/api/games/<game_id>/<action>", "POST", _api(act))
    for status in (404, 405, 500):
        app.error(status)(_error_page)
    return app


def _error_page(err: bottle.HTTPError) -> str:
    bottle.response.content_type = "application/json"
    return json.dumps({"error": f"{err.status_line}: {bottle.request.method} {bottle.request.path}"})


class _Server(ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _Server6(_Server):
    address_family = socket.AF_INET6


class _QuietHandler(WSGIRequestHandler):
    # A client that stalls in the middle of a request gives up its thread after this.
    timeout = 30

    def log_message(self, format: str, *args: Any) -> None:
        pass


def _stop(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def listen(host: str, port: int, app: bottle.Bottle) -> WSGIServer:
    """A server for `app` bound to `host` and `port` (0: any free port), a thread per request."""
    return make_server(host, port, app, _Server6 if ":" in host else _Server, _QuietHandler)


def port_number(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is from 0 to 65535; got {port}")
    return port


def run_serve(engine: Engine, host: str, port: int, open_browser: bool, depth: int) -> int:
    engine.open()
    games = Games(on_finished=engine.save, engine=engine)
    try:
        server = listen(host, port, make_app(games, depth, host))
    except OSError as err:
        print(f"tavrin serve: cannot listen on {host} port {port}: {err.strerror or err}", file=sys.stderr)
        return 1
    bound = server.server_address[1]
    url = f"http://{f'[{host}]' if ':' in host else host}:{bound}/"
    print(f"tavrin serve: {url} (Ctrl-C to stop)", flush=True)
    signal.signal(signal.SIGTERM, _stop)
    try:
        if open_browser:
            webbrowser.open(url)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        engine.save()
        where = f" to {engine.ai_data.path}" if engine.ai_data is not None else ""
        print(f"tavrin serve: stopped; AI data saved{where}", flush=True)
    return 0
