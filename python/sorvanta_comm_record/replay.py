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

from .recording import Recording, SensorRun

BLOCK_FRAMES = 1024
MAX_LAG = 1.0  # seconds; a replay held up longer (nobody reading) goes on from where it is
# A program that opens a serial port sets its line up (speed, modes) and may
# then discard what waited: playing starts this long after the line changes.
SETTLE = 0.1
IDLE_SPEED = termios.B50  # the line's speed until a program sets its own


class StartGate:
    """Starts several recorded sensors together, so they keep their recorded
    relative timing: each arrives once a program has opened its port; when
    the last has arrived, `origin` (the monotonic time at which the
    recording's first frame is due) is set for all. `first` is the
    recording's first frame time, of any sensor."""

    def __init__(self, count: int, first: float, last: float | None = None) -> None:
        self.count = count
        self.first = first
        self.last = last  # the recording's last frame time: a loop's round ends after it
        self.origin: float | None = None
        self._arrived = 0
        self._ready = threading.Condition()

    def arrive(self) -> None:
        with self._ready:
            self._arrived += 1
            if self._arrived >= self.count and self.origin is None:
                self.origin = time.monotonic()
                self._ready.notify_all()

    def wait(self, timeout: float) -> bool:
        """True once every sensor has arrived (waits up to `timeout` seconds)."""
        with self._ready:
            return self._ready.wait_for(lambda: self.origin is not None, timeout)


def time_span(recording: Recording) -> tuple[float, float]:
    """The times of a recording's first and last frames, of any sensor (sample
    times where recorded)."""
    firsts, lasts = [], []
    for sensor in recording.sensors.values():
        if len(sensor):
            firsts.append(float(sensor.sample_time[0]))
        end = sensor.segments[-1]
        if len(end):
            lasts.append(float(end.sample_time[len(end) - 1]))
    return (min(firsts) if firsts else 0.0), (max(lasts) if lasts else 0.0)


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

    Of a recording of several sensors, `sensor` names the one played; with
    `gate` (a `StartGate` shared by the sensors of one recording) playing
    starts once every one of them has been opened, keeping their relative
    timing. Frames are timed by their sample times where recorded.
    `close_recording`: `vanish` closes the recording too.
    """

    def __init__(self, recording: Recording | str | os.PathLike[str], *, speed: float = 1.0,
                 loop: bool = False, wait_for_open: bool = True, sensor: str | None = None,
                 gate: StartGate | None = None, close_recording: bool = True) -> None:
        if not speed > 0:
            raise ValueError("speed must be greater than 0")
        self.recording = recording if isinstance(recording, Recording) else Recording(recording)
        if sensor is None:
            if self.recording.several:
                raise ValueError("%s holds several sensors (%s): name the one to play"
                                 % (self.recording.path, ", ".join(self.recording.sensors)))
            sensor = next(iter(self.recording.sensors))
        if sensor not in self.recording.sensors:
            raise KeyError("no sensor %r in %s (sensors: %s)" % (
                sensor, self.recording.path, ", ".join(self.recording.sensors)))
        self.sensor: SensorRun = self.recording.sensors[sensor]
        self.name = sensor
        self._gate = gate
        self._close_recording = close_recording
        meta = self.sensor.metadata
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
        return self.sensor.frames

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
        # Both are joined by `vanish` before it closes the pseudo-terminal.
        self._threads += [self._player, threading.Thread(target=self._listen, daemon=True)]
        for thread in self._threads:
            thread.start()

    def vanish(self) -> None:
        """Stops playing, closes the pseudo-terminal (an unplugged sensor) and the recording."""
        super().vanish()
        player = getattr(self, "_player", None)
        if player is not None:
            player.join()
        if self._close_recording:
            self.recording.close()

    def _stream(self):
        try:
            if self._wait_for_open and not self._await_open():
                return
            self.opened.set()
            if self._gate is not None:
                self._gate.arrive()
                while not self._gate.wait(0.05):
                    if self._closed:
                        return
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
        first = last = None   # time of the recording's first frame, of the last one sent
        origin = None         # monotonic time at which the first frame was (or would have been) sent
        if self._gate is not None:
            first, origin = self._gate.first, self._gate.origin
        period = 0.0          # the spacing put between the last frame and the first on a loop
        while not self._closed:
            played = 0
            for segment in self.sensor.segments:
                n = len(segment)
                for start in range(0, n, BLOCK_FRAMES):
                    stop = min(n, start + BLOCK_FRAMES)
                    times = segment.sample_time[start:stop].tolist()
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
            if self._gate is not None and self._gate.last is not None:
                last = self._gate.last
            origin += (last - first + period) / self.speed
