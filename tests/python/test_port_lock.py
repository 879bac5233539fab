"""One program per port: opening a terminal device takes an advisory
exclusive lock that pyserial's exclusive mode respects, and vice versa."""

import os
import pty
import subprocess
import sys
import textwrap
import time
import tty

import pytest

import sorvanta_comm_py as sc

# Holds the port with pyserial's exclusive mode until its stdin closes.
HOLDER = textwrap.dedent("""
    import sys, serial
    port = serial.Serial(sys.argv[1], 115200, exclusive=True)
    print("held", flush=True)
    sys.stdin.read()
""")

# Tries to open the port with pyserial's exclusive mode.
OPENER = textwrap.dedent("""
    import sys, serial
    try:
        serial.Serial(sys.argv[1], 115200, exclusive=True).close()
        print("opened")
    except serial.SerialException as e:
        print("refused:", e)
""")


@pytest.fixture
def port():
    master, slave = pty.openpty()
    tty.setraw(slave)
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


@pytest.fixture
def held(port):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, port], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    yield port
    holder.stdin.close()
    holder.wait(timeout=10)
    holder.stdout.close()


def in_use(port):
    return "^Cannot open serial port: %s \\(in use by another program\\)$" % port


def test_session_refuses_a_port_held_by_another_program(held):
    s = sc.SorvantaComms()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=in_use(held)):
        s.connect(held)
    assert time.monotonic() - start < 1.0, "refused at once"
    assert not s.is_connected()


def test_flashing_refuses_a_port_held_by_another_program(held):
    with pytest.raises(RuntimeError, match=in_use(held)):
        sc.FlashTool().flash_firmware_memory(held, b"\x00" * 64)


def test_other_programs_are_refused_a_port_the_session_holds(port):
    s = sc.SorvantaComms()
    s.init("1")
    s.connect(port)
    refused = subprocess.run([sys.executable, "-c", OPENER, port], capture_output=True,
                             text=True, timeout=60)
    assert refused.stdout.startswith("refused:"), refused.stdout + refused.stderr
    del s  # the session's end releases the port
    opened = subprocess.run([sys.executable, "-c", OPENER, port], capture_output=True, text=True,
                            timeout=60)
    assert opened.stdout == "opened\n", opened.stdout + opened.stderr
