"""Several sensors written by one process at the same moments, for the tests
of recordings of several sensors.

    python twin_writer.py SENSORS CHANNELS RATE

Opens SENSORS pseudo-terminals and prints their paths on one line. Once
every one has been opened and set up by a reader (its line settings
change), it writes to all of them, one after the other at each moment,
protocol-1 frames of CHANNELS values whose value 0 counts the frames, RATE
frames a second, until its standard input closes.
"""

import os
import select
import sys
import termios
import time
import tty

from sorvanta_comm_sim import encoders


def main():
    sensors, channels, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    ports = []
    for _ in range(sensors):
        master, slave = os.openpty()
        tty.setraw(slave)
        tty.setraw(master)
        os.set_blocking(master, False)  # a port nobody reads any more drops frames
        ports.append((master, slave, termios.tcgetattr(slave)))
    print(" ".join(os.ttyname(slave) for _, slave, _ in ports), flush=True)
    # Waits until every reader has set its line up (a capture does when it opens the port).
    while any(termios.tcgetattr(master) == idle for master, _, idle in ports):
        if select.select([sys.stdin], [], [], 0.01)[0]:
            return 0
    period = 1.0 / rate
    start = time.monotonic() + 0.05
    count = 0
    while True:
        due = start + count * period
        left = due - time.monotonic()
        if left > 0 and select.select([sys.stdin], [], [], left)[0]:
            return 0
        frame = encoders.encode_frame(1, [count % 65536] + [1000 + c for c in range(1, channels)])
        for master, _, _ in ports:
            try:
                os.write(master, frame)
            except BlockingIOError:
                pass
        count += 1


if __name__ == "__main__":
    sys.exit(main())
