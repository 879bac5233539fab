"""How fast Ctrl-C ends a blocking call, next to the interpreter's own waits.

    .venv/bin/python bench/interrupt_bench.py [--trials 20]

A helper process sends SIGINT to this process at a random moment while one
call blocks on a silent pseudo-terminal (or on nothing) and notes the moment;
the figure is the time from that moment to KeyboardInterrupt reaching Python.
Peers: time.sleep and threading.Event.wait (the interpreter's own waits), and
pyserial's read with no timeout on the same silent port.
"""

import argparse
import os
import pty
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
import tty

import serial as pyserial

import sorvanta_comm_py

SENDER = "import os, sys, time; time.sleep(float(sys.argv[2])); t = time.monotonic(); " \
         "os.kill(int(sys.argv[1]), 2); print(t, flush=True)"


def latency(call):
    """Seconds from the SIGINT to KeyboardInterrupt out of `call`."""
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()),
                               str(random.uniform(0.15, 0.35))], stdout=subprocess.PIPE, text=True)
    try:
        call()
        raise RuntimeError("the call returned")
    except KeyboardInterrupt:
        caught = time.monotonic()
    sent = float(sender.stdout.readline())
    sender.wait()
    sender.stdout.close()
    return caught - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=20)
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)

    master, slave = pty.openpty()
    tty.setraw(slave)
    port = os.ttyname(slave)
    session = sorvanta_comm_py.SorvantaComms()
    session.init("1")
    session.connect(port)
    register_session = sorvanta_comm_py.SorvantaComms()
    register_master, register_slave = pty.openpty()
    tty.setraw(register_slave)
    register_session.init("4")
    register_session.connect(os.ttyname(register_slave))

    calls = [
        ("sorvanta_comm_py read_raw(2**62)", lambda: session.read_raw(2**62)),
        ("sorvanta_comm_py read(2**62)", lambda: session.read(2**62)),
        ("sorvanta_comm_py read_register(timeout=2**62)",
         lambda: register_session.read_register(1, 2, timeout=2**62)),
        ("time.sleep(1e6)", lambda: time.sleep(1e6)),
        ("threading.Event().wait()", lambda: threading.Event().wait()),
    ]
    results = []
    for name, call in calls:
        results.append((name, [latency(call) * 1000 for _ in range(args.trials)]))
    del session, register_session
    with pyserial.Serial(port, 115200, timeout=None) as peer:
        results.append(("pyserial Serial.read() (no timeout)",
                        [latency(lambda: peer.read(1)) * 1000 for _ in range(args.trials)]))

    print("Ctrl-C to KeyboardInterrupt, %d trials each (ms):" % args.trials)
    print("%-48s %8s %8s %8s" % ("blocking call", "median", "p90", "max"))
    for name, values in results:
        values.sort()
        print("%-48s %8.2f %8.2f %8.2f" % (name, statistics.median(values),
                                           values[int(0.9 * (len(values) - 1))], values[-1]))
    for fd in (master, slave, register_master, register_slave):
        os.close(fd)


if __name__ == "__main__":
    main()
