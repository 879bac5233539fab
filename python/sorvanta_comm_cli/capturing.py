"""Opening a capture for a command: a device or the bundled simulator, and a
clean release (capture first, then the simulator) on every path."""

import time

from .errors import UserError
from .sensor import Params, SimulatorOwner, check_port_choice, start_simulator


def load_capture():
    try:
        import sorvanta_comm_capture
    except ImportError as e:
        raise UserError("cannot load the capture package: %s" % e) from None
    return sorvanta_comm_capture


class CaptureConnection(SimulatorOwner):
    """A running capture of `args.port` (or of a simulated sensor)."""

    def __init__(self, args, params=None):
        self.params = params or Params(args.params)
        port = getattr(args, "port", None)
        check_port_choice(args, port)
        module = load_capture()
        self.simulator = None
        self.capture = None
        try:
            if args.simulate:
                self.simulator = start_simulator(args, self.params)
                port = self.simulator.path
            self.port = port
            try:
                self.capture = module.Capture(port, self.params.init_text)
            except RuntimeError as e:
                raise self.params.explain(e) from None
        except BaseException:
            self.close()
            raise

    @property
    def protocol(self):
        return self.capture.protocol

    def release(self):
        if self.capture is not None:
            self.capture.close()
            self.capture = None


class CaptureLoop:
    """The batches of a capture until Ctrl-C (`stop`), `duration` seconds (None:
    no limit) or an unplug, which ends the loop and is kept in `unplugged`
    (a command reports it after its summary)."""

    def __init__(self, cap, stop, duration=None):
        self.cap, self.stop, self.duration = cap, stop, duration
        self.unplugged = None
        self.started = time.monotonic()

    def __iter__(self):
        self.started = time.monotonic()
        end = self.started + self.duration if self.duration else None
        while not self.stop.requested:
            timeout = 0.2 if end is None else min(0.2, end - time.monotonic())
            if timeout <= 0:
                return
            try:
                batch = self.cap.read(timeout=timeout)
            except RuntimeError as e:
                self.unplugged = e
                return
            yield batch

    def elapsed(self):
        return time.monotonic() - self.started
