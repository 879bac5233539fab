"""Several sensors for one command (record, view --web, publish): which ones
(`--sensor NAME=PORT` repeated with `-p NAME=PARAMS`, a hand file `--hand
hand.json`, or `--simulate --sim-sensors N`), and one capture per sensor,
opened together and released together on every path.

A hand file names each sensor of a hand in order:

    {"sensors": [
        {"name": "thumb", "port": "/dev/serial/by-id/usb-Sorvanta_Skin_A1-if00",
         "params": "thumb.msgpack", "layout": "thumb-layout.json"},
        {"name": "index", "port": "/dev/serial/by-id/usb-Sorvanta_Skin_B2-if00"}
    ]}

`params` is a parameter file or a protocol number (default 1), `layout` a
layout file for the live page; relative paths are taken from the hand file's
folder. Other keys of an entry are kept (`SensorEntry.extra`) for the page.
"""

import json
import os
import re
import select

from .errors import UserError, with_open_reason
from sorvanta_comm_record.layout import SENSOR_NAME

from .capturing import CaptureConnection, CaptureLoop
from .samples import disconnected
from .options import whole
from .sensor import Params

MAX_SIM_SENSORS = 16
HAND_KEYS = ("name", "port", "params", "layout")


class SensorEntry:
    """One sensor of a command: its name, port (None when simulated), `Params`,
    layout file (or None) and the hand file's other keys for it."""

    def __init__(self, name, port, params, layout=None, extra=None):
        self.name = name
        self.port = port
        self.params = params
        self.layout = layout
        self.extra = dict(extra or {})

    def __repr__(self):
        return "SensorEntry(%r, %r)" % (self.name, self.port)


def add_arguments(parser):
    """--sensor, --hand and --sim-sensors (beside add_sensor_arguments' options)."""
    group = parser.add_argument_group(
        "several sensors (in place of PORT; -p NAME=PARAMS gives a sensor its parameters)")
    group.add_argument("--sensor", action="append", metavar="NAME=PORT",
                       help="a sensor and its port, e.g. thumb=/dev/serial/by-id/...; repeat "
                            "for each sensor")
    group.add_argument("--hand", metavar="FILE",
                       help="a JSON file naming each sensor's port, parameter file and layout")
    group.add_argument("--sim-sensors", type=whole(1, MAX_SIM_SENSORS), metavar="N",
                       help="with --simulate: N simulated sensors, named s1, s2, ...")


def check_name(name, where):
    if not SENSOR_NAME.fullmatch(name):
        raise UserError("%s: a sensor's name is letters, digits, '_' and '-', not %r"
                        % (where, name), status=2)


def sensor_entries(args):
    """The sensors the command line names, in order, or None for the
    single-port form (a PORT, or --simulate alone)."""
    sensors = getattr(args, "sensor", None)
    hand = getattr(args, "hand", None)
    count = getattr(args, "sim_sensors", None)
    given = [o for o, v in (("--sensor", sensors), ("--hand", hand), ("--sim-sensors", count))
             if v]
    if not given:
        return None
    if len(given) > 1:
        raise UserError("give one of %s, not both" % " and ".join(given), status=2)
    if getattr(args, "port", None):
        raise UserError("give either a PORT or %s, not both" % given[0], status=2)
    if count and not args.simulate:
        raise UserError("--sim-sensors needs --simulate", status=2)
    if sensors and args.simulate:
        raise UserError("give either --sensor ports or --simulate (with --sim-sensors N), "
                        "not both", status=2)
    if hand:
        entries = read_hand(hand, simulated=args.simulate)
    elif count:
        entries = [SensorEntry("s%d" % i, None, None) for i in range(1, count + 1)]
    else:
        entries = []
        for text in sensors:
            name, sep, port = text.partition("=")
            if not sep or not port:
                raise UserError("--sensor %s: give NAME=PORT, e.g. thumb=/dev/ttyACM0" % text,
                                status=2)
            check_name(name, "--sensor %s" % text)
            entries.append(SensorEntry(name, port, None))
    seen = set()
    for entry in entries:
        if entry.name in seen:
            raise UserError("sensor %r is named twice: each sensor needs a name of its own"
                            % entry.name, status=2)
        seen.add(entry.name)
    _apply_params(args, entries)
    return entries


def _apply_params(args, entries):
    """-p NAME=PARAMS for one sensor; a -p without a sensor's name is every
    other sensor's; the default is the hand file's entry, else protocol 1."""
    names = {entry.name: entry for entry in entries}
    common = None
    own = {}
    for text in getattr(args, "params_given", None) or []:
        name, sep, value = text.partition("=")
        if sep and name in names:
            if name in own:
                raise UserError("-p %s: sensor %r has its parameters already" % (text, name),
                                status=2)
            own[name] = value
        elif sep and SENSOR_NAME.fullmatch(name) and not os.path.exists(text):
            raise UserError("-p %s: no sensor is named %r (sensors: %s)"
                            % (text, name, ", ".join(names)), status=2)
        else:
            common = text
    for entry in entries:
        if entry.name in own:
            entry.params = Params(own[entry.name])
        elif entry.params is None:
            entry.params = Params(common if common is not None else "1")


def read_hand(path, simulated=False):
    """The sensors of a hand file, in order (see the module's help)."""
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except FileNotFoundError:
        raise UserError("hand file not found: %s" % path) from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise UserError("%s: not a hand file (%s)" % (path, e)) from None
    entries = document.get("sensors") if isinstance(document, dict) else None
    if not isinstance(entries, list) or not entries:
        raise UserError('%s: a hand file holds {"sensors": [{"name": ..., "port": ...}, ...]}'
                        % path)
    folder = os.path.dirname(os.path.abspath(path))

    def local(value, what, number):
        if not isinstance(value, str) or not value:
            raise UserError("%s: sensor %d: %s must be a path" % (path, number, what))
        return os.path.join(folder, os.path.expanduser(value))

    sensors = []
    for number, entry in enumerate(entries, start=1):
        if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
            raise UserError("%s: sensor %d needs a \"name\"" % (path, number))
        name = entry["name"]
        check_name(name, "%s: sensor %d" % (path, number))
        port = entry.get("port")
        if not simulated and (not isinstance(port, str) or not port):
            raise UserError("%s: sensor %r: port must be a device path" % (path, name))
        port = None if simulated else port
        params = entry.get("params")
        if params is not None:
            if isinstance(params, bool) or not isinstance(params, (int, str)):
                raise UserError("%s: sensor %r: params must be a file or a protocol number"
                                % (path, name))
            text = str(params)
            params = Params(text if re.fullmatch(r"\d+", text) else local(text, "params",
                                                                           number))
        layout = entry.get("layout")
        if layout is not None:
            layout = local(layout, "layout", number)
        extra = {k: v for k, v in entry.items() if k not in HAND_KEYS}
        sensors.append(SensorEntry(name, port, params, layout, extra))
    return sensors


class SensorCapture(CaptureConnection):
    """The capture of one sensor (`capture`, `port`, `params`, `entry`), and its
    simulator when simulated."""

    def __init__(self, entry, args, clock_offset=None):
        self.entry = entry
        self.name = entry.name
        self.params = entry.params
        self._start(args, entry.port, clock_offset)

    def explain(self, error):
        explained = super().explain(error)
        return type(explained)("sensor %s: %s" % (self.name,
                                                  with_open_reason(str(explained).strip())))


class SensorCaptures:
    """One running capture per sensor, in order: `sensors` maps each name to
    its `SensorCapture`. Leaving the `with` (or `close()`) closes every
    capture, then stops every simulator; a failure to open one closes the
    ones opened before it. Every capture takes the first one's clock offset
    (Unix minus monotonic time), so that all share one clock."""

    def __init__(self, entries, args):
        self.sensors = {}
        offset = None
        try:
            for entry in entries:
                sensor = SensorCapture(entry, args, offset)
                self.sensors[entry.name] = sensor
                if offset is None:
                    offset = getattr(sensor.capture, "clock_offset", None)
        except BaseException:
            self.close()
            raise

    @property
    def captures(self):
        """name -> Capture."""
        return {name: s.capture for name, s in self.sensors.items()}

    def close(self):
        # Every port first, then the simulated devices behind them.
        for sensor in self.sensors.values():
            sensor.release()
        for sensor in self.sensors.values():
            sensor.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_captures(args, entries=None):
    """The captures of the sensors the command line names (see `sensor_entries`)."""
    entries = sensor_entries(args) if entries is None else entries
    return SensorCaptures(entries, args)


class SeveralLoop(CaptureLoop):
    """(name, batch) of each of several captures (`captures`: name -> Capture)
    as they come, until Ctrl-C (`stop`), `duration` seconds (None: no limit)
    or an unplug of one, which ends the loop and is kept in `unplugged`
    ((name, error); a command reports it after its summary)."""

    def __init__(self, captures, stop, duration=None):
        super().__init__(None, stop, duration)
        self.captures = captures

    def __iter__(self):
        fds = [c.fileno() for c in self.captures.values()]
        for timeout in self.waits():
            try:
                select.select(fds, [], [], timeout)
            except InterruptedError:
                continue
            for name, cap in self.captures.items():
                try:
                    batch = cap.read(timeout=0.0)
                except RuntimeError as e:
                    self.unplugged = (name, e)
                    return
                yield name, batch

    def unplug_error(self, hand):
        """The error to raise for the unplug that ended the loop (`hand`: the
        SensorCaptures), or None."""
        if self.unplugged is None:
            return None
        name, error = self.unplugged
        return disconnected(hand.sensors[name].port, error, name)
