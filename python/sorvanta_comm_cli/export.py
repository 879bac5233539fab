"""`sorvanta export`: a recording as CSV or as a NumPy .npz file."""

import os
import sys

from .errors import UserError
from .extras import require_extra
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

# Suffixes of the formats the commands write: a name with another format's
# suffix is most likely a slip.
SUFFIXES = {".csv": "CSV", ".npz": "NumPy .npz", ".h5": "HDF5", ".hdf5": "HDF5",
            ".mcap": "MCAP"}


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


def warn_suffix(path, wanted):
    """A warning line when `path` ends in the suffix of a format other than `wanted`."""
    suffix = os.path.splitext(str(path))[1].lower()
    if suffix in SUFFIXES and SUFFIXES[suffix] != SUFFIXES[wanted]:
        print("sorvanta export: warning: %s is written as %s, not %s" % (
            path, SUFFIXES[wanted], SUFFIXES[suffix]), file=sys.stderr)


def run(args):
    require_extra("record", "h5py")
    from sorvanta_comm_record import export_csv, export_npz, open_recording

    if args.rate is not None and not args.align:
        raise UserError("--rate is for --align", status=2)
    out = args.csv or args.npz
    warn_suffix(out, ".csv" if args.csv else ".npz")
    with open_recording(args.recording) as rec:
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
