"""`sorvanta export`: a recording as CSV or as a NumPy .npz file."""

import sys

from .errors import UserError
from .extras import require_extra

DESCRIPTION = """\
Write a recording made by 'sorvanta record' as CSV (--csv) or as a NumPy .npz
file (--npz): one row per frame with seq, host_time (Unix seconds), elapsed_s
and the values, calibrated when the recording has them, else raw (the columns
of 'sorvanta stream --csv', seq first). A recording that changed its channel
count is written into one file per segment: out.csv, out-2.csv, ..."""


def add_parser(subparsers):
    parser = subparsers.add_parser("export", help="write a recording as CSV or NumPy .npz",
                                   description=DESCRIPTION)
    parser.add_argument("recording", metavar="RECORDING", help="the recording (run.h5)")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--csv", metavar="FILE", help="write CSV to FILE")
    target.add_argument("--npz", metavar="FILE", help="write a NumPy .npz file FILE")
    parser.set_defaults(run=run)


def run(args):
    require_extra("record", "h5py")
    from sorvanta_comm_record import export_csv, export_npz, open_recording

    with open_recording(args.recording) as rec:
        out = args.csv or args.npz
        try:
            written = (export_csv if args.csv else export_npz)(rec, out)
        except OSError as e:
            raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None
        frames = rec.frames
    print("exported %d frame%s to %s" % (frames, "" if frames == 1 else "s", ", ".join(written)),
          file=sys.stderr)
    return 0
