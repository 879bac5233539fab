"""`sorvanta ros`: every frame of a sensor as ROS 2 topics over DDS."""

import argparse
import sys

from . import sensors as several
from .capturing import CaptureConnection, CaptureLoop
from .errors import UserError
from .extras import require_extra
from .samples import disconnected
from .options import (add_duration_argument, add_value_arguments, positive_float,
                      want_calibrated, whole)
from .output import say
from .sensor import StopRequest, add_sensor_arguments, chosen_values

DESCRIPTION = """\
Publish every frame of a sensor as ROS 2 topics, without a ROS installation
(through Cyclone DDS): TOPIC carries a tactile_msgs/msg/TactileState per
frame (one sensor_msgs/ChannelFloat32 named --name holding the values as
float32), TOPIC/image a sensor_msgs/msg/Image (1 x N, or --grid RxC; mono16
for raw values of protocols 1, 2, 4, else 32FC1). header.stamp is the
frame's Unix time, header.frame_id --frame-id. Values are calibrated when
--params is a parameter file, unless --raw. QoS: reliable, volatile, keep
last 100, or best effort, keep last 5 with --best-effort. The domain is
--domain, else ROS_DOMAIN_ID, else 0. Runs until Ctrl-C.

Several sensors (--sensor NAME=PORT ..., --hand, --simulate --sim-sensors N),
as a hand's tactile driver publishes them: one TactileState per step of a
common time grid (--rate HZ, default the fastest sensor's, measured over the
first second), holding one ChannelFloat32 per sensor, named by it, with its
latest frame by sample time, stamped with the step's time (the captures
share one clock); each sensor's image goes on TOPIC/NAME/image (1 x N).
Nothing is published until every sensor has sent a frame."""


def grid_argument(text):
    from sorvanta_comm_record._ros_cdr import parse_grid

    try:
        return parse_grid(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_message_arguments(parser):
    """The options that shape the messages, shared with `export --mcap/--rosbag`."""
    parser.add_argument("--topic", default="/tactile",
                        help="the ROS 2 topic (default: %(default)s; the image goes on "
                             "TOPIC/image)")
    parser.add_argument("--frame-id", default="tactile_skin", metavar="ID",
                        help="header.frame_id of every message (default: %(default)s)")
    parser.add_argument("--name",
                        help="name of the skin's ChannelFloat32 (default: skin; several "
                             "sensors' are named by the sensors)")
    parser.add_argument("--grid", type=grid_argument, metavar="RxC",
                        help="image of R rows x C columns (R x C must be the frame's "
                             "value count; default: 1 x N; one sensor only)")


def add_parser(subparsers):
    parser = subparsers.add_parser("ros", help="publish every frame as ROS 2 topics",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser)
    add_message_arguments(parser)
    add_value_arguments(parser)
    parser.add_argument("--domain", type=whole(0, 232), metavar="N",
                        help="ROS 2 domain id (default: ROS_DOMAIN_ID, else 0)")
    parser.add_argument("--best-effort", action="store_true",
                        help="best-effort QoS (ROS 2's sensor-data profile) instead of reliable")
    parser.add_argument("--no-image", action="store_true", help="no TOPIC/image topic")
    add_duration_argument(parser)
    several.add_arguments(parser)
    parser.add_argument("--rate", type=positive_float, metavar="HZ",
                        help="with several sensors: steps a second of the grid (default: the "
                             "fastest sensor's rate)")
    parser.set_defaults(run=run)


def run(args):
    require_extra("ros", "cyclonedds")
    from sorvanta_comm_record.ros import RosPublisher

    entries = several.sensor_entries(args)
    if entries is not None:
        return run_several(args, entries, RosPublisher)
    if args.rate is not None:
        raise UserError("--rate is for several sensors (--sensor, --hand, --sim-sensors): of "
                        "one, every frame is a message", status=2)
    params, calibrated = chosen_values(args)
    with StopRequest() as stop, CaptureConnection(args, params) as source:
        cap = source.capture
        try:
            publisher = RosPublisher(cap, args.topic, frame_id=args.frame_id,
                                     name=args.name or "skin",
                                     raw=not calibrated, domain=args.domain,
                                     best_effort=args.best_effort, image=not args.no_image,
                                     grid=args.grid, on_change=say)
        except ValueError as e:
            raise UserError(str(e)) from None
        with publisher:
            print("publishing %s frames from %s on %s%s (ROS 2 domain %d, %s; Ctrl-C to stop)"
                  % ("calibrated" if publisher.calibrated else "raw", source.port,
                     publisher.topic, "" if args.no_image else " and " + publisher.image_topic,
                     publisher.domain, "best effort" if args.best_effort else "reliable"),
                  file=sys.stderr, flush=True)
            loop = CaptureLoop(cap, stop, args.duration)
            for batch in loop:
                try:
                    publisher.push(batch)
                except ValueError as e:
                    raise UserError(str(e)) from None
        print("published %d frame%s in %.1f s" % (publisher.frames,
                                                  "" if publisher.frames == 1 else "s",
                                                  loop.elapsed()), file=sys.stderr)
    if loop.unplugged is not None:
        raise disconnected(source.port, loop.unplugged)
    return 0


def run_several(args, entries, publisher_class):
    """One TactileState per step of the sensors' common grid, until Ctrl-C,
    --duration or an unplug."""
    if args.name is not None:
        raise UserError("--name is for one sensor: several are named by their own names",
                        status=2)
    if args.grid is not None:
        raise UserError("--grid is for one sensor: several sensors' images are 1 x N",
                        status=2)
    raw = {entry.name: not want_calibrated(args, entry.params.has_calibration) for entry in entries}
    with StopRequest() as stop, several.open_captures(args, entries) as hand:
        try:
            publisher = publisher_class(hand.captures, args.topic, frame_id=args.frame_id,
                                        raw=raw, domain=args.domain,
                                        best_effort=args.best_effort, image=not args.no_image,
                                        rate=args.rate, on_change=say)
        except ValueError as e:
            raise UserError(str(e)) from None
        loop = several.SeveralLoop(hand.captures, stop, args.duration)
        with publisher:
            print("publishing %d sensors (%s) on %s%s (ROS 2 domain %d, %s; Ctrl-C to stop)"
                  % (len(hand.sensors), ", ".join(hand.sensors), publisher.topic,
                     "" if args.no_image else " and " + ", ".join(publisher.image_topics),
                     publisher.domain, "best effort" if args.best_effort else "reliable"),
                  file=sys.stderr, flush=True)
            for name, batch in loop:
                try:
                    publisher.push(name, batch)
                except ValueError as e:
                    raise UserError(str(e)) from None
        print("published %d message%s of %d sensors in %.1f s"
              % (publisher.frames, "" if publisher.frames == 1 else "s", len(hand.sensors),
                 loop.elapsed()), file=sys.stderr)
        unplugged = loop.unplug_error(hand)
        if unplugged is not None:
            raise unplugged
    return 0
