"""`sorvanta ports` on a system tree made here: sysfs entries as the kernel
lays them out, device nodes that are real pseudo-terminals, and the real
/proc (whose lock table shows the port lock a capture takes)."""

import json
import os
import subprocess
import sys

import pytest

import sorvanta_comm_capture


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text + "\n")


def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)


@pytest.fixture
def system(tmp_path, sensor_factory):
    """A tree with a CDC-ACM sensor (ttyACM0), a USB-serial adapter (ttyUSB0),
    a serial port the hardware lacks (ttyS1, type 0) and a virtual terminal
    (tty1); the two USB ports' nodes are simulated sensors' ptys."""
    root = tmp_path / "root"
    devices = root / "sys" / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1"
    drivers = root / "sys" / "bus" / "usb" / "drivers"
    classes = root / "sys" / "class" / "tty"

    acm = devices / "1-2"
    for name, value in (("idVendor", "03eb"), ("idProduct", "2404"), ("serial", "SK-00042"),
                        ("manufacturer", "Sorvanta"), ("product", "Tactile Skin")):
        write(acm / name, value)
    write(acm / "1-2:1.0" / "bInterfaceNumber", "00")
    link(acm / "1-2:1.0" / "driver", drivers / "cdc_acm")
    link(classes / "ttyACM0" / "device", acm / "1-2:1.0")

    adapter = devices / "1-3"
    write(adapter / "idVendor", "0403")
    write(adapter / "idProduct", "6001")   # no serial number, no strings
    write(adapter / "1-3:1.0" / "bInterfaceNumber", "00")
    link(adapter / "1-3:1.0" / "ttyUSB0" / "driver", drivers / "ftdi_sio")
    link(classes / "ttyUSB0" / "device", adapter / "1-3:1.0" / "ttyUSB0")

    write(classes / "ttyS1" / "type", "0")
    link(classes / "ttyS1" / "device", root / "sys" / "devices" / "platform" / "serial8250")
    (classes / "tty1").mkdir()
    for driver in ("cdc_acm", "ftdi_sio"):
        (drivers / driver).mkdir(parents=True, exist_ok=True)

    sensors = [sensor_factory(protocol=1, channels=4, rate=100) for _ in range(2)]
    link(root / "dev" / "ttyACM0", sensors[0].path)
    link(root / "dev" / "ttyUSB0", sensors[1].path)
    (root / "dev" / "ttyS1").touch()
    (root / "dev" / "tty1").touch()
    link(root / "dev" / "serial" / "by-id" / "usb-Sorvanta_Tactile_Skin_SK-00042-if00",
         "../../ttyACM0")
    link(root / "proc", "/proc")
    return root


def ports(root, *options):
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "ports", "--root",
                             str(root), *options], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_ports_lists_usb_facts_links_and_the_program_that_holds_a_port(system):
    dev = system / "dev"
    with sorvanta_comm_capture.Capture(str(dev / "ttyACM0"), "1"):
        listed = json.loads(ports(system, "--json"))
        shown = ports(system)
    assert listed == [
        {"port": str(dev / "ttyACM0"), "name": "ttyACM0", "driver": "cdc_acm",
         "usb": {"vid": "03eb", "pid": "2404", "serial": "SK-00042", "manufacturer": "Sorvanta",
                 "product": "Tactile Skin", "interface": 0, "location": "1-2"},
         "links": [str(dev / "serial" / "by-id" / "usb-Sorvanta_Tactile_Skin_SK-00042-if00")],
         "holder": {"pid": os.getpid(), "program": listed[0]["holder"]["program"]}},
        {"port": str(dev / "ttyUSB0"), "name": "ttyUSB0", "driver": "ftdi_sio",
         "usb": {"vid": "0403", "pid": "6001", "serial": None, "manufacturer": None,
                 "product": None, "interface": 0, "location": "1-3"},
         "links": [], "holder": None},
    ]
    with open("/proc/self/comm") as f:
        assert listed[0]["holder"]["program"] == f.read().strip()
    lines = shown.splitlines()
    assert lines[0].split() == ["PORT", "DRIVER", "USB", "ID", "SERIAL", "PRODUCT", "IN", "USE"]
    assert lines[1].split()[:6] == [str(dev / "ttyACM0"), "cdc_acm", "03eb:2404", "SK-00042",
                                    "Sorvanta", "Tactile"]
    assert lines[1].endswith("yes, by %d (%s)" % (os.getpid(), listed[0]["holder"]["program"]))
    assert lines[2].split() == [str(dev / "ttyUSB0"), "ftdi_sio", "0403:6001", "-", "-", "no"]
    assert lines[3].endswith(" -> %s" % (dev / "ttyACM0"))


def test_a_port_is_free_again_once_its_capture_is_closed(system):
    with sorvanta_comm_capture.Capture(str(system / "dev" / "ttyUSB0"), "1"):
        assert [p["holder"] is not None for p in json.loads(ports(system, "--json"))] == [
            False, True]
    assert [p["holder"] for p in json.loads(ports(system, "--json"))] == [None, None]


def test_no_ports_is_said_on_stderr(tmp_path):
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "ports", "--root",
                             str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.startswith("no serial ports found")
    empty = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "ports", "--json",
                            "--root", str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert json.loads(empty.stdout) == []
