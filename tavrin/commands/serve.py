"""`tavrin serve`: the web page for playing and analysing, tavrin.webpage's; the command parses
its options."""

import argparse
from typing import Any

from .. import options, webpage
from ..options import OptionError


def add_parser(commands: Any) -> None:
    serve = commands.add_parser("serve", help="play and analyse in the web browser")
    serve.add_argument(
        "--depth",
        type=options.depth_type,
        default=None,
        metavar="N",
        help=f"the page's starting search depth (default {webpage.DEFAULT_DEPTH}, or --max-depth when that is less)",
    )
    serve.add_argument(
        "--max-depth",
        type=options.depth_type,
        default=webpage.DEFAULT_MAX_DEPTH,
        metavar="N",
        help=f"the deepest search the page may ask for (default {webpage.DEFAULT_MAX_DEPTH})",
    )
    options.add_max_memory(serve)
    options.add_solve(serve)
    options.add_ai_data(serve)
    options.add_ai_data_limit(serve)
    options.add_listen(serve, webpage.DEFAULT_PORT)
    serve.add_argument("--open", action="store_true", help="open the page in the default web browser")
    serve.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    if args.depth is not None and args.depth > args.max_depth:
        raise OptionError(f"--depth {args.depth} is deeper than --max-depth {args.max_depth}")
    return webpage.serve(
        args.host,
        args.port,
        ai_data=options.ai_data_path(args),
        ai_data_limit=args.ai_data_limit,
        depth=args.depth,
        max_depth=args.max_depth,
        solve=args.solve,
        max_memory=options.max_memory(args),
        open_browser=args.open,
    )
