"""The optional dependencies, installed as the package's extras.

A plain `pip install tavrin` brings only what every command needs. The few
features that need a large library check for it before they change anything,
so that a missing one costs the user one line naming the install command, not
a traceback halfway through a run."""

import importlib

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
