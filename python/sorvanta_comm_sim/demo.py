"""Reads a sensor and prints its samples.

    python -m sorvanta_comm_sim.demo [DEVICE] [--params FILE|NUMBER] [--count N]

With no device it starts the simulated sensor on a pseudo-terminal and reads it.
"""

import argparse
import sys
import time

import sorvanta_comm_py

from .process import SensorProcess


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m sorvanta_comm_sim.demo",
                                     description="Read raw and calibrated samples from a sensor.")
    parser.add_argument("device", nargs="?", help="serial device (default: the simulated sensor)")
    parser.add_argument("--params", default="", help="parameter file or protocol number")
    parser.add_argument("--count", type=int, default=10, help="samples to print")
    args = parser.parse_args(argv)

    sim = None
    port = args.device
    if port is None:
        # The simulator speaks the protocol asked for by number (default 1).
        version = args.params.strip() if args.params.strip() in ("0", "1", "2", "3", "4") else "1"
        sim = SensorProcess(protocol=int(version), channels=8, rate=50)
        port = sim.path
        print("no device given: reading the simulated sensor on %s" % port)
    try:
        session = sorvanta_comm_py.SorvantaComms()
        session.init(args.params)
        session.connect(port)
        start = time.monotonic()
        printed = 0
        while printed < args.count:
            raw = session.read_raw(1000)
            if not raw:
                print("no sample within 1 s", file=sys.stderr)
                return 1
            print("%8.3f s  %s" % (time.monotonic() - start, " ".join("%g" % v for v in raw)))
            printed += 1
        return 0
    except RuntimeError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    finally:
        if sim is not None:
            sim.vanish()


if __name__ == "__main__":
    sys.exit(main())
