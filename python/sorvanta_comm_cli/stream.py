"""`sorvanta stream`: print samples with host timestamps, optionally record them."""

import csv
import datetime
import sys
import time

from .errors import UserError
from .samples import SampleReader, add_mode_arguments, want_calibrated
from .sensor import (Params, SensorConnection, StopRequest, add_sensor_arguments, positive_float,
                     positive_int)

DESCRIPTION = """\
Read a sensor and print one line per sample: the host's local time of arrival
and the values (raw channels in wire order, or the calibrated outputs). With
--csv the samples are also recorded, with the host time as Unix seconds and the
seconds since the first sample (--csv - writes the record to standard output
instead of the lines). Runs until --count or --duration is reached, or until
Ctrl-C; the port is released and the record complete either way."""


def add_parser(subparsers):
    parser = subparsers.add_parser("stream", help="print (and record) samples with timestamps",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser)
    add_mode_arguments(parser)
    parser.add_argument("--csv", metavar="FILE",
                        help="also record the samples in FILE (-: standard output, "
                             "which implies --quiet)")
    parser.add_argument("-n", "--count", type=positive_int, metavar="N",
                        help="stop after N samples")
    parser.add_argument("-d", "--duration", type=positive_float, metavar="SECONDS",
                        help="stop after this many seconds")
    parser.add_argument("--zero", action="store_true",
                        help="tare every sensor first (the sensor must be streaming and unloaded)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no samples (useful with --csv)")
    parser.set_defaults(run=run)


def format_value(value):
    """Shortest text that reads back as the same double ("1000", not "1000.0")."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def open_csv(path):
    if path == "-":
        # Our own text layer on standard output: the csv module ends its rows
        # itself, and each row goes out as soon as it is complete.
        return open(sys.stdout.fileno(), "w", newline="", encoding="utf-8", buffering=1,
                    closefd=False)
    try:
        return open(path, "w", newline="", encoding="utf-8")
    except OSError as e:
        raise UserError("cannot write %s: %s" % (path, e.strerror or e)) from None


def run(args):
    calibrated = want_calibrated(args, Params(args.params))
    quiet = args.quiet or args.csv == "-"
    record = open_csv(args.csv) if args.csv else None
    writer = csv.writer(record) if record else None
    count = 0
    elapsed = 0.0
    try:
        with StopRequest() as stop, SensorConnection(args) as sensor:
            if args.zero:
                sensor.session.zero([])
                print("zeroed every sensor", file=sys.stderr)
            reader = SampleReader(sensor, calibrated, args.timeout, stop)
            started = time.monotonic()
            end = started + args.duration if args.duration else None
            while not stop.requested and not (args.count and count >= args.count):
                remaining_ms = None
                if end is not None:
                    remaining_ms = (end - time.monotonic()) * 1000.0
                    if remaining_ms <= 0:
                        break
                sample = reader.next(None if remaining_ms is None else int(remaining_ms) + 1)
                if sample is None:
                    break
                arrival, host_time = time.monotonic(), time.time()
                if count == 0:
                    started = arrival
                    # Said once samples flow, so a failure to start is the only line.
                    print("streaming %s samples from %s (Ctrl-C to stop)"
                          % ("calibrated" if calibrated else "raw", sensor.port), file=sys.stderr)
                    if writer:
                        prefix = "cal" if calibrated else "raw"
                        writer.writerow(["host_time", "elapsed_s"]
                                        + ["%s%d" % (prefix, i) for i in range(len(sample))])
                elapsed = arrival - started
                count += 1
                if writer:
                    writer.writerow(["%.6f" % host_time, "%.6f" % elapsed]
                                    + [format_value(v) for v in sample])
                if not quiet:
                    stamp = datetime.datetime.fromtimestamp(host_time).strftime("%H:%M:%S.%f")[:-3]
                    sys.stdout.write("%s  %s\n" % (stamp, " ".join("%.6g" % v for v in sample)))
                    sys.stdout.flush()
    finally:
        if record:
            record.close()
    rate = " (%.1f per second)" % ((count - 1) / elapsed) if count > 1 and elapsed > 0 else ""
    where = ""
    if args.csv:
        where = " recorded on standard output" if args.csv == "-" else " recorded in %s" % args.csv
    print("%d sample%s%s%s" % (count, "" if count == 1 else "s", where, rate), file=sys.stderr)
    return 0
