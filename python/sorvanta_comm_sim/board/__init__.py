"""A simulated board with an Atmel SAM chip in its boot monitor.

Run it as a process (`python -m sorvanta_comm_sim.board --help`); from
Python, `BoardProcess` starts and drives one.
"""

from .process import BoardProcess

__all__ = ["BoardProcess"]
