"""`sorvanta view --web`: the live view served to a browser from a capture."""

import os
import sys

from .errors import UserError
from .sensor import Params, start_simulator

WEB_OPTIONS = ("web_host", "web_port", "record_dir", "layout")
TERMINAL_ONLY = (("columns", "--columns"), ("frames", "--frames"))
DEFAULT_FPS = 30.0


def add_arguments(parser):
    web = parser.add_argument_group("in the browser (with --web; needs the [web] extra)")
    web.add_argument("--web", action="store_true",
                     help="serve a live page instead of drawing in the terminal")
    web.add_argument("--web-host", metavar="ADDRESS",
                     help="address to serve on (default: 127.0.0.1, this computer only)")
    web.add_argument("--web-port", type=tcp_port, metavar="N",
                     help="TCP port to serve on (default: 8765; 0: any free one)")
    web.add_argument("--record-dir", metavar="DIR",
                     help="where recordings started on the page go (default: the current "
                          "directory)")
    web.add_argument("--layout", metavar="FILE",
                     help="JSON file placing each cell of the map (default: a grid)")


def tcp_port(text):
    import argparse

    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be 0 to 65535, not %d" % value)
    return value


def check_arguments(args):
    """Options that belong to the other kind of view are refused, not ignored."""
    if args.web:
        for name, option in TERMINAL_ONLY:
            if getattr(args, name) is not None:
                raise UserError("%s is for the terminal view, not --web" % option, status=2)
    else:
        for name in WEB_OPTIONS:
            if getattr(args, name) is not None:
                raise UserError("--%s needs --web" % name.replace("_", "-"), status=2)


def run(args, calibrated):
    try:
        import sorvanta_comm_web
        import sorvanta_comm_web.server  # noqa: F401  (needs websockets)
    except ImportError as e:
        raise UserError(str(e)) from None
    try:
        layout = sorvanta_comm_web.load_layout(args.layout) if args.layout else None
    except sorvanta_comm_web.LayoutError as e:
        raise UserError(str(e)) from None
    record_dir = args.record_dir or "."
    if not os.path.isdir(record_dir):
        raise UserError("record directory not found: %s" % record_dir)
    try:
        from sorvanta_comm_capture import Capture
    except ImportError as e:
        raise UserError("cannot load the capture package: %s" % e) from None
    params = Params(args.params)
    if args.simulate and args.port:
        raise UserError("give either a port or --simulate, not both")
    if not args.simulate and not args.port:
        raise UserError("no port given: name a device such as /dev/ttyACM0, or use --simulate")
    simulator = start_simulator(args, params) if args.simulate else None
    try:
        capture = Capture(simulator.path if simulator else args.port, params.init_text)
        try:
            return sorvanta_comm_web.serve(
                capture, calibrated=calibrated, host=args.web_host or "127.0.0.1",
                port=8765 if args.web_port is None else args.web_port,
                fps=args.fps or DEFAULT_FPS, record_dir=record_dir, layout=layout,
                low=args.low, high=args.high, duration=args.duration)
        finally:
            capture.close()
    finally:
        if simulator is not None:
            simulator.vanish()
        sys.stdout.flush()
