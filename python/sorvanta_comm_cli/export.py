"""`sorvanta export`: a recording as CSV, NumPy .npz, MCAP or a rosbag2 bag, or
recordings as a LeRobot v3.0 robot-learning dataset."""

import sys

from .errors import UserError
from .extras import require_extra
from .output import check_output
from .options import add_value_arguments, positive_float, positive_int, want_calibrated

# Option -> the format it writes (as the output check names it), for the
# options that take one recording.
FORMATS = {"csv": "CSV", "npz": "NumPy .npz", "mcap": "MCAP", "rosbag": "rosbag2"}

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
file is refused unless --overwrite; an interrupted export leaves no file.

Or as ROS 2 messages, every file of the recording on one topic: an MCAP file
(--mcap; ros2 profile, zstd chunks, indexed) or a rosbag2 directory
(--rosbag; bag version 8, read by ROS 2 from Iron on; --storage mcap or
sqlite3). Each frame is a tactile_msgs/msg/TactileState on --topic and, with
--image, a sensor_msgs/msg/Image on TOPIC/image, stamped with its Unix time.
A recording of several sensors gives one TactileState per step of a common
time grid (--rate HZ, default the fastest sensor's), holding one
ChannelFloat32 per sensor, named by it, with the sensor's latest frame by
sample time, stamped with the step's time; with --image each sensor's frame
goes on TOPIC/NAME/image (1 x N).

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
    lerobot.add_argument("--sensor", metavar="NAME",
                         help="of recordings of several sensors, the one to export")
    add_value_arguments(parser, calibrated=False)
    several = parser.add_argument_group("recordings of several sensors")
    several.add_argument("--align", action="store_true",
                         help="with --csv or --npz: one table of every sensor on a common time "
                              "grid")
    several.add_argument("--rate", type=positive_float, metavar="HZ",
                         help="steps a second of the grid of --align, --mcap or --rosbag "
                              "(default: the fastest sensor's rate)")
    parser.set_defaults(run=run)


def run(args):
    ros_messages = args.mcap is not None or args.rosbag is not None
    if args.align and not (args.csv or args.npz):
        raise UserError("--align goes with --csv or --npz (ROS 2 messages of several sensors "
                        "are on a time grid anyway: --rate HZ)", status=2)
    if args.rate is not None and not (args.align or ros_messages):
        raise UserError("--rate is for --align, --mcap or --rosbag", status=2)
    # Calibrated values wherever the recording holds them, unless --raw.
    args.raw = not want_calibrated(args, True)
    if args.raw and ros_messages:
        raise UserError("--raw goes with --csv, --npz or --lerobot", status=2)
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
    if option in ("mcap", "rosbag"):
        check_output(out, FORMATS[option], overwrite=args.overwrite, command="export")
    with open_recording(args.recording[0]) as rec:
        frames = rec.frames
        if not frames:
            raise UserError("%s holds no frames: nothing exported" % args.recording[0])
        if option in ("mcap", "rosbag"):
            messages = export_ros(rec, args, out)
            written = [out]
        else:
            written = export_table(rec, args, option, out)
        several = len(rec.sensors) > 1
        detail = " of %d sensors as %d messages" % (len(rec.sensors), messages) \
            if several and option in ("mcap", "rosbag") else ""
    print("exported %d frame%s%s to %s" % (frames, "" if frames == 1 else "s", detail,
                                           ", ".join(written)), file=sys.stderr)
    return 0


def export_table(rec, args, option, out):
    """CSV or NumPy files: one per sensor and segment (or one aligned table),
    and the events; every name is checked before any file is written."""
    from sorvanta_comm_record import export_csv, export_npz
    from sorvanta_comm_record.export import targets

    for path, _, number in targets(rec, out, args.align):
        check_output(path, "CSV" if number == 0 else FORMATS[option],
                     overwrite=args.overwrite, command="export")
    try:
        return (export_csv if option == "csv" else export_npz)(
            rec, out, raw=args.raw, align=args.align, rate=args.rate, overwrite=args.overwrite)
    except FileExistsError as e:
        raise UserError("%s: choose another name, or use --overwrite"
                        % str(e).split(" (")[0]) from None
    except OSError as e:
        raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None


def export_ros(rec, args, out):
    """An MCAP file or a rosbag2 bag of `rec` at `out`; returns the messages written."""
    require_extra("ros", "rosbags", "mcap", "zstandard")
    from sorvanta_comm_record import ros

    options = dict(topic=args.topic, frame_id=args.frame_id, name=args.name, image=args.image,
                   grid=args.grid, rate=args.rate, overwrite=args.overwrite)
    try:
        if args.mcap is not None:
            return ros.export_mcap(rec, out, **options)
        return ros.export_rosbag(rec, out, storage=args.storage, **options)
    except (FileExistsError, ValueError) as e:
        raise UserError(str(e)) from None
    except OSError as e:
        raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None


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
