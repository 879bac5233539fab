"""`sorvanta view --web`: the live view served to a browser from a capture."""

import os
import sys

from .capturing import CaptureConnection
from .errors import UserError
from .extras import require_extra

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
    require_extra("web", "websockets")
    import sorvanta_comm_web

    try:
        layout = sorvanta_comm_web.load_layout(args.layout) if args.layout else None
    except sorvanta_comm_web.LayoutError as e:
        raise UserError(str(e)) from None
    if layout is not None:
        note = sorvanta_comm_web.overlap_note(layout, args.layout)
        if note:
            print("sorvanta view: warning: %s" % note, file=sys.stderr, flush=True)
    record_dir = args.record_dir or "."
    if not os.path.isdir(record_dir):
        raise UserError("record directory not found: %s" % record_dir)
    with CaptureConnection(args) as source:
        return sorvanta_comm_web.serve(
            [("skin", source.capture, layout)], calibrated=calibrated,
            host=args.web_host or "127.0.0.1",
            port=8765 if args.web_port is None else args.web_port,
            fps=args.fps or DEFAULT_FPS, record_dir=record_dir, low=args.low, high=args.high,
            duration=args.duration)
