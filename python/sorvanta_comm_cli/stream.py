"""`sorvanta stream`: print samples with host timestamps, optionally record them."""

import csv
import datetime
import sys
import time

from .errors import UserError
from .capturing import CaptureConnection, add_reconnect_arguments
from .output import OutputFile
from .options import add_duration_argument, add_value_arguments, positive_int
from .samples import disconnected, no_sample_error
from .sensor import StopRequest, add_sensor_arguments, chosen_values

DESCRIPTION = """\
Read a sensor and print one line per sample: the host's local time of arrival
and the values (raw channels in wire order, or the calibrated outputs). Every
frame is captured, none is skipped while printing or writing falls behind; the
last line says how many were taken and how many a full buffer dropped. With
--csv the samples are also recorded, with the host time as Unix seconds and the
seconds since the first sample (--csv - writes the record to standard output
instead of the lines). Runs until --count or --duration is reached, or until
Ctrl-C; the port is released and the record complete either way."""


def add_parser(subparsers):
    parser = subparsers.add_parser("stream", help="print (and record) samples with timestamps",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser)
    add_reconnect_arguments(parser)
    add_value_arguments(parser)
    parser.add_argument("--csv", metavar="FILE",
                        help="also record the samples in FILE (-: standard output, "
                             "which implies --quiet)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an existing --csv FILE")
    parser.add_argument("-n", "--count", type=positive_int, metavar="N",
                        help="stop after N samples")
    add_duration_argument(parser)
    parser.add_argument("--zero", action="store_true",
                        help="tare every sensor first (the sensor must be streaming and unloaded)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no samples (useful with --csv)")
    parser.set_defaults(run=run)


def open_csv(args):
    """The --csv file, written as the samples come (readable while it grows);
    standard output for "-", each row sent as soon as it is complete."""
    output = OutputFile(args.csv, "CSV", overwrite=args.overwrite, command="stream",
                        in_place=True)
    return output.open("w", newline="", encoding="utf-8")


def run(args):
    from sorvanta_comm_record.layout import value_labels
    from sorvanta_comm_record.rate import SteadyRate

    params, calibrated = chosen_values(args)
    quiet = args.quiet or args.csv == "-"
    record = open_csv(args) if args.csv else None
    writer = csv.writer(record) if record else None
    count = dropped = 0
    first_mono = None
    rate = SteadyRate()  # the summary's rate, over the steady stream
    try:
        with StopRequest() as stop, CaptureConnection(args, params) as connection:
            cap = connection.capture
            fresh = 0  # the first frame number to show
            if args.zero:
                cap.zero()
                # Frames taken before the tare took effect still carry the old offsets.
                fresh = cap.stats["frames"]
                print("zeroed every sensor", file=sys.stderr)
            end = time.monotonic() + args.duration if args.duration else None
            last_frame = time.monotonic()
            while not stop.requested and not (args.count and count >= args.count):
                wait = 0.1
                if end is not None:
                    wait = min(wait, end - time.monotonic())
                    if wait <= 0:
                        break
                try:
                    batch = cap.read(timeout=wait,
                                     max_frames=args.count - count if args.count else None)
                except RuntimeError as e:
                    raise disconnected(connection.port, e) from None
                dropped = cap.stats["dropped"]
                if connection.report_events():
                    last_frame = time.monotonic()
                if not len(batch):
                    if not connection.away and (time.monotonic() - last_frame) * 1000.0 > args.timeout:
                        raise no_sample_error(connection.port, args.timeout, params.protocol)
                    continue
                last_frame = time.monotonic()
                values = batch.calibrated if calibrated else batch.raw
                if values.shape[1] == 0:
                    raise UserError("the parameter file maps no calibrated channels: use --raw")
                keep = batch.seq >= fresh
                values, host_time, mono_time = values[keep], batch.host_time[keep], batch.mono_time[keep]
                if not len(values):
                    continue
                if first_mono is None:
                    first_mono = float(mono_time[0])
                    # Said once samples flow, so a failure to start is the only line.
                    print("streaming %s samples from %s (Ctrl-C to stop)"
                          % ("calibrated" if calibrated else "raw", connection.port),
                          file=sys.stderr)
                    if writer:
                        writer.writerow(["host_time", "elapsed_s"] + value_labels(
                            "cal" if calibrated else "raw", values.shape[1]))
                write_rows(values, host_time, mono_time - first_mono, writer, quiet)
                rate.add(mono_time)
                count += len(values)
    finally:
        if record:
            record.close()
    per_second = " (%.1f per second)" % rate.rate if rate.rate else ""
    where = ""
    if args.csv:
        where = " recorded on standard output" if args.csv == "-" else " recorded in %s" % args.csv
    print("%d sample%s%s%s, %d dropped" % (count, "" if count == 1 else "s", where, per_second,
                                           dropped), file=sys.stderr)
    return 0


def write_rows(values, host_time, elapsed, writer, quiet):
    from sorvanta_comm_record.layout import format_value

    rows, hosts, elapsed = values.tolist(), host_time.tolist(), elapsed.tolist()
    if writer:
        writer.writerows(["%.6f" % host, "%.6f" % since] + [format_value(v) for v in row]
                         for host, since, row in zip(hosts, elapsed, rows))
    if not quiet:
        lines = []
        for host, row in zip(hosts, rows):
            stamp = datetime.datetime.fromtimestamp(host).strftime("%H:%M:%S.%f")[:-3]
            lines.append("%s  %s\n" % (stamp, " ".join("%.6g" % v for v in row)))
        sys.stdout.write("".join(lines))
        sys.stdout.flush()
