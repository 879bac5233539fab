"""`sorvanta export`: a recording as CSV, NumPy .npz, MCAP or a rosbag2 bag, or
recordings as a LeRobot v3.0 robot-learning dataset."""

import sys

from .errors import UserError
from .extras import require_extra
from .output import check_output
from .sensor import positive_int

# Option -> the format it writes (as the output check names it), for the
# options that take one recording.
FORMATS = {"csv": "CSV", "npz": "NumPy .npz", "mcap": "MCAP", "rosbag": "rosbag2"}

DESCRIPTION = """\
Write a recording made by 'sorvanta record' as CSV (--csv) or as a NumPy .npz
file (--npz): one row per frame with seq, host_time (Unix seconds), elapsed_s
and the values, calibrated when the recording has them, else raw (the columns
of 'sorvanta stream --csv', seq first). A recording that changed its channel
count is written into one file per segment: out.csv, out-2.csv, ...

Or as ROS 2 messages, every file of the recording on one topic: an MCAP file
(--mcap; ros2 profile, zstd chunks, indexed) or a rosbag2 directory
(--rosbag; bag version 8, read by ROS 2 from Iron on; --storage mcap or
sqlite3). Each frame is a tactile_msgs/msg/TactileState on --topic and, with
--image, a sensor_msgs/msg/Image on TOPIC/image, stamped with its Unix time.

With --lerobot DIR, one or more recordings become a LeRobot v3.0 dataset, one
episode each, at --fps dataset frames per second; every tactile frame is kept
in the windows of observation.tactile.window."""


def add_parser(subparsers):
    from .ros import add_message_arguments

    parser = subparsers.add_parser("export", help="write a recording as CSV, NumPy .npz, MCAP, "
                                                  "a rosbag2 bag or a dataset",
                                   description=DESCRIPTION)
    parser.add_argument("recording", metavar="RECORDING", nargs="+",
                        help="the recording (run.h5); several with --lerobot, one episode each")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--csv", metavar="FILE", help="write CSV to FILE")
    target.add_argument("--npz", metavar="FILE", help="write a NumPy .npz file FILE")
    target.add_argument("--mcap", metavar="FILE", help="write an MCAP file FILE (ROS 2 messages)")
    target.add_argument("--rosbag", metavar="DIR", help="write a rosbag2 bag into directory DIR")
    target.add_argument("--lerobot", metavar="DIR", help="write a LeRobot v3.0 dataset into DIR")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing output")
    ros = parser.add_argument_group("ROS 2 messages (with --mcap or --rosbag)")
    add_message_arguments(ros)
    ros.add_argument("--image", action="store_true",
                     help="also a sensor_msgs/msg/Image per frame on TOPIC/image")
    ros.add_argument("--storage", choices=("mcap", "sqlite3"), default="mcap",
                     help="storage of the rosbag2 bag (default: %(default)s)")
    lerobot = parser.add_argument_group("dataset options (with --lerobot)")
    lerobot.add_argument("--fps", type=positive_int, metavar="N", help="dataset frames per second")
    lerobot.add_argument("--task", metavar="TEXT",
                         help="every episode's task (default: the recording's file name)")
    lerobot.add_argument("--window", type=positive_int, metavar="N",
                         help="tactile frames per window (default: enough to hold every frame)")
    lerobot.add_argument("--raw", action="store_true",
                         help="raw values even where calibrated ones were recorded")
    lerobot.add_argument("--sensor", metavar="NAME",
                         help="of recordings of several sensors, the one to export")
    parser.set_defaults(run=run)


def run(args):
    if args.lerobot:
        return _run_lerobot(args)
    for option in ("fps", "task", "window", "sensor"):
        if getattr(args, option) is not None:
            raise UserError("--%s goes with --lerobot" % option, status=2)
    if len(args.recording) > 1:
        raise UserError("--csv, --npz, --mcap and --rosbag take one recording (several make a "
                        "dataset: --lerobot DIR)", status=2)
    require_extra("record", "h5py")
    from sorvanta_comm_record import open_recording

    option = next(name for name in FORMATS if getattr(args, name) is not None)
    out = getattr(args, option)
    check_output(out, FORMATS[option], overwrite=args.overwrite, command="export")
    with open_recording(args.recording[0]) as rec:
        frames = rec.frames
        if not frames:
            raise UserError("%s holds no frames: nothing exported" % args.recording[0])
        if option in ("mcap", "rosbag"):
            written = [export_ros(rec, args, out)]
        else:
            from sorvanta_comm_record import export_csv, export_npz

            try:
                written = (export_csv if args.csv else export_npz)(rec, out)
            except OSError as e:
                raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) \
                    from None
    print("exported %d frame%s to %s" % (frames, "" if frames == 1 else "s", ", ".join(written)),
          file=sys.stderr)
    return 0


def export_ros(rec, args, out):
    """An MCAP file or a rosbag2 bag of `rec` at `out`; returns `out`."""
    require_extra("ros", "rosbags", "mcap", "zstandard")
    from sorvanta_comm_record import ros

    options = dict(topic=args.topic, frame_id=args.frame_id, name=args.name, image=args.image,
                   grid=args.grid, overwrite=args.overwrite)
    try:
        if args.mcap is not None:
            ros.export_mcap(rec, out, **options)
        else:
            ros.export_rosbag(rec, out, storage=args.storage, **options)
    except (FileExistsError, ValueError) as e:
        raise UserError(str(e)) from None
    except OSError as e:
        raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None
    return out


def _run_lerobot(args):
    if args.fps is None:
        raise UserError("--lerobot needs the dataset's frame rate: --fps N", status=2)
    require_extra("record", "h5py", purpose="exporting a dataset")
    require_extra("datasets", "pyarrow", purpose="exporting a dataset")
    from sorvanta_comm_record.datasets import DatasetError, export_lerobot

    try:
        summary = export_lerobot(args.recording, args.lerobot, fps=args.fps, task=args.task,
                                 window=args.window, raw=args.raw, overwrite=args.overwrite,
                                 sensor=args.sensor)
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
