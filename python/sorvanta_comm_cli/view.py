"""`sorvanta view`: a live heat map of the sensor's values in the terminal."""

import collections
import os
import shutil
import sys
import time

from . import heatmap, web_view
from .capturing import CaptureConnection, LatestSamples, add_reconnect_arguments
from .errors import UserError
from .options import (add_duration_argument, add_value_arguments, finite_float, positive_float,
                      positive_int)
from .samples import SampleReader
from .sensor import SensorConnection, StopRequest, add_sensor_arguments, chosen_values

DESCRIPTION = """\
Show what the skin senses: every channel as a coloured cell with its value,
redrawn in place several times a second. Calibrated values by default when
--params is a parameter file, raw channel values otherwise. The colours span
--min to --max, or else the lowest and highest value of the last 10 seconds
(on the page: the 2nd to 98th percentile of the last second, so that a few
outlying cells do not take the whole scale). With --web the view is a live
page in the browser instead, with plots of the cells you click and buttons to
zero and to record; the server prints its address. With --simulate the
simulated skin is touched by a moving fingertip (--sim-pattern touch).
Ctrl-C quits."""


def add_parser(subparsers):
    parser = subparsers.add_parser("view", help="live heat map of the values in the terminal",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser, default_pattern="touch")
    add_reconnect_arguments(parser)
    add_value_arguments(parser)
    parser.add_argument("--min", type=finite_float, dest="low", metavar="VALUE",
                        help="value shown coldest (default: lowest of the last 10 s; on the page the "
                             "2nd percentile of the last second)")
    parser.add_argument("--max", type=finite_float, dest="high", metavar="VALUE",
                        help="value shown hottest (default: highest of the last 10 s; on the page "
                             "the 98th percentile of the last second)")
    parser.add_argument("--columns", type=positive_int, metavar="N",
                        help="cells per row (default: a square that fits the terminal)")
    parser.add_argument("--fps", type=positive_float,
                        help="redraws per second (default: 10 in the terminal, %g with --web)"
                             % web_view.DEFAULT_FPS)
    parser.add_argument("--color", choices=("auto", "always", "never"), default="auto",
                        help="colour cells (default: when the output is a terminal)")
    parser.add_argument("--frames", type=positive_int, metavar="N",
                        help="quit after drawing N frames")
    add_duration_argument(parser, "quit")
    web_view.add_arguments(parser)
    parser.set_defaults(run=run)


class Screen:
    """Redraws a block of lines in place on a terminal; appends frames otherwise.

    On a terminal a frame never takes more lines than the terminal has (the
    rows that do not fit are counted in a last line) and long lines are cut,
    not wrapped: the cursor then always finds the frame's first line again,
    and the header stays on screen.
    """

    def __init__(self, stream):
        self.stream = stream
        self.tty = stream.isatty()
        self.height = 0

    def size(self):
        """The terminal's size as it is now (it may change while drawing);
        LINES and COLUMNS in the environment only where it cannot be asked."""
        try:
            return os.get_terminal_size(self.stream.fileno())
        except (OSError, ValueError, AttributeError):
            return shutil.get_terminal_size()

    def __enter__(self):
        if self.tty:
            self.stream.write("\x1b[?25l\x1b[?7l")  # hide the cursor, no line wrap
        return self

    def fit(self, header, body, footer):
        """The lines of a frame: all of them, or on a small terminal the
        header, as many body lines as fit and a line that tells the rest."""
        lines = [header] + body + [footer]
        if not self.tty:
            return lines
        # One line stays free for the cursor below the frame.
        room = self.size().lines - 1
        if len(lines) <= room:
            return lines
        shown = max(0, room - 3)
        hidden = len(body) - shown
        note = "(%d more row%s: enlarge the terminal, or choose --columns)" % (
            hidden, "" if hidden == 1 else "s")
        return ([header] + body[:shown] + [note, footer])[:max(1, room)]

    def draw(self, lines):
        out = []
        if self.tty and self.height:
            out.append("\x1b[%dF" % self.height)  # back to the first line of the last frame
        for line in lines:
            out.append(line + ("\x1b[K\n" if self.tty else "\n"))
        if self.tty:
            out.append("\x1b[J")  # clear what a taller last frame left below
        else:
            out.append("\n")
        self.stream.write("".join(out))
        self.stream.flush()
        self.height = len(lines)

    def say(self, text):
        """A line on standard error below the frame; the next frame is drawn below it."""
        self.stream.flush()
        print(text, file=sys.stderr, flush=True)
        self.height = 0

    def __exit__(self, *exc):
        if self.tty:
            self.stream.write("\x1b[?7h\x1b[?25h")
            self.stream.flush()


def run(args):
    web_view.check_arguments(args)
    if args.low is not None and args.high is not None and not args.low < args.high:
        raise UserError("--min must be below --max (got %g and %g)" % (args.low, args.high),
                        status=2)
    if args.web:
        return web_view.run(args)
    _, calibrated = chosen_values(args)
    fps = args.fps or 10.0
    color = args.color == "always" or (args.color == "auto" and sys.stdout.isatty())
    scale = heatmap.Scale(args.low, args.high)
    arrivals = collections.deque()
    frames = 0
    # Reconnecting takes the capture, which waits for an unplugged sensor.
    reconnect = args.reconnect or args.reconnect_timeout is not None
    connect = CaptureConnection if reconnect else SensorConnection
    with StopRequest() as stop, connect(args) as sensor, Screen(sys.stdout) as screen:
        if reconnect:
            reader = LatestSamples(sensor, calibrated, args.timeout, stop, screen.say)
        else:
            reader = SampleReader(sensor, calibrated, args.timeout, stop)
        started = time.monotonic()
        last_draw = None
        while not stop.requested and not (args.frames and frames >= args.frames):
            left_ms = None
            if args.duration:
                left_ms = (started + args.duration - time.monotonic()) * 1000.0
                if left_ms <= 0:
                    break
            sample = reader.next(None if left_ms is None else int(left_ms) + 1)
            if sample is None:
                break
            now = time.monotonic()
            arrivals.append(now)
            while arrivals and now - arrivals[0] > 1.0:
                arrivals.popleft()
            scale.update(sample, now)
            if last_draw is not None and now - last_draw < 1.0 / fps:
                continue
            last_draw = now
            low, high = scale.bounds
            columns = args.columns or heatmap.default_columns(len(sample), screen.size().columns)
            title = "%s  %s  %d channels  %.0f samples/s  (Ctrl-C quits)" % (
                sensor.port, "calibrated" if calibrated else "raw", len(sample),
                max(0, len(arrivals) - 1) / max(1e-9, arrivals[-1] - arrivals[0])
                if len(arrivals) > 1 else 0.0)
            screen.draw(screen.fit(title, heatmap.grid_lines(sample, columns, low, high, color),
                                   heatmap.legend(low, high, color)))
            frames += 1
    return 0
