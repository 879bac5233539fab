"""Playing a recording back as a simulated sensor on a pseudo-terminal: the
recorded protocol, the recorded raw values and the recorded timing."""

import os
import select
import threading
import time

from sorvanta_comm_sim import encoders
from sorvanta_comm_sim.sensor import SimulatedSensor

from .recording import Recording

BLOCK_FRAMES = 1024
MAX_LAG = 1.0  # seconds; a replay held up longer (nobody reading) goes on from where it is


class RecordedSensor(SimulatedSensor):
    """A simulated sensor that sends the frames of a recording.

    Frames keep their recorded spacing (divided by `speed`); with `loop` the
    recording starts again after its last frame. Frames written before a
    program opens the port wait in the port's buffer (the writer then waits),
    so a program that connects late still gets them from the first. Register
    requests of protocols 3 and 4 are answered as the simulated sensor does.
    `finished` is set when the last frame went out (never with `loop`).
    """

    def __init__(self, recording, *, speed=1.0, loop=False):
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
        self.finished = threading.Event()

    @property
    def frames(self):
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
                except (OSError, ValueError):
                    self._closed = True

    def start(self):
        self._player = threading.Thread(target=self._stream, name="replay", daemon=True)
        self._player.start()
        threading.Thread(target=self._listen, daemon=True).start()

    def vanish(self):
        """Stops playing, closes the pseudo-terminal (an unplugged sensor) and the recording."""
        super().vanish()
        player = getattr(self, "_player", None)
        if player is not None:
            player.join()
        self.recording.close()

    def _stream(self):
        try:
            self._play()
        finally:
            self.finished.set()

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
