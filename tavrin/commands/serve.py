"""`tavrin serve`: the web page for playing and analysing.

The server lives in tavrin.web_server and needs the `serve` extra (bottle and
waitress); it is imported only when the command runs, so that the rest of the
program works without them."""

import argparse
from typing import Any

from .. import options
from ..ai_data import AiData
from ..engine import Engine
from ..extras import require
from ..options import OptionError, host_address, port_number
from ..strength import DEFAULT_DEPTH, Strength
from ..webgames import DEFAULT_MAX_DEPTH


def add_parser(commands: Any) -> None:
    serve = commands.add_parser("serve", help="play and analyse in the web browser")
    serve.add_argument(
        "--depth",
        type=options.depth_type,
        default=None,
        metavar="N",
        help=f"the page's starting search depth (default {DEFAULT_DEPTH}, or --max-depth when that is less)",
    )
    serve.add_argument(
        "--max-depth",
        type=options.depth_type,
        default=DEFAULT_MAX_DEPTH,
        metavar="N",
        help=f"the deepest search the page may ask for (default {DEFAULT_MAX_DEPTH})",
    )
    options.add_max_memory(serve)
    options.add_solve(serve)
    options.add_ai_data(serve)
    options.add_ai_data_limit(serve)
    serve.add_argument(
        "--port", type=port_number, default=8080, help="port to listen on, 0 for any free one (default 8080)"
    )
    serve.add_argument(
        "--host",
        type=host_address,
        default="127.0.0.1",
        help="address to listen on (default 127.0.0.1: this machine only; any other "
        "lets whoever reaches it use the page, with no login)",
    )
    serve.add_argument("--open", action="store_true", help="open the page in the default web browser")
    serve.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    if args.depth is not None and args.depth > args.max_depth:
        raise OptionError(f"--depth {args.depth} is deeper than --max-depth {args.max_depth}")
    require("serve", "bottle", "waitress")
    from ..web_server import run_serve

    depth = args.depth if args.depth is not None else min(DEFAULT_DEPTH, args.max_depth)
    engine = Engine(
        AiData(options.ai_data_path(args), limit=args.ai_data_limit),
        Strength(depth),
        solve_empties=args.solve,
        max_memory=options.max_memory(args),
    )
    return run_serve(engine, args.host, args.port, args.open, depth, args.max_depth)
