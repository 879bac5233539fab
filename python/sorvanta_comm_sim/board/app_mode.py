"""Application firmware for the simulated board.

A board that runs its application does not speak the boot monitor's
protocol: it ignores what the host sends and, like a sensor, chatters on
its own. It follows the 1200-baud convention: when the host opens the port
at 1200 baud, the application resets the chip into the boot monitor. A
pseudo-terminal's master sees the line speed the slave side is set to,
which is how the simulated application notices the touch.

`ApplicationFirmware` is driven by the board: while `running` is true the
board hands host bytes to `feed` instead of to its monitor; `on_touch` is
called (from the watcher thread) once the touch has reset the chip into
the monitor; `boot` starts the application again, as after a chip reset.
"""

import os
import termios
import threading
import time

TOUCH_SPEED = termios.B1200


def line_speed(fd):
    """The output speed the slave side of the pty is set to (a termios B constant)."""
    return termios.tcgetattr(fd)[5]


class ApplicationFirmware:
    def __init__(self, master_fd, on_touch, write=None, chatter=b"", chatter_period=0.1,
                 reset_delay=0.05, poll_interval=0.01):
        self.master_fd = master_fd
        self.on_touch = on_touch
        self.write = write or (lambda data: os.write(master_fd, data))
        self.chatter = chatter
        self.chatter_period = chatter_period
        self.reset_delay = reset_delay
        self.poll_interval = poll_interval
        self.touches = 0
        self.bytes_ignored = 0
        self._running = False
        self._stopped = False
        self._wake = threading.Condition()
        self._thread = None

    @property
    def running(self):
        with self._wake:
            return self._running

    def boot(self):
        """Starts (or restarts) the application, as the chip does after a reset."""
        with self._wake:
            self._running = True
            self._wake.notify_all()
            if self._thread is None:
                self._thread = threading.Thread(target=self._watch, daemon=True)
                self._thread.start()

    def stop(self):
        with self._wake:
            self._stopped = True
            self._running = False
            self._wake.notify_all()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=2)

    def feed(self, data):
        """Host bytes while the application runs: it has nothing to say to them."""
        self.bytes_ignored += len(data)

    def _touched(self):
        try:
            return line_speed(self.master_fd) == TOUCH_SPEED
        except termios.error:
            return False

    def _watch(self):
        next_chatter = time.monotonic()
        while True:
            with self._wake:
                while not self._stopped and not self._running:
                    self._wake.wait()
                if self._stopped:
                    return
                self._wake.wait(self.poll_interval)
                if self._stopped:
                    return
                if not self._running:
                    continue
            if self._touched():
                # The chip takes a moment to come back up in its monitor.
                time.sleep(self.reset_delay)
                with self._wake:
                    if self._stopped:
                        return
                    self._running = False
                    self.touches += 1
                self.on_touch()
                continue
            if self.chatter and time.monotonic() >= next_chatter:
                next_chatter = time.monotonic() + self.chatter_period
                try:
                    self.write(self.chatter)
                except OSError:
                    pass
