"""`python -m tavrin`: the same command line as the `tavrin` script."""

from .cli import main

raise SystemExit(main())
