"""A capture for a command: of a device or of the bundled simulator, released
on every path (the port first, then the simulator)."""

from .errors import UserError
from .sensor import Params, start_simulator


def load_capture():
    try:
        import sorvanta_comm_capture
    except ImportError as e:
        raise UserError("cannot load the capture module: %s" % e) from None
    return sorvanta_comm_capture


class CaptureSource:
    def __init__(self, args):
        self.params = Params(args.params)
        port = getattr(args, "port", None)
        if args.simulate and port:
            raise UserError("give either a port or --simulate, not both")
        if not args.simulate and not port:
            raise UserError("no port given: name a device such as /dev/ttyACM0, or use --simulate")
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


def silent_sensor_hint(source, waited_ms):
    protocol = source.params.protocol
    return ("no frame from %s within %d ms (is the sensor streaming, and does it speak %s?)"
            % (source.port, waited_ms, "the parameter file's protocol" if protocol is None
               else "protocol %d" % protocol))
