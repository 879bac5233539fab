"""`sorvanta view --web`: the live view served to a browser from a capture,
or from one capture per sensor (--sensor, --hand, --sim-sensors)."""

import os
import sys

from sorvanta_comm_record.layout import SENSOR_NAME

from . import sensors as several
from .capturing import CaptureConnection
from .errors import UserError
from .extras import require_extra
from .options import whole, want_calibrated
from .sensor import chosen_values

WEB_OPTIONS = ("web_host", "web_port", "record_dir", "layout", "sensor", "hand", "sim_sensors")
TERMINAL_ONLY = (("columns", "--columns"), ("frames", "--frames"))
DEFAULT_FPS = 30.0
MAX_PLACE = 16   # rows and columns of maps a hand file may use


def add_arguments(parser):
    web = parser.add_argument_group("in the browser (with --web; needs the [web] extra)")
    web.add_argument("--web", action="store_true",
                     help="serve a live page instead of drawing in the terminal")
    web.add_argument("--web-host", metavar="ADDRESS",
                     help="address to serve on (default: 127.0.0.1, this computer only)")
    web.add_argument("--web-port", type=whole(0, 65535), metavar="N",
                     help="TCP port to serve on (default: 8765; 0: any free one)")
    web.add_argument("--record-dir", metavar="DIR",
                     help="where recordings started on the page go (default: the current "
                          "directory)")
    web.add_argument("--layout", action="append", metavar="[NAME=]FILE",
                     help="JSON file placing each cell of the map (default: a grid, or the "
                          "hand file's); NAME=FILE for one of several sensors")
    several.add_arguments(parser)


def check_arguments(args):
    """Options that belong to the other kind of view are refused, not ignored."""
    if args.web:
        for name, option in TERMINAL_ONLY:
            if getattr(args, name) is not None:
                raise UserError("%s is for the terminal view, not --web" % option, status=2)
    else:
        for name in WEB_OPTIONS:
            if getattr(args, name, None) is not None:
                raise UserError("--%s needs --web" % name.replace("_", "-"), status=2)


def run(args):
    require_extra("web", "websockets")
    import sorvanta_comm_web

    record_dir = args.record_dir or "."
    entries = several.sensor_entries(args)
    names = None if entries is None else [entry.name for entry in entries]
    files = layout_files(args.layout or [], names)
    if not os.path.isdir(record_dir):
        raise UserError("record directory not found: %s" % record_dir)

    def serve(sensors, calibrated):
        return sorvanta_comm_web.serve(
            sensors, calibrated=calibrated, host=args.web_host or "127.0.0.1",
            port=8765 if args.web_port is None else args.web_port,
            fps=args.fps or DEFAULT_FPS, record_dir=record_dir, low=args.low, high=args.high,
            duration=args.duration)

    if entries is None:
        params, calibrated = chosen_values(args)
        layout = load_layout(sorvanta_comm_web, files.get(None))
        with CaptureConnection(args, params) as source:
            return serve([("skin", source.capture, layout, None)], calibrated)
    # One kind of value on the page: calibrated only where every sensor has them.
    calibrated = want_calibrated(args, all(entry.params.has_calibration for entry in entries))
    shown = [(entry.name, load_layout(sorvanta_comm_web, files.get(entry.name, entry.layout)),
              place_of(entry, args.hand)) for entry in entries]
    with several.open_captures(args, entries) as source:
        captures = source.captures
        return serve([(name, captures[name], layout, place) for name, layout, place in shown],
                     calibrated)


def layout_files(given, names):
    """{sensor name: layout file} from the --layout options; a FILE without a
    sensor's name is every other sensor's (the only sensor's: key None)."""
    files, common = {}, None
    for text in given:
        name, sep, path = text.partition("=")
        if names is not None and sep and name in names:
            if name in files:
                raise UserError("--layout %s: sensor %r has its layout already" % (text, name),
                                status=2)
            files[name] = path
        elif names is not None and sep and SENSOR_NAME.fullmatch(name) \
                and not os.path.exists(text):
            raise UserError("--layout %s: no sensor is named %r (sensors: %s)"
                            % (text, name, ", ".join(names)), status=2)
        elif common is not None:
            raise UserError("--layout %s: give one layout file, or NAME=FILE for each sensor"
                            % text, status=2)
        else:
            common = text
    if common is not None:
        for name in names or [None]:
            files.setdefault(name, common)
    return files


def load_layout(web, path):
    if path is None:
        return None
    try:
        layout = web.load_layout(path)
    except web.LayoutError as e:
        raise UserError(str(e)) from None
    note = web.overlap_note(layout, path)
    if note:
        print("sorvanta view: warning: %s" % note, file=sys.stderr, flush=True)
    return layout


def place_of(entry, hand):
    """Where a hand file puts the sensor's map on the page: {"row": R,
    "column": C}, or None (in order)."""
    row, column = entry.extra.get("row"), entry.extra.get("column")
    if row is None and column is None:
        return None
    for value in (row, column):
        if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_PLACE:
            raise UserError('%s: sensor %r: "row" and "column" place its map on the page: '
                            "whole numbers from 1 to %d, both given" % (hand, entry.name,
                                                                        MAX_PLACE))
    return {"row": row, "column": column}
