"""`sorvanta publish`: every frame of a sensor as a Lab Streaming Layer stream."""

import sys

from .capturing import CaptureConnection, CaptureLoop, add_reconnect_arguments
from .samples import disconnected
from .extras import require_extra
from .sensor import StopRequest, add_sensor_arguments, positive_float

DESCRIPTION = """\
Publish every frame of a sensor as a Lab Streaming Layer (LSL) stream, for
any LSL program on this machine or the network to receive, with each frame's
timestamp on LSL's clock. Raw values of the binary protocols go out as
int32, those of the text protocols and calibrated values as double64. The
stream describes its channels, nominal rate (--rate, or measured over the
first second, a backlog drained at the start not counted), unit, protocol
and package version. A change of channel count
ends the stream and opens a new one of the same name. Runs until Ctrl-C."""


def add_parser(subparsers):
    parser = subparsers.add_parser("publish", help="publish every frame as an LSL stream",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser)
    add_reconnect_arguments(parser)
    parser.add_argument("--name", default="sorvanta", help="the stream's name "
                                                          "(default: %(default)s)")
    parser.add_argument("--raw", action="store_true",
                        help="raw values (default: calibrated when --params is a file)")
    parser.add_argument("--rate", type=positive_float, metavar="HZ",
                        help="nominal rate (default: measured over the first second)")
    parser.add_argument("--unit", metavar="TEXT",
                        help="unit of the values (default: 'raw counts' or 'calibrated')")
    parser.add_argument("-d", "--duration", type=positive_float, metavar="SECONDS",
                        help="stop after this many seconds")
    parser.set_defaults(run=run)


def run(args):
    from sorvanta_comm_record.publish import Publisher  # before pylsl: sets liblsl up

    require_extra("lsl", "pylsl")

    with StopRequest() as stop, CaptureConnection(args) as source:
        cap = source.capture

        def say(text):
            print(text, file=sys.stderr, flush=True)

        with Publisher(cap, args.name, raw=args.raw, rate=args.rate, unit=args.unit,
                       on_change=say) as outlet:
            print("publishing %s frames from %s as the LSL stream %r (Ctrl-C to stop)"
                  % ("calibrated" if outlet.calibrated else "raw", source.port, args.name),
                  file=sys.stderr, flush=True)
            loop = CaptureLoop(cap, stop, args.duration)
            for batch in loop:
                outlet.push(batch)
                source.report_events(say)
        print("published %d frame%s in %.1f s" % (outlet.frames, "" if outlet.frames == 1 else
                                                  "s", loop.elapsed()),
              file=sys.stderr)
    if loop.unplugged is not None:
        raise disconnected(source.port, loop.unplugged)
    return 0
