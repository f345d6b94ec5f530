"""`tavrin nboard`: the engine side of the NBoard protocol, version 2, for Othello GUIs.

The protocol, its live information and how a GUI cancels a search are
tavrin.nboard.serve's; the command gives it the engine of the options."""

import argparse
from typing import Any

from .. import options
from ..nboard import serve


def add_parser(commands: Any) -> None:
    nboard = commands.add_parser("nboard", help="speak the NBoard protocol on stdin and stdout, for Othello GUIs")
    options.add_strength(nboard)
    options.add_solve(nboard)
    options.add_ai_data(nboard)
    options.add_ai_data_limit(nboard)
    options.add_max_memory(nboard)
    options.add_seed(nboard)
    nboard.set_defaults(func=command)


def command(args: argparse.Namespace) -> int:
    engine = options.engine(args, options.seed(args))
    # Also when the GUI goes away without quit: what the searches learnt is kept.
    with engine:
        return serve(engine, options.limit(args))
