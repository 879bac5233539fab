"""`sorvanta ports`: the serial ports present, read from sysfs."""

import argparse
import json
import os
import sys

DESCRIPTION = """\
List the serial ports present: each device's path, its driver, and where it
is USB its vendor:product ID, serial number, manufacturer and product name,
with the stable names udev gives it (/dev/serial/by-id/...); and whether
another program holds it (the port lock every sorvanta command and library
call takes, which the others then refuse with "in use by another program").
Read from sysfs and /proc without opening a port. --json prints the same as a
JSON list, one object per port."""

# How far above a tty's device the USB device (the directory with idVendor) may be:
# the interface (ttyACM) or the interface above a usb-serial port (ttyUSB).
USB_LEVELS = 3


def add_parser(subparsers):
    parser = subparsers.add_parser("ports", help="list the serial ports present",
                                   description=DESCRIPTION)
    parser.add_argument("--json", action="store_true", help="print a JSON list")
    # The root of the system tree read (sys/, dev/, proc/): a seam for tests.
    parser.add_argument("--root", default="/", help=argparse.SUPPRESS)
    parser.set_defaults(run=run)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def list_ports(root="/"):
    """The serial ports of the system under `root`, sorted by path: dicts with
    "port", "name", "driver", "usb" (None, or "vid", "pid", "serial",
    "manufacturer", "product", "interface", "location"), "links" (udev's
    /dev/serial names for it) and "holder" (None, or the "pid" and
    "program" that hold its lock)."""
    classes = os.path.join(root, "sys", "class", "tty")
    try:
        names = sorted(os.listdir(classes))
    except OSError:
        return []
    locks = held_locks(root)
    links = serial_links(root)
    ports = []
    for name in names:
        entry = os.path.join(classes, name)
        device = os.path.join(entry, "device")
        # Virtual terminals, ptmx and the console have no device; a serial
        # port the hardware lacks reports type 0 (unknown).
        if not os.path.exists(device) or read_text(os.path.join(entry, "type")) == "0":
            continue
        port = os.path.join(root, "dev", name)
        if not os.path.exists(port):
            continue
        holder = None
        try:
            st = os.stat(port)
            holder = locks.get((os.major(st.st_dev), os.minor(st.st_dev), st.st_ino))
        except OSError:
            pass
        if holder is not None:
            holder = {"pid": holder, "program": read_text(os.path.join(root, "proc", str(holder),
                                                                      "comm"))}
        ports.append({
            "port": port,
            "name": name,
            "driver": driver_of(os.path.realpath(device)),
            "usb": usb_facts(os.path.realpath(device)),
            "links": sorted(links.get(os.path.realpath(port), [])),
            "holder": holder,
        })
    return ports


# The drivers of the serial core's own port and controller devices, above
# which the driver of the hardware is found.
SERIAL_CORE_DRIVERS = ("port", "ctrl")


def driver_of(device):
    """The name of the driver of the hardware behind a tty's `device`, or None."""
    here = device
    for _ in range(USB_LEVELS):
        driver = os.path.join(here, "driver")
        if os.path.exists(driver):
            name = os.path.basename(os.path.realpath(driver))
            if name not in SERIAL_CORE_DRIVERS:
                return name
        here = os.path.dirname(here)
    return None


def usb_facts(device):
    """What the USB device above a tty's `device` directory says of itself, or None."""
    interface = None
    here = device
    for _ in range(USB_LEVELS):
        if os.path.exists(os.path.join(here, "bInterfaceNumber")):
            interface = here
        if os.path.exists(os.path.join(here, "idVendor")):
            number = read_text(os.path.join(interface, "bInterfaceNumber")) if interface else None
            return {
                "vid": read_text(os.path.join(here, "idVendor")),
                "pid": read_text(os.path.join(here, "idProduct")),
                "serial": read_text(os.path.join(here, "serial")),
                "manufacturer": read_text(os.path.join(here, "manufacturer")),
                "product": read_text(os.path.join(here, "product")),
                "interface": int(number, 16) if number else None,
                "location": os.path.basename(here),
            }
        here = os.path.dirname(here)
    return None


def held_locks(root):
    """(device major, minor, inode) -> pid of each whole-file lock in /proc/locks."""
    held = {}
    text = read_text(os.path.join(root, "proc", "locks")) or ""
    for line in text.splitlines():
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF"; waiters carry "->".
        if len(fields) < 6 or fields[1] == "->" or fields[1] != "FLOCK":
            continue
        try:
            major, minor, inode = fields[5].split(":")
            held[(int(major, 16), int(minor, 16), int(inode))] = int(fields[4])
        except ValueError:
            continue
    return held


def serial_links(root):
    """Device path -> the /dev/serial/by-id and by-path names that lead to it."""
    links = {}
    for kind in ("by-id", "by-path"):
        folder = os.path.join(root, "dev", "serial", kind)
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            link = os.path.join(folder, name)
            links.setdefault(os.path.realpath(link), []).append(link)
    return links


def describe_holder(holder):
    if holder is None:
        return "no"
    program = holder["program"]
    return "yes, by %s%s" % (holder["pid"], " (%s)" % program if program else "")


def table(ports):
    rows = [("PORT", "DRIVER", "USB ID", "SERIAL", "PRODUCT", "IN USE")]
    for p in ports:
        usb = p["usb"] or {}
        product = " ".join(filter(None, (usb.get("manufacturer"), usb.get("product"))))
        rows.append((p["port"], p["driver"] or "-",
                     "%s:%s" % (usb["vid"], usb["pid"]) if usb else "-",
                     usb.get("serial") or "-", product or "-", describe_holder(p["holder"])))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1]
             for row in rows]
    for p in ports:
        for link in p["links"]:
            lines.append("%s -> %s" % (link, p["port"]))
    return "\n".join(lines)


def run(args):
    ports = list_ports(args.root)
    if args.json:
        print(json.dumps(ports, indent=2))
    elif ports:
        print(table(ports))
    else:
        print("no serial ports found (a USB sensor appears as /dev/ttyACM0 or /dev/ttyUSB0 "
              "once plugged in)", file=sys.stderr)
    return 0
