"""Opening a sensor for a command: a device or the bundled simulator, a parameter
file or a protocol number, and a clean release on every path."""

import argparse
import os
import re
import signal

from sorvanta_comm_capture import MAX_VALUES, PROTOCOLS
from sorvanta_comm_sim.patterns import PATTERNS

from .errors import UserError
from .extras import load_package, missing_extra, require_extra
from .options import MAX_TIMEOUT_MS, non_negative_float, want_calibrated, whole

# What the library says of a file that is no parameter file at all: its top
# level is not an array, or an empty one.
NOT_PARAMETER_FILE = ("Invalid sensor parameter data format (1)",
                      "Invalid sensor parameter data format (2)")
DEFAULT_SIM_CHANNELS = 16
MAX_CHANNELS = MAX_VALUES      # the most values a sensor frame carries
channel_count = whole(1, MAX_CHANNELS)
protocol_number = whole(min(PROTOCOLS), max(PROTOCOLS))


def load_module():
    return load_package("sorvanta_comm_py")


class Params:
    """What `--params` names: a protocol number or a parameter file."""

    def __init__(self, text):
        self.given = text
        text = text.strip()
        if not text:
            text = "1"  # as the session takes an empty text: the binary protocol
        if re.fullmatch(r"[+-]?\d+", text) and int(text) in PROTOCOLS:
            self.protocol, self.path = int(text), None
        elif re.fullmatch(r"[+-]?\d+", text) and not os.path.isfile(text):
            # Another number names a file, as the session reads it; with no
            # such file it is a mistaken protocol number.
            raise UserError("protocol must be %d to %d, not %d (and there is no parameter "
                            "file of that name)" % (min(PROTOCOLS), max(PROTOCOLS), int(text)),
                            status=2)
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

    def explain(self, error):
        """The error of reading the parameter file, with "PATH: not a sensor
        parameter file" added where its content is not one at all (not a
        MessagePack array of records); any other error as it is."""
        text = str(error).strip()
        if self.path is not None and text.startswith(NOT_PARAMETER_FILE):
            return UserError("%s; %s: not a sensor parameter file" % (text, self.given))
        return error


def chosen_values(args):
    """The `Params` of `args.params`, and whether the command gives calibrated
    values (a parameter file's, unless --raw)."""
    params = Params(args.params)
    return params, want_calibrated(args, params.has_calibration)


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


def add_sensor_arguments(parser, port=True, default_pattern="counter", params_default="1",
                         timeout_help="how long to wait for a sample"):
    if port:
        parser.add_argument("port", nargs="?",
                            help="serial device of the sensor, e.g. /dev/ttyACM0")
    parser.add_argument("-p", "--params", default=params_default, metavar="FILE|N",
                        action=ParamsOption,
                        help="sensor parameter file, or a bare protocol number 0-4"
                             + (" (default: 1, the binary protocol)" if params_default == "1"
                                else ""))
    parser.add_argument("--timeout", type=whole(1, MAX_TIMEOUT_MS), default=1000,
                        metavar="MS", help=timeout_help + " (default: %(default)s ms)")
    sim = parser.add_argument_group("simulated sensor (with --simulate)")
    sim.add_argument("--simulate", action="store_true",
                     help="read the bundled sensor simulator instead of a device")
    sim.add_argument("--sim-protocol", type=protocol_number, metavar="N",
                     help="protocol it speaks (default: that of --params)")
    sim.add_argument("--sim-channels", type=channel_count, metavar="N",
                     help="raw values per frame, 1 to %d (default: what the parameter file "
                          "reads, else %d)" % (MAX_CHANNELS, DEFAULT_SIM_CHANNELS))
    sim.add_argument("--sim-rate", type=non_negative_float, default=100.0, metavar="HZ",
                     help="frames per second (default: %(default)s; 0: as fast as read)")
    sim.add_argument("--sim-pattern", default=default_pattern,
                     choices=PATTERNS,
                     help="what it sends (default: %(default)s)")


class ParamsOption(argparse.Action):
    """-p: `params` is the last one given; `params_given` lists every one, in
    order (several sensors take -p NAME=PARAMS each)."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.params_given = list(getattr(namespace, "params_given", None) or []) + [values]


def check_port_choice(args, port):
    """Refuses (status 2) a command line that names both a port and --simulate,
    or neither."""
    if args.simulate and port:
        raise UserError("give either a port or --simulate, not both", status=2)
    if not args.simulate and not port:
        raise UserError("no port given: name a device such as /dev/ttyACM0, or use --simulate",
                        status=2)


class SimulatorOwner:
    """Base of the connections a command opens: leaving the `with` calls
    `close()`, which releases the port first and the simulator after it."""

    simulator = None

    def release(self):
        """Releases the port; the subclass's part of `close()`."""

    def close(self):
        self.release()
        if self.simulator is not None:
            self.simulator.vanish()
            self.simulator = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SensorConnection(SimulatorOwner):
    """A connected session; `close()` (or leaving the `with`) releases the port
    and then stops the simulator, if one was started."""

    def __init__(self, args, port=None):
        self.params = Params(args.params)
        port = port if port is not None else getattr(args, "port", None)
        check_port_choice(args, port)
        module = load_module()
        self.simulator = None
        self.session = module.SorvantaComms()
        try:
            try:
                self.session.init(self.params.init_text)
            except RuntimeError as e:
                raise self.params.explain(e) from None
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

    def release(self):
        # Dropping the session joins its reader thread and closes the port;
        # only then may the simulated device go away.
        self.session = None


def check_simulated_protocol(protocol):
    """Refuses, in one line, what would stop the simulated sensor from starting."""
    from sorvanta_comm_sim import encoders

    if protocol not in encoders.supported_versions():
        raise UserError("the simulated sensor does not speak protocol %d (it speaks %s)"
                        % (protocol, ", ".join(map(str, encoders.supported_versions()))))
    if protocol == 2:
        require_extra("sim", "cryptography")
        try:
            encoders.aes_key()
        except ValueError as e:
            raise UserError(str(e)) from None


def start_simulator(args, params):
    from sorvanta_comm_sim import SensorProcess

    described = describe_parameter_file(params.path) if params.path else None
    protocol = args.sim_protocol if args.sim_protocol is not None else params.protocol
    if protocol is None and described:
        protocol = described[0]
    if protocol is None:
        try:
            import msgpack  # noqa: F401
        except ImportError:
            raise missing_extra("sim", "msgpack") from None
        try:  # the session's own word on a file that is not a parameter file
            load_module().SorvantaComms().init(params.init_text)
        except RuntimeError as e:
            raise params.explain(e) from None
        raise UserError("cannot tell the parameter file's protocol: give --sim-protocol")
    channels = args.sim_channels or (min(described[1], MAX_CHANNELS)
                                     if described and described[1] > 0 else DEFAULT_SIM_CHANNELS)
    check_simulated_protocol(protocol)
    try:
        return SensorProcess(protocol=protocol, channels=channels, rate=args.sim_rate,
                             pattern=args.sim_pattern)
    except RuntimeError as e:
        raise UserError(str(e)) from None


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
