"""A sensor's stable identity: the path it was opened by, the device it
resolves to, and for a USB device its serial number (read from sysfs), so a
recording tells its sensors apart however the ports enumerate."""

from __future__ import annotations

import json
import os
from typing import Any

SYSFS_TTY = "/sys/class/tty"


def usb_serial(device: str, sysfs: str = SYSFS_TTY) -> str:
    """The USB serial number of the device behind a tty path, or "" (not USB, or none)."""
    node = os.path.join(sysfs, os.path.basename(device), "device")
    try:
        here = os.path.realpath(node, strict=True)
    except OSError:
        return ""
    # The tty's device is a USB interface; the serial number belongs to the
    # USB device above it, the first ancestor with idVendor beside serial.
    while True:
        if os.path.isfile(os.path.join(here, "idVendor")):
            try:
                with open(os.path.join(here, "serial"), encoding="utf-8", errors="replace") as f:
                    return f.read().strip()
            except OSError:
                return ""
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    return ""


def identity(port: Any, sysfs: str = SYSFS_TTY) -> dict[str, str]:
    """{"path": as given, "device": the path it resolves to, "usb_serial": or ""}."""
    if isinstance(port, int):
        return {"path": "fd:%d" % port, "device": "", "usb_serial": ""}
    path = os.fsdecode(port) if port is not None else ""
    if not path or path.startswith("fd:"):
        return {"path": path, "device": "", "usb_serial": ""}
    device = os.path.realpath(path)
    return {"path": path, "device": device, "usb_serial": usb_serial(device, sysfs)}


def identity_text(port: Any) -> str:
    """The identity as JSON text, as a recording stores it."""
    return json.dumps(identity(port), sort_keys=True)
