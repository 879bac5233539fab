"""Simulated Sorvanta hardware for tests, demos and development without a sensor.

The simulators run as separate processes on pseudo-terminals (the extension
module holds the interpreter lock for whole calls, so a simulator inside the
calling interpreter would never get to write). `SensorProcess` starts and
drives a simulated sensor skin.
"""

from .process import SensorProcess

__all__ = ["SensorProcess"]
