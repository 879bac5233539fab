"""`sorvanta export`: a recording as CSV, as a NumPy .npz file, or recordings as
a LeRobot v3.0 robot-learning dataset."""

import sys

from .errors import UserError
from .extras import require_extra
from .sensor import positive_int

DESCRIPTION = """\
Write a recording made by 'sorvanta record' as CSV (--csv) or as a NumPy .npz
file (--npz): one row per frame with seq, host_time (Unix seconds), elapsed_s
and the values, calibrated when the recording has them, else raw (the columns
of 'sorvanta stream --csv', seq first). A recording that changed its channel
count is written into one file per segment: out.csv, out-2.csv, ...

With --lerobot DIR, one or more recordings become a LeRobot v3.0 dataset, one
episode each, at --fps dataset frames per second; every tactile frame is kept
in the windows of observation.tactile.window."""


def add_parser(subparsers):
    parser = subparsers.add_parser("export", help="write a recording as CSV, NumPy .npz or a dataset",
                                   description=DESCRIPTION)
    parser.add_argument("recording", metavar="RECORDING", nargs="+",
                        help="the recording (run.h5); several with --lerobot, one episode each")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--csv", metavar="FILE", help="write CSV to FILE")
    target.add_argument("--npz", metavar="FILE", help="write a NumPy .npz file FILE")
    target.add_argument("--lerobot", metavar="DIR", help="write a LeRobot v3.0 dataset into DIR")
    lerobot = parser.add_argument_group("dataset options (with --lerobot)")
    lerobot.add_argument("--fps", type=positive_int, metavar="N", help="dataset frames per second")
    lerobot.add_argument("--task", metavar="TEXT",
                         help="every episode's task (default: the recording's file name)")
    lerobot.add_argument("--window", type=positive_int, metavar="N",
                         help="tactile frames per window (default: enough to hold every frame)")
    lerobot.add_argument("--raw", action="store_true",
                         help="raw values even where calibrated ones were recorded")
    lerobot.add_argument("--overwrite", action="store_true", help="replace an existing dataset")
    parser.set_defaults(run=run)


def run(args):
    if args.lerobot:
        return _run_lerobot(args)
    for option in ("fps", "task", "window"):
        if getattr(args, option) is not None:
            raise UserError("--%s goes with --lerobot" % option, status=2)
    if len(args.recording) > 1:
        raise UserError("--csv and --npz take one recording (several make a dataset: --lerobot DIR)",
                        status=2)
    require_extra("record", "h5py")
    from sorvanta_comm_record import export_csv, export_npz, open_recording

    with open_recording(args.recording[0]) as rec:
        out = args.csv or args.npz
        try:
            written = (export_csv if args.csv else export_npz)(rec, out)
        except OSError as e:
            raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None
        frames = rec.frames
    print("exported %d frame%s to %s" % (frames, "" if frames == 1 else "s", ", ".join(written)),
          file=sys.stderr)
    return 0


def _run_lerobot(args):
    if args.fps is None:
        raise UserError("--lerobot needs the dataset's frame rate: --fps N", status=2)
    require_extra("record", "h5py", purpose="exporting a dataset")
    require_extra("datasets", "pyarrow", purpose="exporting a dataset")
    from sorvanta_comm_record.datasets import DatasetError, export_lerobot

    try:
        summary = export_lerobot(args.recording, args.lerobot, fps=args.fps, task=args.task,
                                 window=args.window, raw=args.raw, overwrite=args.overwrite)
    except DatasetError as e:
        raise UserError(str(e)) from None
    except OSError as e:
        raise UserError("cannot write %s: %s" % (e.filename or args.lerobot, e.strerror or e)) from None
    if summary["uncovered"]:
        print("%d tactile frame%s in no window (--window %d; %d holds every frame)"
              % (summary["uncovered"], " is" if summary["uncovered"] == 1 else "s are",
                 summary["window"], summary["full_window"]), file=sys.stderr)
    print("exported %d tactile frames of %d recording%s as %d dataset frames at %d fps "
          "(window %d) to %s" % (summary["tactile_frames"], summary["episodes"],
                                 "" if summary["episodes"] == 1 else "s", summary["frames"],
                                 args.fps, summary["window"], summary["path"]), file=sys.stderr)
    return 0
