"""`sorvanta export`: a recording as CSV, NumPy .npz, MCAP or a rosbag2 bag."""

import sys

from .errors import UserError
from .extras import require_extra
from .output import check_output

# Option -> the format it writes (as the output check names it).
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
--image, a sensor_msgs/msg/Image on TOPIC/image, stamped with its Unix time."""


def add_parser(subparsers):
    from .ros import add_message_arguments

    parser = subparsers.add_parser("export", help="write a recording as CSV, NumPy .npz, MCAP "
                                                  "or a rosbag2 bag", description=DESCRIPTION)
    parser.add_argument("recording", metavar="RECORDING", help="the recording (run.h5)")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--csv", metavar="FILE", help="write CSV to FILE")
    target.add_argument("--npz", metavar="FILE", help="write a NumPy .npz file FILE")
    target.add_argument("--mcap", metavar="FILE", help="write an MCAP file FILE (ROS 2 messages)")
    target.add_argument("--rosbag", metavar="DIR", help="write a rosbag2 bag into directory DIR")
    # Each further format is one more option of this group, written by a
    # function of its own below (as export_ros for --mcap and --rosbag).
    parser.add_argument("--overwrite", action="store_true", help="replace an existing output")
    ros = parser.add_argument_group("ROS 2 messages (with --mcap or --rosbag)")
    add_message_arguments(ros)
    ros.add_argument("--image", action="store_true",
                     help="also a sensor_msgs/msg/Image per frame on TOPIC/image")
    ros.add_argument("--storage", choices=("mcap", "sqlite3"), default="mcap",
                     help="storage of the rosbag2 bag (default: %(default)s)")
    parser.set_defaults(run=run)


def run(args):
    require_extra("record", "h5py")
    from sorvanta_comm_record import open_recording

    option = next(name for name in FORMATS if getattr(args, name) is not None)
    out = getattr(args, option)
    check_output(out, FORMATS[option], overwrite=args.overwrite, command="export")
    with open_recording(args.recording) as rec:
        frames = rec.frames
        if not frames:
            raise UserError("%s holds no frames: nothing exported" % args.recording)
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
    except FileExistsError as e:
        raise UserError(str(e)) from None
    except ValueError as e:
        raise UserError(str(e)) from None
    except OSError as e:
        raise UserError("cannot write %s: %s" % (e.filename or out, e.strerror or e)) from None
    return out
