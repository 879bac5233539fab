"""`sorvanta export`: a recording as CSV or as a NumPy .npz file."""

import sys

from .errors import UserError
from .extras import require_extra
from .output import check_output
from .sensor import positive_float

DESCRIPTION = """\
Write a recording made by 'sorvanta record' as CSV (--csv) or as a NumPy .npz
file (--npz): one row per frame with seq, host_time (Unix seconds),
sample_time (the frame's sample time, Unix seconds), elapsed_s and the
values, calibrated when the recording has them (--raw: the raw ones), else
raw (the columns of 'sorvanta stream --csv', seq first). A recording that
changed its channel count is written into one file per segment: out.csv,
out-2.csv, ... A recording of several sensors gives one file per sensor
(out-thumb.csv, out-index.csv, then out-thumb-2.csv ...), elapsed_s counted
from the recording's first frame in all; --align writes one table on a
common time grid instead (--rate HZ, default the fastest sensor's), each row
holding each sensor's latest frame. Events go to out-events.csv. An existing
file is refused unless --overwrite; an interrupted export leaves no file."""


def add_parser(subparsers):
    parser = subparsers.add_parser("export", help="write a recording as CSV or NumPy .npz",
                                   description=DESCRIPTION)
    parser.add_argument("recording", metavar="RECORDING", help="the recording (run.h5)")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--csv", metavar="FILE", help="write CSV to FILE")
    target.add_argument("--npz", metavar="FILE", help="write a NumPy .npz file FILE")
    parser.add_argument("--raw", action="store_true",
                        help="raw values, also where calibrated ones were recorded")
    parser.add_argument("--align", action="store_true",
                        help="one table of every sensor on a common time grid")
    parser.add_argument("--rate", type=positive_float, metavar="HZ",
                        help="rows a second of --align (default: the fastest sensor's rate)")
    parser.add_argument("--overwrite", action="store_true", help="replace existing files")
    parser.set_defaults(run=run)


def run(args):
    require_extra("record", "h5py")
    from sorvanta_comm_record import export_csv, export_npz, open_recording
    from sorvanta_comm_record.export import targets

    if args.rate is not None and not args.align:
        raise UserError("--rate is for --align", status=2)
    out = args.csv or args.npz
    fmt = "CSV" if args.csv else "NumPy .npz"
    with open_recording(args.recording) as rec:
        # Every file is checked before any is written.
        for path, _, number in targets(rec, out, args.align):
            check_output(path, "CSV" if number == 0 else fmt, overwrite=args.overwrite,
                         command="export")
        try:
            written = (export_csv if args.csv else export_npz)(
                rec, out, raw=args.raw, align=args.align, rate=args.rate,
                overwrite=args.overwrite)
        except FileExistsError as e:
            raise UserError("%s: choose another name, or use --overwrite"
                            % str(e).split(" (")[0]) from None
        except OSError as e:
            raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None
        frames = rec.frames
    print("exported %d frame%s to %s" % (frames, "" if frames == 1 else "s", ", ".join(written)),
          file=sys.stderr)
    return 0
