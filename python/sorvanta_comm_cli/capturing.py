"""Opening a capture for a command: a device or the bundled simulator, and a
clean release (capture first, then the simulator) on every path."""

from .errors import UserError
from .sensor import Params, start_simulator


def load_capture():
    try:
        import sorvanta_comm_capture
    except ImportError as e:
        raise UserError("cannot load the capture package: %s" % e) from None
    return sorvanta_comm_capture


class CaptureConnection:
    """A running capture of `args.port` (or of a simulated sensor)."""

    def __init__(self, args, params=None):
        self.params = params or Params(args.params)
        port = getattr(args, "port", None)
        if args.simulate and port:
            raise UserError("give either a port or --simulate, not both", status=2)
        if not args.simulate and not port:
            raise UserError("no port given: name a device such as /dev/ttyACM0, or use --simulate",
                            status=2)
        module = load_capture()
        self.simulator = None
        self.capture = None
        try:
            if args.simulate:
                self.simulator = start_simulator(args, self.params)
                port = self.simulator.path
            self.port = port
            self.capture = module.Capture(port, self.params.init_text)
        except BaseException:
            self.close()
            raise

    @property
    def protocol(self):
        return self.capture.protocol

    def close(self):
        if self.capture is not None:
            self.capture.close()
            self.capture = None
        if self.simulator is not None:
            self.simulator.vanish()
            self.simulator = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
