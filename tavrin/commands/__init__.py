"""The commands of the `tavrin` command line, one module each; tavrin.cli registers them."""
