"""Opening a sensor for a command: a device or the bundled simulator, a parameter
file or a protocol number, and a clean release on every path."""

import argparse
import os
import re
import signal

from .errors import UserError

PROTOCOLS = (0, 1, 2, 3, 4)
DEFAULT_SIM_CHANNELS = 16


def load_module():
    try:
        import sorvanta_comm_py
    except ImportError as e:
        raise UserError("cannot load the sorvanta_comm_py module: %s" % e) from None
    return sorvanta_comm_py


class Params:
    """What `--params` names: a protocol number or a parameter file."""

    def __init__(self, text):
        text = text.strip()
        if re.fullmatch(r"\d+", text):
            number = int(text)
            if number not in PROTOCOLS:
                raise UserError("protocol must be 0 to 4, not %d" % number)
            self.protocol, self.path = number, None
        else:
            if not os.path.isfile(text):
                raise UserError("parameter file not found: %s" % text)
            self.protocol, self.path = None, os.path.abspath(text)

    @property
    def init_text(self):
        # An absolute path never starts with a digit, so the session cannot
        # take a file such as "2_sensors.bin" for a protocol number.
        return str(self.protocol) if self.path is None else self.path

    @property
    def has_calibration(self):
        return self.path is not None


def describe_parameter_file(path):
    """(protocol, raw channels) from a parameter file, or None if msgpack is missing.

    Only used to set up a matching simulated sensor; the session itself reads
    and checks the file.
    """
    try:
        import msgpack
    except ImportError:
        return None
    try:
        with open(path, "rb") as f:
            unpacker = msgpack.Unpacker(strict_map_key=False, raw=False)
            unpacker.feed(f.read())
        document = next(unpacker)
        protocol = int(document[0])
        highest = -1
        for group in document[1:]:
            for record in group:
                common = record.get("SensorParameters", {})
                for channel in common.get("input_map", {}):
                    highest = max(highest, int(channel))
        return protocol, highest + 1
    except Exception:  # the session reports a bad file with its own message
        return None


def add_sensor_arguments(parser, port=True, default_pattern="counter", params_default="1"):
    if port:
        parser.add_argument("port", nargs="?",
                            help="serial device of the sensor, e.g. /dev/ttyACM0")
    parser.add_argument("-p", "--params", default=params_default, metavar="FILE|N",
                        help="sensor parameter file, or a bare protocol number 0-4"
                             + (" (default: 1, the binary protocol)" if params_default == "1"
                                else ""))
    parser.add_argument("--timeout", type=positive_int, default=1000, metavar="MS",
                        help="how long to wait for a sample (default: %(default)s ms)")
    sim = parser.add_argument_group("simulated sensor (with --simulate)")
    sim.add_argument("--simulate", action="store_true",
                     help="read the bundled sensor simulator instead of a device")
    sim.add_argument("--sim-protocol", type=int, choices=PROTOCOLS, metavar="N",
                     help="protocol it speaks (default: that of --params)")
    sim.add_argument("--sim-channels", type=positive_int, metavar="N",
                     help="raw values per frame (default: what the parameter file reads, "
                          "else %d)" % DEFAULT_SIM_CHANNELS)
    sim.add_argument("--sim-rate", type=non_negative_float, default=100.0, metavar="HZ",
                     help="frames per second (default: %(default)s; 0: as fast as read)")
    sim.add_argument("--sim-pattern", default=default_pattern,
                     choices=("counter", "ramp", "sine", "constant"),
                     help="what it sends (default: %(default)s)")


def positive_int(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more, not %d" % value)
    return value


def non_negative_float(text):
    value = _float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %s" % text)
    return value


def positive_float(text):
    value = _float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be greater than 0, not %s" % text)
    return value


def _float(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None


class SensorConnection:
    """A connected session; `close()` (or leaving the `with`) releases the port
    and then stops the simulator, if one was started."""

    def __init__(self, args, port=None):
        self.params = Params(args.params)
        port = port if port is not None else getattr(args, "port", None)
        if args.simulate and port:
            raise UserError("give either a port or --simulate, not both")
        if not args.simulate and not port:
            raise UserError("no port given: name a device such as /dev/ttyACM0, or use --simulate")
        module = load_module()
        self.simulator = None
        self.session = module.SorvantaComms()
        try:
            self.session.init(self.params.init_text)
            if args.simulate:
                self.simulator = start_simulator(args, self.params)
                port = self.simulator.path
            self.port = port
            self.session.connect(port)
        except BaseException:
            self.close()
            raise

    @property
    def protocol(self):
        if self.params.protocol is not None:
            return self.params.protocol
        described = describe_parameter_file(self.params.path)
        return described[0] if described else None

    def close(self):
        # Dropping the session joins its reader thread and closes the port;
        # only then may the simulated device go away.
        self.session = None
        if self.simulator is not None:
            self.simulator.vanish()
            self.simulator = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_simulator(args, params):
    from sorvanta_comm_sim import SensorProcess, encoders

    described = describe_parameter_file(params.path) if params.path else None
    protocol = args.sim_protocol if args.sim_protocol is not None else params.protocol
    if protocol is None and described:
        protocol = described[0]
    if protocol is None:
        raise UserError("cannot tell the parameter file's protocol (the msgpack package is "
                        "missing): give --sim-protocol")
    channels = args.sim_channels or (described[1] if described and described[1] > 0 else
                                     DEFAULT_SIM_CHANNELS)
    if protocol not in encoders.supported_versions():
        raise UserError("the simulated sensor does not speak protocol %d (it speaks %s)"
                        % (protocol, ", ".join(map(str, encoders.supported_versions()))))
    return SensorProcess(protocol=protocol, channels=channels, rate=args.sim_rate,
                         pattern=args.sim_pattern)


class StopRequest:
    """Turns Ctrl-C (and SIGTERM) into a flag that a loop checks between reads,
    so the loop ends cleanly with everything released. A second Ctrl-C
    interrupts at once."""

    def __init__(self):
        self.requested = False
        self._saved = {}

    def _handle(self, signum, frame):
        if self.requested and signum == signal.SIGINT:
            raise KeyboardInterrupt
        self.requested = True

    def __enter__(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            self._saved[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc):
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)
