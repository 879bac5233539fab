"""The board's end of a pseudo-terminal.

The slave side is put in raw mode at once (echo is on by default) and a
descriptor of it stays open here, so the master never sees EIO while the host
has the port closed. The host's line settings (speed included) are visible
from the master.
"""

import errno
import os
import select
import termios
import time
import tty

_SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
           if name.startswith("B") and name[1:].isdigit()}


class Link:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.buffer = bytearray()
        self.closed = False
        self.bytes_in = 0
        self.bytes_out = 0

    def fileno(self):
        return self.master

    def line_speed(self):
        """The baud rate the host last set on its side."""
        try:
            attrs = termios.tcgetattr(self.master)
        except termios.error:
            return None
        return _SPEEDS.get(attrs[5], attrs[5])

    def fill(self):
        """Moves whatever has arrived into the buffer; False once closed."""
        if self.closed:
            return False
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            return True
        except OSError as error:
            if error.errno == errno.EIO:
                return True
            raise
        self.bytes_in += len(data)
        self.buffer += data
        return True

    def take_byte(self):
        if not self.buffer:
            return None
        byte = self.buffer[0]
        del self.buffer[0]
        return byte

    def read_exact(self, size, timeout, partial=False):
        """Up to `size` bytes within `timeout` seconds; None on a timeout
        unless `partial` asks for what arrived."""
        deadline = time.monotonic() + timeout
        while len(self.buffer) < size and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                self.fill()
        if len(self.buffer) < size and not partial:
            return None
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        return data

    def write(self, data, timeout=2.0):
        """Writes everything unless the host stops reading for `timeout`."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view and not self.closed:
            try:
                n = os.write(self.master, view)
                self.bytes_out += n
                view = view[n:]
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                select.select([], [self.master], [], min(left, 0.05))
            except OSError:
                return

    def close(self):
        """The board vanishes: both ends go."""
        if self.closed:
            return
        self.closed = True
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
