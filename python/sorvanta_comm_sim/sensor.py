"""A simulated sensor skin on a pseudo-terminal.

Run as a process:

    python -m sorvanta_comm_sim.sensor --protocol 1 --channels 16 --rate 100

It prints the pseudo-terminal's device path as its first line on stdout (or a
line "error: ..." if it cannot start), then streams frames of the chosen
protocol at the chosen rate (0: as fast as the host reads). Like a real
sensor it never waits for a host that does not read: a frame that finds the
port's buffer full is dropped. It answers register requests where the
protocol has them (see registers.py). Commands, one per line on stdin:

    send <hex>     write raw bytes (e.g. "send ffff0100 0500")
    pause          stop streaming (the port stays)
    resume         start streaming again
    rate <hz>      change the frame rate
    frames <n>     stream exactly n more frames, then pause
    vanish         close the pseudo-terminal (an unplugged sensor) and exit
    quit           the same

Each command is acknowledged with a line "ok" (or "error: ...") on stdout.
End of input on stdin counts as vanish.
"""

import argparse
import math
import os
import select
import sys
import threading
import time
import tty

from . import encoders, patterns, registers


MAX_CHANNELS = encoders.MAX_BINARY_VALUES
# The latest a frame is sent after its tick; older ticks are skipped.
LATE_TICK = 0.01


class SimulatedSensor:
    def __init__(self, protocol=1, channels=16, rate=100.0, pattern="counter", level=1000,
                 start_paused=False, responder_options=None):
        if not 1 <= channels <= MAX_CHANNELS:
            raise ValueError("channels must be 1 to %d, not %d" % (MAX_CHANNELS, channels))
        encoders.encode_frame(protocol, [0] * channels)  # refuse unknown versions early
        self.protocol = protocol
        self.channels = channels
        self.rate = rate
        self.pattern = pattern
        self.level = level
        self.master, self.slave = os.openpty()
        # Raw at once (echo is on by default), and keep our own slave open so
        # the master never sees EIO when the host closes its side.
        tty.setraw(self.slave)
        tty.setraw(self.master)
        # Writes never block: a full port drops frames or waits in poll, and
        # `vanish` wakes every wait through this pipe.
        os.set_blocking(self.master, False)
        self._wake_read, self._wake_write = os.pipe()
        self._stopped = threading.Event()
        self._threads = []
        self.dropped = 0
        self.path = os.ttyname(self.slave)
        self.responder = registers.make_responder(protocol, responder_options)
        self._write_lock = threading.RLock()  # the listener holds it across a reply and its quiet
        self._wake = threading.Condition()
        self._streaming = not start_paused
        self._frames_left = None
        self._frame = 0
        self._closed = False

    # -- output ---------------------------------------------------------------
    def write(self, data, droppable=False):
        """Sends `data` whole, waiting while the port is full; a `droppable`
        frame of which nothing fits is dropped instead. Returns at once when
        the sensor is closed."""
        with self._write_lock:
            view = memoryview(data)
            while view and not self._closed:
                try:
                    n = os.write(self.master, view)
                except BlockingIOError:
                    if droppable and len(view) == len(data):
                        self.dropped += 1
                        return
                    self._wait_for(select.POLLOUT)
                    continue
                except OSError:
                    self._closed = True
                    return
                view = view[n:]

    def _wait_for(self, events):
        """Waits until the port is ready for `events` or the sensor is closed."""
        poller = select.poll()
        poller.register(self.master, events)
        poller.register(self._wake_read, select.POLLIN)
        while not self._closed:
            ready = dict(poller.poll(1000))
            if self._wake_read in ready:
                return
            if ready.get(self.master):
                return

    def _stream(self):
        """Sends a frame at each tick of a fixed grid of 1/rate seconds. Like a
        sensor's timer, it never catches up: a tick is sent at most LATE_TICK
        seconds late, older ones are skipped, whether the rest of a frame
        waited for room in a full port or this process was not scheduled. A
        frame of which nothing fits in the port is dropped (counted, and its
        number is not sent); the frame numbers of skipped ticks are not used."""
        next_time = time.monotonic()
        while True:
            with self._wake:
                while not self._closed and not self._streaming:
                    self._wake.wait()
                    next_time = time.monotonic()
                if self._closed:
                    return
                if self._frames_left is not None:
                    self._frames_left -= 1
                    if self._frames_left <= 0:
                        self._streaming = False
                        self._frames_left = None
                rate = self.rate
            values = patterns.pattern_values(self.pattern, self._frame, self.channels, self.level)
            self._frame += 1
            if rate <= 0:
                self._wait_for(select.POLLOUT)  # as fast as the host reads
            self.write(encoders.encode_frame(self.protocol, values), droppable=rate > 0)
            if rate > 0:
                period = 1.0 / rate
                next_time += period
                now = time.monotonic()
                if next_time < now - LATE_TICK:
                    next_time += math.ceil((now - LATE_TICK - next_time) / period) * period
                delay = next_time - now
                if delay > 0:
                    with self._wake:
                        self._wake.wait(delay)

    def _listen(self):
        while not self._closed:
            self._wait_for(select.POLLIN)
            if self._closed:
                return
            try:
                data = os.read(self.master, 4096)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not data:
                return
            if self.responder is not None:
                with self._write_lock:
                    for reply in self.responder.feed(data):
                        if isinstance(reply, registers.Quiet):
                            self._stopped.wait(reply)  # no frame may complete a reply cut short
                        else:
                            self.write(reply)

    # -- control --------------------------------------------------------------
    def start(self):
        for target in (self._stream, self._listen):
            thread = threading.Thread(target=target, daemon=True)
            thread.start()
            self._threads.append(thread)

    def set_streaming(self, on, frames=None):
        with self._wake:
            self._streaming = on
            self._frames_left = frames
            self._wake.notify_all()

    def set_rate(self, rate):
        with self._wake:
            self.rate = rate
            self._wake.notify_all()

    def vanish(self):
        """Closes the port; returns promptly whatever the host does."""
        with self._wake:
            if self._closed and self.master is None:
                return
            self._closed = True
            self._wake.notify_all()
        self._stopped.set()
        try:
            os.write(self._wake_write, b"x")
        except OSError:
            pass
        for thread in self._threads:
            if thread is not threading.current_thread():
                thread.join(timeout=5)
        with self._write_lock:
            for fd in (self.master, self.slave, self._wake_read, self._wake_write):
                try:
                    os.close(fd)
                except OSError:
                    pass
            self.master = None


def _command(sensor, line):
    words = line.split()
    if not words:
        return True
    cmd, args = words[0], words[1:]
    if cmd == "send":
        sensor.write(bytes.fromhex("".join(args)))
    elif cmd == "pause":
        sensor.set_streaming(False)
    elif cmd == "resume":
        sensor.set_streaming(True)
    elif cmd == "frames":
        sensor.set_streaming(True, int(args[0]))
    elif cmd == "rate":
        sensor.set_rate(float(args[0]))
    elif cmd in ("vanish", "quit"):
        return False
    else:
        raise ValueError("unknown command %r" % cmd)
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m sorvanta_comm_sim.sensor",
                                     description="Simulated sensor skin on a pseudo-terminal.")
    parser.add_argument("--protocol", type=int, default=1, help="wire protocol version")
    parser.add_argument("--channels", type=int, default=16, help="raw values per frame")
    parser.add_argument("--rate", type=float, default=100.0, help="frames per second (0: flat out)")
    parser.add_argument("--pattern", default="counter", choices=patterns.PATTERNS)
    parser.add_argument("--level", type=int, default=1000, help="base raw value")
    parser.add_argument("--paused", action="store_true", help="start without streaming")
    args = parser.parse_args(argv)

    try:
        sensor = SimulatedSensor(args.protocol, args.channels, args.rate, args.pattern,
                                 args.level, start_paused=args.paused)
    except (ValueError, RuntimeError, OSError) as e:
        # In place of the port, for the parent to report in one line.
        print("error: %s" % e, flush=True)
        return 2
    print(sensor.path, flush=True)
    sensor.start()
    try:
        for line in sys.stdin:
            try:
                keep_going = _command(sensor, line)
            except (ValueError, IndexError) as e:
                print("error: %s" % e, flush=True)
                continue
            if not keep_going:
                break
            print("ok", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        sensor.vanish()
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
