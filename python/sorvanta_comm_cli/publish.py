"""`sorvanta publish`: every frame of a sensor as a Lab Streaming Layer stream."""

import sys
import uuid

from . import sensors as several
from .capturing import CaptureConnection, CaptureLoop, add_reconnect_arguments
from .samples import disconnected
from .extras import require_extra
from .options import add_duration_argument, add_value_arguments, positive_float, want_calibrated
from .output import say
from .sensor import StopRequest, add_sensor_arguments, chosen_values

DESCRIPTION = """\
Publish every frame of a sensor as a Lab Streaming Layer (LSL) stream, for
any LSL program on this machine or the network to receive, with each frame's
timestamp on LSL's clock. Raw values of the binary protocols go out as
int32, those of the text protocols and calibrated values as double64. The
stream describes its channels, nominal rate (--rate, or measured over the
first second, a backlog drained at the start not counted), unit, protocol
and package version. A change of channel count
ends the stream and opens a new one of the same name. Runs until Ctrl-C.
Several sensors (--sensor NAME=PORT ..., --hand, --simulate --sim-sensors N)
get one stream each, named by the sensor, all with one recording_id in their
descriptions so that tools group them."""


def add_parser(subparsers):
    parser = subparsers.add_parser("publish", help="publish every frame as an LSL stream",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser)
    add_reconnect_arguments(parser)
    parser.add_argument("--name", default="sorvanta", help="the stream's name "
                                                          "(default: %(default)s)")
    add_value_arguments(parser)
    parser.add_argument("--rate", type=positive_float, metavar="HZ",
                        help="nominal rate (default: measured over the first second)")
    parser.add_argument("--unit", metavar="TEXT",
                        help="unit of the values (default: 'raw counts' or 'calibrated')")
    add_duration_argument(parser)
    several.add_arguments(parser)
    parser.set_defaults(run=run)


def run(args):
    from sorvanta_comm_record.publish import Publisher  # before pylsl: sets liblsl up

    require_extra("lsl", "pylsl")
    entries = several.sensor_entries(args)
    if entries is not None:
        return run_several(args, entries, Publisher)

    params, calibrated = chosen_values(args)
    with StopRequest() as stop, CaptureConnection(args, params) as source:
        cap = source.capture
        with Publisher(cap, args.name, raw=not calibrated, rate=args.rate, unit=args.unit,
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


def run_several(args, entries, publisher_class):
    """One stream per sensor, named by the sensor, until Ctrl-C, --duration or an unplug."""
    recording_id = uuid.uuid4().hex
    raw = {entry.name: not want_calibrated(args, entry.params.has_calibration) for entry in entries}
    outlets = {}
    with StopRequest() as stop, several.open_captures(args, entries) as hand:
        loop = several.SeveralLoop(hand.captures, stop, args.duration)
        try:
            for name, sensor in hand.sensors.items():
                outlets[name] = publisher_class(
                    sensor.capture, name, raw=raw[name], rate=args.rate, unit=args.unit,
                    on_change=say, description={"recording_id": recording_id, "sensor": name})
            print("publishing %d sensors as the LSL streams %s (recording %s; Ctrl-C to stop)"
                  % (len(outlets), ", ".join(repr(n) for n in outlets), recording_id),
                  file=sys.stderr, flush=True)
            for name, batch in loop:
                outlets[name].push(batch)
        finally:
            for outlet in outlets.values():
                outlet.close()
        print("published %s in %.1f s" % (", ".join(
            "%s %d frames" % (name, o.frames) for name, o in outlets.items()),
            loop.elapsed()), file=sys.stderr)
        unplugged = loop.unplug_error(hand)
        if unplugged is not None:
            raise unplugged
    return 0
