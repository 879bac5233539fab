"""Opening a capture for a command: a device or the bundled simulator, and a
clean release (capture first, then the simulator) on every path."""

import sys
import time

from .errors import UserError
from .extras import load_package
from .samples import SampleReader, disconnected, unplug_reason
from .options import positive_float
from .sensor import Params, SimulatorOwner, check_port_choice, start_simulator


def add_reconnect_arguments(parser):
    """--reconnect and --reconnect-timeout, for the commands that capture."""
    group = parser.add_argument_group("reconnection")
    group.add_argument("--reconnect", action="store_true",
                       help="after an unplug, wait for the sensor to come back (a USB sensor with "
                            "a serial number on any port, any other at the same path) and go on; "
                            "Ctrl-C still ends it at once")
    group.add_argument("--reconnect-timeout", type=positive_float, metavar="S",
                       help="give up when the sensor is not back within S seconds (implies "
                            "--reconnect; default: wait until Ctrl-C)")


class CaptureConnection(SimulatorOwner):
    """A running capture of `args.port` (or of a simulated sensor); with
    `args.reconnect` it waits for an unplugged sensor to come back, and
    `report_events` says so."""

    def __init__(self, args, params=None):
        self.params = params or Params(args.params)
        port = getattr(args, "port", None)
        check_port_choice(args, port)
        self._start(args, None if args.simulate else port)

    def _start(self, args, port, clock_offset=None):
        """Opens the capture of `port`, or of a simulated sensor when it is None;
        `clock_offset` (Unix minus monotonic seconds) is one that other captures share."""
        module = load_package("sorvanta_comm_capture")
        self.simulator = None
        self.capture = None
        try:
            if port is None:
                self.simulator = start_simulator(args, self.params)
                port = self.simulator.path
            self.port = port
            timeout = getattr(args, "reconnect_timeout", None)
            self.reconnect = bool(getattr(args, "reconnect", False)) or timeout is not None
            try:
                shared = {} if clock_offset is None else {"clock_offset": clock_offset}
                self.capture = module.Capture(port, self.params.init_text, reconnect=self.reconnect,
                                              reconnect_timeout=timeout, **shared)
            except RuntimeError as e:
                raise self.explain(e) from None
            self.reported = 0  # events said so far
            self.away = False  # unplugged and not back yet
        except BaseException:
            self.close()
            raise

    def explain(self, error):
        """The error to raise for a capture that could not be opened."""
        return self.params.explain(error)

    def report_events(self, say=None):
        """Says each new event of the capture (unplugged, reconnected) on a line
        of its own (`say`, default standard error); the new events."""
        events = self.capture.events[self.reported:] if self.reconnect else []
        for event in events:
            self.away = event["event"] == "unplugged"
            text = event["text"]
            if self.away:
                text = "sensor on %s disconnected (%s): waiting for it to come back" % (
                    self.port, unplug_reason(event["reason"]))
            if say is None:
                print(text, file=sys.stderr, flush=True)
            else:
                say(text)
        self.reported += len(events)
        return events

    @property
    def protocol(self):
        return self.capture.protocol

    def release(self):
        if self.capture is not None:
            self.capture.close()
            self.capture = None


class LatestSamples(SampleReader):
    """The newest frame of a capture as a list, the way SampleReader takes the
    session's samples, for a view that reconnects: a silent sensor is an
    error, except while it is unplugged and awaited; a stop request (Ctrl-C)
    ends the wait early."""

    def __init__(self, connection, calibrated, timeout_ms, stop=None, say=None):
        if calibrated and connection.capture.outputs == 0:
            raise UserError("the parameter file maps no calibrated channels: use --raw")
        self.connection = connection
        self.calibrated = calibrated
        self.timeout_ms = timeout_ms
        self.stop = stop
        self.say = say

    def next(self, timeout_ms=None):
        limit = self.timeout_ms if timeout_ms is None else max(1, min(timeout_ms, self.timeout_ms))
        deadline = time.monotonic() + limit / 1000.0
        cap = self.connection.capture
        while not (self.stop is not None and self.stop.requested):
            left = deadline - time.monotonic()
            if left <= 0 and not self.connection.away:
                break
            try:
                batch = cap.read(timeout=min(0.05, max(left, 0.0)))
            except RuntimeError as e:
                raise disconnected(self.connection.port, e) from None
            if self.connection.report_events(self.say):
                deadline = time.monotonic() + limit / 1000.0
            if len(batch):
                values = batch.calibrated if self.calibrated else batch.raw
                return values[-1].tolist()
        return self._nothing_came(timeout_ms, limit)


class CaptureLoop:
    """The batches of a capture until Ctrl-C (`stop`), `duration` seconds (None:
    no limit) or an unplug, which ends the loop and is kept in `unplugged`
    (a command reports it after its summary)."""

    def __init__(self, cap, stop, duration=None):
        self.cap, self.stop, self.duration = cap, stop, duration
        self.unplugged = None
        self.started = time.monotonic()

    def waits(self):
        """The times to wait, at most 0.2 s each (so that Ctrl-C is seen),
        until Ctrl-C or the end of the duration."""
        self.started = time.monotonic()
        end = self.started + self.duration if self.duration else None
        while not self.stop.requested:
            timeout = 0.2 if end is None else min(0.2, end - time.monotonic())
            if timeout <= 0:
                return
            yield timeout

    def __iter__(self):
        for timeout in self.waits():
            try:
                batch = self.cap.read(timeout=timeout)
            except RuntimeError as e:
                self.unplugged = e
                return
            yield batch

    def elapsed(self):
        return time.monotonic() - self.started
