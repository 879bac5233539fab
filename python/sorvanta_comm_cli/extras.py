"""Optional Python packages, installed with the package's extras.

A command that needs one imports it through `require_extra`, so that a missing
package is one line that names what to install, never a traceback:

    h5py = require_extra("record", "h5py", purpose="recording")
    intelhex, elftools = require_extra("board", "intelhex", "elftools")
"""

import importlib

from .errors import UserError

# Extra -> the Python packages (import names) it brings.
EXTRAS = {
    "sim": ("msgpack", "cryptography", "xmodem"),
    "record": ("h5py",),
    "lsl": ("pylsl",),
    "web": ("websockets",),
    "board": ("intelhex", "elftools"),
    "ros": ("rosbags", "mcap", "zstandard", "cyclonedds"),
    "datasets": ("pyarrow",),
}


def load_package(name):
    """Imports this project's own package `name` (its native modules, the
    capture): one that cannot be loaded is a UserError of one line."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise UserError("cannot load the %s module: %s" % (name, e)) from None


def missing_extra(extra, module, purpose="this command"):
    """The error for a package of `extra` that cannot be imported. (pip adds
    an extra's packages to an installed distribution by its name.)"""
    return UserError("%s needs the Python package %s: pip install 'sorvanta_comm_py[%s]'"
                     % (purpose, module, extra))


def require_extra(extra, *modules, purpose="this command"):
    """Imports `modules` (import names) of the optional dependency group `extra`.

    Returns the module, or a tuple of them when several are named. A module
    that is not installed raises a UserError naming the extra to install and
    what needs it (`purpose`, e.g. "recording").
    """
    if extra not in EXTRAS:
        raise ValueError("unknown extra %r" % extra)
    loaded = []
    for name in modules:
        try:
            loaded.append(importlib.import_module(name))
        except ImportError:
            # The package or one of its own dependencies is absent: installing
            # the extra brings both.
            raise missing_extra(extra, name.split(".")[0], purpose) from None
    return loaded[0] if len(loaded) == 1 else tuple(loaded)
