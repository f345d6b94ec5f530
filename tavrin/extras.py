"""The optional dependencies, installed as the package's extras.

A plain `pip install tavrin` brings only what every command needs. The few
features that need a large library check for it before they change anything,
so that a missing one costs the user one line naming the install command, not
a traceback halfway through a run."""

import importlib
from typing import Any

# Each module a feature may need, with the extra that installs it.
EXTRA_OF = {
    "matplotlib": "plot",
    "bottle": "serve",
    "waitress": "serve",
    "distributed": "cluster",
}


class MissingExtra(Exception):
    """A feature's optional dependency is not installed; the message names the install command."""


def require(feature: str, *modules: str) -> None:
    """Raises MissingExtra for the first of `modules` that does not import, naming `feature`
    (as the user asked for it: "analyze --plot") and the extra that installs the module."""
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError:
            raise MissingExtra(f"{feature} needs {module}: pip install 'tavrin[{EXTRA_OF[module]}]'") from None


def dask_client(address: str, timeout: float) -> tuple[Any, Any]:
    """The `distributed` module and a Client of the Dask scheduler at `address` (its API is
    untyped); ConnectionError, naming the address, when the scheduler does not answer within
    `timeout` seconds."""
    distributed: Any = importlib.import_module("distributed")
    try:
        return distributed, distributed.Client(address, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as error:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address}: {error}") from None
