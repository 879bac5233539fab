"""The `sorvanta` command-line program: stream, view, flash, registers, simulate.

Run it as `sorvanta ...` or `python -m sorvanta_comm_cli ...`; `--help` on any
command tells its options.
"""

from .main import main

__all__ = ["main"]
