"""Playing a recording back as a simulated sensor on a pseudo-terminal: the
recorded protocol, the recorded raw values and the recorded timing."""

from __future__ import annotations

import os
import select
import termios
import threading
import time

from sorvanta_comm_sim import encoders
from sorvanta_comm_sim.sensor import SimulatedSensor

from .recording import Recording

BLOCK_FRAMES = 1024
MAX_LAG = 1.0  # seconds; a replay held up longer (nobody reading) goes on from where it is
# A program that opens a serial port sets its line up (speed, modes) and may
# then discard what waited: playing starts this long after the line changes.
SETTLE = 0.1
IDLE_SPEED = termios.B50  # the line's speed until a program sets its own


class RecordedSensor(SimulatedSensor):
    """A simulated sensor that sends the frames of a recording.

    Playing starts when a program opens the port and sets its line up (with
    `wait_for_open`, the default; else at once), so that it gets the
    recording from its first frame. Frames keep their recorded spacing
    (divided by `speed`); with `loop` the recording starts again after its
    last frame. A reader that falls behind holds the sensor up (the port's
    buffer is full), as a real sensor's USB port does. Register requests of
    protocols 3 and 4 are answered as the simulated sensor does. `finished`
    is set when the last frame went out (never with `loop`).
    """

    def __init__(self, recording: Recording | str | os.PathLike[str], *, speed: float = 1.0,
                 loop: bool = False, wait_for_open: bool = True) -> None:
        if not speed > 0:
            raise ValueError("speed must be greater than 0")
        self.recording = recording if isinstance(recording, Recording) else Recording(recording)
        meta = self.recording.metadata
        if meta["protocol"] not in encoders.supported_versions():
            raise ValueError("the simulated sensor does not speak protocol %d" % meta["protocol"])
        super().__init__(meta["protocol"], max(1, meta["channels"]), rate=0.0, pattern="constant")
        self.speed = float(speed)
        self.loop = loop
        self.sent = 0
        self.error: Exception | None = None
        self.finished = threading.Event()
        self.opened = threading.Event()
        self._wait_for_open = wait_for_open
        attrs = termios.tcgetattr(self.slave)
        attrs[4] = attrs[5] = IDLE_SPEED
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self._idle_line = termios.tcgetattr(self.slave)

    @property
    def frames(self) -> int:
        return self.recording.frames

    def write(self, data):
        # As the simulated sensor writes, but waits for room in the port's
        # buffer in steps, so that closing the sensor never waits on a reader.
        with self._write_lock:
            view = memoryview(data)
            while view and not self._closed:
                try:
                    _, ready, _ = select.select([], [self.master], [], 0.05)
                    if ready:
                        view = view[os.write(self.master, view):]
                except BlockingIOError:
                    continue  # the port does not block: it had no room after all
                except (OSError, ValueError):
                    self._closed = True

    def start(self) -> None:
        self._player = threading.Thread(target=self._stream, name="replay", daemon=True)
        self._player.start()
        threading.Thread(target=self._listen, daemon=True).start()

    def vanish(self) -> None:
        """Stops playing, closes the pseudo-terminal (an unplugged sensor) and the recording."""
        super().vanish()
        player = getattr(self, "_player", None)
        if player is not None:
            player.join()
        self.recording.close()

    def _stream(self):
        try:
            if self._wait_for_open and not self._await_open():
                return
            self.opened.set()
            self._play()
        except Exception as e:  # a recording that cannot be read further: told by `error`
            self.error = e
        finally:
            self.finished.set()

    def _await_open(self):
        """Waits until a program sets the line up; False if the sensor closes first."""
        while True:
            with self._wake:
                if self._wake.wait_for(lambda: self._closed, 0.01):
                    return False
            try:
                if termios.tcgetattr(self.master) != self._idle_line:
                    break
            except termios.error:
                return False
        with self._wake:
            return not self._wake.wait_for(lambda: self._closed, SETTLE)

    def _play(self):
        protocol = self.protocol
        first = last = None   # mono_time of the recording's first frame, of the last one sent
        origin = None         # monotonic time at which the first frame was (or would have been) sent
        period = 0.0          # the spacing put between the last frame and the first on a loop
        while not self._closed:
            played = 0
            for segment in self.recording.segments:
                n = len(segment)
                for start in range(0, n, BLOCK_FRAMES):
                    stop = min(n, start + BLOCK_FRAMES)
                    times = segment.mono_time[start:stop].tolist()
                    values = segment.raw[start:stop].tolist()
                    for when, frame in zip(times, values):
                        if first is None:
                            first, origin = when, time.monotonic()
                        due = origin + (when - first) / self.speed
                        now = time.monotonic()
                        if now - due > MAX_LAG:
                            origin += now - due
                        elif due > now:
                            with self._wake:
                                if self._wake.wait_for(lambda: self._closed, due - now):
                                    return
                        if self._closed:
                            return
                        self.write(encoders.encode_frame(protocol, frame))
                        self.sent += 1
                        played += 1
                        last = when
                    if len(times) > 1:
                        period = (times[-1] - times[0]) / (len(times) - 1)
            if not self.loop or not played:
                return
            # Next round: the first frame follows the last one by a typical spacing.
            origin += (last - first + period) / self.speed
