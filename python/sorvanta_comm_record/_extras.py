"""Optional dependencies: imported on first use, named by the extra that installs them."""

from __future__ import annotations

import importlib
from types import ModuleType


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message names the extra."""


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """Imports `module`, or raises MissingExtra with a one-line remedy."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingExtra("%s needs the Python package %s: pip install 'sorvanta_comm_py[%s]'"
                           % (purpose, module, extra)) from None
