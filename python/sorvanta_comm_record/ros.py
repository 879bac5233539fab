"""The skin's frames in ROS 2: live topics over DDS, rosbag2 directories and
MCAP files, without a ROS installation.

Every frame is one `tactile_msgs/msg/TactileState` message (a std_msgs/Header,
then one `sensor_msgs/ChannelFloat32` per skin holding its values as float32)
and, when asked, one `sensor_msgs/msg/Image` on TOPIC/image (1 x N, or rows x
columns with `grid`; mono16 for raw values of the binary protocols, else
32FC1). `header.stamp` is the frame's time on the Unix clock, `header.frame_id`
the `frame_id` given.

    from sorvanta_comm_record import ros
    ros.export_mcap("run.h5", "run.mcap", image=True)
    ros.export_rosbag("run.h5", "run_bag")          # rosbag2, version 8, MCAP storage
    with ros.RosPublisher(cap, "/tactile") as pub:  # DDS, as a ROS 2 node sees it
        for batch in cap:
            pub.push(batch)

Files need the `[ros]` extra (rosbags, mcap); live topics its cyclonedds too.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from typing import Any

import numpy as np

from . import _ros_cdr as cdr
from ._extras import require
from .recorder import _is_metadata, _versions, describe_source
from .export import aligned_segments, latest_frames
from .rate import RATE_SPAN, SteadyRate
from .recording import Recording

DEFAULT_TOPIC = cdr.DEFAULT_TOPIC
DEFAULT_FRAME_ID = cdr.DEFAULT_FRAME_ID
DEFAULT_NAME = cdr.DEFAULT_NAME
STORAGES = ("mcap", "sqlite3")
BAG_VERSION = 8          # read by ROS 2 releases from Iron on
MAX_DOMAIN = 232         # the highest domain id whose ports fit DDS's port mapping
BLOCK_FRAMES = 4096      # frames read from a recording at once
MCAP_CHUNK = 4 * 1024 * 1024
STALL = 0.25             # seconds a live grid step waits for a skin's next frame
FIRST_WAIT = 2.0         # seconds until a skin that sends no frame is said to hold the rest up


# -- what becomes messages ------------------------------------------------------------

class Messages:
    """Payloads of frames: a TactileState always, with one ChannelFloat32 per
    skin (`names`), and Images when `image` is set: on TOPIC/image for one
    skin, on TOPIC/NAME/image for each of several (`encodings`: each skin's).

    A change of width gives TactileState payloads of the new width. An image
    follows its skin's width as 1 x N (a skin without values has none); with
    a grid (one skin only) it stops at the first frame whose width differs
    from the grid's, and `on_change` is told once.
    """

    def __init__(self, topic: str, frame_id: str, names: list[str], *, image: bool,
                 grid: tuple[int, int] | None, encodings: list[str],
                 on_change: Callable[[str], object] | None = None, pad_to: int = 1) -> None:
        self.topic = cdr.check_topic(topic)
        if not isinstance(frame_id, str):
            raise ValueError("the frame id must be text")
        for name in names:
            if not isinstance(name, str) or not name:
                raise ValueError("a skin needs a name")
        if len(names) > 1 and grid is not None:
            raise ValueError("a grid shapes the image of one skin: the images of several skins "
                             "are 1 x N each")
        if len(names) == 1:
            self.image_topics = [cdr.image_topic(self.topic)]
        else:
            self.image_topics = [cdr.image_topic(self.topic.rstrip("/") + "/" + name)
                                 for name in names]
            if image:
                for name, text in zip(names, self.image_topics):
                    if not cdr.TOPIC_NAME.fullmatch(text) or "__" in text:
                        raise ValueError("skin %r names no ROS 2 topic for its image (%s): "
                                         "give it a name of letters, digits and _, starting "
                                         "with a letter" % (name, text))
        self.image_topic = self.image_topics[0]
        self.frame_id, self.names, self.grid = frame_id, names, grid
        self.image, self.encodings, self.on_change, self.pad_to = (image, encodings, on_change,
                                                                    pad_to)
        self._tactile: cdr.TactileEncoder | None = None
        self._images: list[cdr.ImageEncoder | None] = [None] * len(names)
        self.image_stopped = False

    def check_width(self, width: int) -> None:
        """Refuses a grid that does not hold `width` values (at the start)."""
        if self.image and width:
            cdr.image_shape(width, self.grid)

    def encode(self, unix_times: Any, values: list[np.ndarray]
               ) -> tuple[list[int], list[bytes], list[list[bytes] | None] | None]:
        """(stamps in ns, TactileState payloads, per image topic its Image
        payloads or None; None without images) of frames; `values` holds one
        (frames, width) array per skin."""
        stamps = cdr.stamps(unix_times)
        widths = tuple(v.shape[1] for v in values)
        if self._tactile is None or self._tactile.widths != widths:
            first = self._tactile is None
            self._tactile = cdr.TactileEncoder(self.frame_id, self.names, widths, self.pad_to)
            if self.image:
                self._new_images(widths, first)
        tactile = self._tactile.payloads(stamps, values)
        images = None
        if self.image:
            images = [None if encoder is None else encoder.payloads(stamps, part)
                      for encoder, part in zip(self._images, values)]
        return [cdr.stamp_ns(stamp) for stamp in stamps], tactile, images

    def _new_images(self, widths: tuple[int, ...], first: bool) -> None:
        for i, width in enumerate(widths):
            self._images[i] = None
            if self.image_stopped or not width:
                continue
            if self.grid is not None and self.grid[0] * self.grid[1] != width:
                if first:
                    cdr.image_shape(width, self.grid)   # refused: raises
                self.image_stopped = True
                if self.on_change:
                    self.on_change("frames now have %d values, not the %dx%d of the grid: %s "
                                   "stops" % (width, self.grid[0], self.grid[1],
                                              self.image_topic))
                continue
            rows, columns = cdr.image_shape(width, self.grid)
            self._images[i] = cdr.ImageEncoder(self.frame_id, rows, columns, self.encodings[i],
                                               self.pad_to)


def unix_times(batch: Any, offset: float | None) -> np.ndarray:
    """A batch's frame times on the Unix clock: its sample times (the estimates
    of when each frame reached the host) plus the Unix-minus-monotonic
    `offset`, where it has them, else the Unix times of their decoding."""
    sample = getattr(batch, "sample_time", None)
    if sample is None or offset is None:
        return np.asarray(batch.host_time, dtype=np.float64)
    return np.asarray(sample, dtype=np.float64) + offset


def clock_offset(source: Any, batch: Any = None) -> float | None:
    """The Unix-minus-monotonic offset of a capture (its `clock_offset`) or of a
    recording (its metadata's), or else that of `batch`'s first frame."""
    offset = getattr(source, "clock_offset", None)
    if offset is None and isinstance(getattr(source, "metadata", None), dict):
        offset = source.metadata.get("clock_offset")
    if offset is not None:
        return float(offset)
    if batch is not None and len(batch.host_time):
        return float(batch.host_time[0]) - float(batch.mono_time[0])
    return None


# -- recordings ------------------------------------------------------------------------

class _Block:
    def __init__(self, host_time, mono_time, sample_time):
        self.host_time, self.mono_time, self.sample_time = host_time, mono_time, sample_time


def _recording_blocks(rec: Recording, rate: float | None
                      ) -> Iterator[tuple[np.ndarray, list[np.ndarray]]]:
    """(Unix times, [values of each skin]) for every block of every file, in
    order: each frame of a recording of one sensor; for several, each step of
    a time grid (`rate` steps a second, default the fastest sensor's) with
    each sensor's latest frame by sample time, the step's time its stamp."""
    if len(rec.sensors) > 1:
        for table in aligned_segments(rec, rate=rate):
            for grid, parts in table.blocks():
                yield grid + table.offset, [values for _, values in parts]
        return
    offset = None
    for segment in next(iter(rec.sensors.values())).segments:
        n = len(segment)
        for first in range(0, n, BLOCK_FRAMES):
            last = min(n, first + BLOCK_FRAMES)
            block = _Block(segment.host_time[first:last], segment.mono_time[first:last],
                           segment.sample_time[first:last] if segment.has_sample_time else None)
            if offset is None:
                offset = clock_offset(rec, block)
            yield unix_times(block, offset), [segment.values[first:last]]


def _messages_for(rec: Recording, topic: str, frame_id: str, name: str | None, image: bool,
                  grid: tuple[int, int] | None, rate: float | None) -> Messages:
    sensors = [run.segments[0] for run in rec.sensors.values()]
    several = len(rec.sensors) > 1
    if rate is not None and not several:
        raise ValueError("a rate is for recordings of several sensors (every frame of one "
                         "sensor is a message)")
    if rate is not None and not rate > 0:
        raise ValueError("rate must be greater than 0")
    if several:
        if name is not None:
            raise ValueError("a recording of several sensors names each ChannelFloat32 by its "
                             "sensor (%s): no name to give" % ", ".join(rec.sensors))
        names = list(rec.sensors)
    else:
        names = [next(iter(rec.sensors)) if name is None else name]
    encodings = [cdr.image_encoding(int(s.metadata.get("protocol", 1)), s.calibrated is not None)
                 for s in sensors]
    messages = Messages(topic, frame_id, names, image=image, grid=grid, encodings=encodings,
                        on_change=lambda text: print(text, file=sys.stderr))
    messages.check_width(sensors[0].values.shape[1])
    return messages


def _open(recording: Recording | str | os.PathLike[str]) -> tuple[Recording, bool]:
    if isinstance(recording, Recording):
        return recording, False
    return Recording(recording), True


def _grid(grid: tuple[int, int] | str | None) -> tuple[int, int] | None:
    if grid is None or isinstance(grid, tuple):
        return grid
    return cdr.parse_grid(grid)


def _typestore() -> Any:
    typesys = require("rosbags.typesys", "ros", "writing ROS 2 messages")
    store = typesys.get_typestore(typesys.Stores.ROS2_JAZZY)
    store.register(typesys.get_types_from_msg(cdr.TACTILE_MSG, cdr.TACTILE_TYPE))
    return store


def offered_qos(best_effort: bool = False) -> Any:
    """The QoS a live topic offers, as rosbags describes it for a bag's metadata:
    reliable, volatile, keep last 100 (or best effort, keep last 5)."""
    interfaces = require("rosbags.interfaces", "ros", "writing ROS 2 bags")
    zero = interfaces.QosTime(0, 0)   # unset deadline, lifespan, lease: no limit
    return interfaces.Qos(
        history=interfaces.QosHistory.KEEP_LAST, depth=5 if best_effort else 100,
        reliability=(interfaces.QosReliability.BEST_EFFORT if best_effort
                     else interfaces.QosReliability.RELIABLE),
        durability=interfaces.QosDurability.VOLATILE, deadline=zero, lifespan=zero,
        liveliness=interfaces.QosLiveliness.AUTOMATIC, liveliness_lease_duration=zero,
        avoid_ros_namespace_conventions=False)


def _topics(messages: Messages) -> list[tuple[str, str]]:
    """(topic, message type) of every topic written."""
    images = messages.image_topics if messages.image else []
    return [(messages.topic, cdr.TACTILE_TYPE)] + [(t, cdr.IMAGE_TYPE) for t in images]


def _write_all(rec: Recording, messages: Messages, rate: float | None,
               write: Callable[[str, list[int], list[bytes]], None]) -> int:
    frames = 0
    for times, values in _recording_blocks(rec, rate):
        ns, tactile, images = messages.encode(times, values)
        write(messages.topic, ns, tactile)
        for topic_name, payloads in zip(messages.image_topics, images or ()):
            if payloads is not None:
                write(topic_name, ns, payloads)
        frames += len(ns)
    return frames


def _replace(partial: str, out: str, overwrite: bool) -> None:
    """Puts the finished `partial` in place of `out`."""
    if os.path.lexists(out):
        if not overwrite:
            raise FileExistsError("%s exists (choose another name, or overwrite it)" % out)
        if os.path.isdir(out) and not os.path.islink(out):
            _check_bag_dir(out)
            shutil.rmtree(out)
    os.replace(partial, out)


def _check_bag_dir(path: str) -> None:
    """Refuses to replace a directory that is neither empty nor a rosbag2 bag."""
    entries = os.listdir(path)
    if entries and "metadata.yaml" not in entries:
        raise FileExistsError("%s is a directory that holds no rosbag2 bag: not replaced" % path)


def _check_target(out: str, overwrite: bool) -> None:
    if os.path.lexists(out) and not overwrite:
        raise FileExistsError("%s exists (choose another name, or overwrite it)" % out)
    if os.path.isdir(out) and not os.path.islink(out):
        _check_bag_dir(out)


def export_mcap(recording: Recording | str | os.PathLike[str], out: str | os.PathLike[str], *,
                topic: str = DEFAULT_TOPIC, frame_id: str = DEFAULT_FRAME_ID,
                name: str | None = None, image: bool = False,
                grid: tuple[int, int] | str | None = None, rate: float | None = None,
                overwrite: bool = False) -> int:
    """Writes `recording` (a Recording or a path) to the MCAP file `out`; returns
    the TactileState messages written.

    The file is in MCAP's ros2 profile: schemas in ros2msg encoding with the
    full definition, messages in cdr, log and publish time the stamp in ns,
    chunks compressed with zstd and an indexed summary. Every file of the
    recording goes into it, in order, on one topic. Of one sensor, every
    frame is a message, its ChannelFloat32 named `name` (default "skin");
    of several, every step of a time grid (`rate` steps a second, default
    the fastest sensor's) is one, holding one ChannelFloat32 per sensor,
    named by it, with its latest frame by sample time, and the images go
    on TOPIC/NAME/image. An existing `out` is refused unless `overwrite`; a
    failed export leaves nothing behind.
    """
    mcap_writer = require("mcap.writer", "ros", "writing MCAP files")
    require("zstandard", "ros", "writing MCAP files")
    metadata = require("rosbags.rosbag2.metadata", "ros", "writing MCAP files")
    out = os.fspath(out)
    rec, own = _open(recording)
    try:
        messages = _messages_for(rec, topic, frame_id, name, image, _grid(grid), rate)
        _check_target(out, overwrite)
        store = _typestore()
        qos = metadata.dump_qos_v8([offered_qos()])
        partial = _partial_path(out)
        try:
            with open(partial, "wb") as f:
                writer = mcap_writer.Writer(f, chunk_size=MCAP_CHUNK,
                                            compression=mcap_writer.CompressionType.ZSTD)
                writer.start(profile="ros2", library="sorvanta_comm_py %s" % _versions()[0])
                channels = {}
                for topic_name, kind in _topics(messages):
                    definition, _ = store.generate_msgdef(kind, ros_version=2)
                    schema = writer.register_schema(name=kind, encoding="ros2msg",
                                                    data=definition.encode())
                    channels[topic_name] = writer.register_channel(
                        topic=topic_name, message_encoding="cdr", schema_id=schema,
                        metadata={"offered_qos_profiles": qos})
                counts = dict.fromkeys(channels, 0)

                def write(topic_name, ns, payloads):
                    channel = channels[topic_name]
                    add = writer.add_message
                    number = counts[topic_name]
                    for i, (stamp, payload) in enumerate(zip(ns, payloads), start=number):
                        add(channel, stamp, payload, stamp, i)
                    counts[topic_name] = number + len(ns)

                frames = _write_all(rec, messages, rate, write)
                writer.finish()
            _replace(partial, out, overwrite)
        except BaseException:
            _remove(partial)
            raise
        return frames
    finally:
        if own:
            rec.close()


def export_rosbag(recording: Recording | str | os.PathLike[str], out_dir: str | os.PathLike[str],
                  *, storage: str = "mcap", topic: str = DEFAULT_TOPIC,
                  frame_id: str = DEFAULT_FRAME_ID, name: str | None = None,
                  image: bool = False, grid: tuple[int, int] | str | None = None,
                  rate: float | None = None, overwrite: bool = False) -> int:
    """Writes `recording` (a Recording or a path) as the rosbag2 directory
    `out_dir` (metadata.yaml and one storage file); returns the TactileState
    messages written. The messages are those of `export_mcap`.

    Bag format version 8 (read by ROS 2 releases from Iron on); `storage` is
    "mcap" (ROS 2's default; zstd-compressed chunks) or "sqlite3". The
    metadata holds the QoS a live topic offers (reliable, volatile, keep last
    100). An existing `out_dir` (a bag, or empty) is refused unless `overwrite`.
    """
    if storage not in STORAGES:
        raise ValueError("storage must be mcap or sqlite3, not %r" % (storage,))
    rosbag2 = require("rosbags.rosbag2", "ros", "writing ROS 2 bags")
    out_dir = os.fspath(out_dir).rstrip(os.sep) or os.sep
    rec, own = _open(recording)
    try:
        messages = _messages_for(rec, topic, frame_id, name, image, _grid(grid), rate)
        _check_target(out_dir, overwrite)
        store = _typestore()
        parent = os.path.dirname(os.path.abspath(out_dir))
        work = tempfile.mkdtemp(prefix=".%s." % os.path.basename(out_dir), dir=parent)
        bag = os.path.join(work, os.path.basename(out_dir))
        try:
            plugin = (rosbag2.StoragePlugin.MCAP if storage == "mcap"
                      else rosbag2.StoragePlugin.SQLITE3)
            writer = rosbag2.Writer(bag, version=BAG_VERSION, storage_plugin=plugin)
            if storage == "mcap":
                writer.set_compression(rosbag2.CompressionMode.STORAGE,
                                       rosbag2.CompressionFormat.ZSTD)
            with writer:
                connections = {topic_name: writer.add_connection(
                    topic_name, kind, typestore=store, offered_qos_profiles=[offered_qos()])
                    for topic_name, kind in _topics(messages)}

                def write(topic_name, ns, payloads):
                    connection = connections[topic_name]
                    add = writer.write
                    for stamp, payload in zip(ns, payloads):
                        add(connection, stamp, payload)

                frames = _write_all(rec, messages, rate, write)
            _replace(bag, out_dir, overwrite)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return frames
    finally:
        if own:
            rec.close()


def _partial_path(out: str) -> str:
    head, tail = os.path.split(os.path.abspath(out))
    return os.path.join(head, ".%s.partial" % tail)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# -- live -----------------------------------------------------------------------------

def domain_id(domain: int | None) -> int:
    """`domain`, else ROS_DOMAIN_ID, else 0."""
    if domain is None:
        text = os.environ.get("ROS_DOMAIN_ID", "").strip()
        if not text:
            return 0
        try:
            domain = int(text)
        except ValueError:
            raise ValueError("ROS_DOMAIN_ID must be a whole number 0 to %d, not %r"
                             % (MAX_DOMAIN, text)) from None
    if isinstance(domain, bool) or not isinstance(domain, (int, np.integer)) \
            or not 0 <= domain <= MAX_DOMAIN:
        raise ValueError("the ROS 2 domain id must be 0 to %d, not %r" % (MAX_DOMAIN, domain))
    return int(domain)


class _Grid:
    """The steps of a time grid over the frames of several skins as they come.

    The grid runs at `rate` steps a second (else the fastest skin's, measured
    over RATE_SPAN seconds of each skin's steady stream while its frames are
    held) from the first time at which every skin has a frame. Each step
    holds each skin's latest frame by sample time (as `export --align` picks
    them); it is given out once every skin has a frame at or after it, or
    once some skin is STALL seconds past it (a skin that falls silent
    repeats its last frame). A skin's change of width drops its frames not
    given out yet; a step before the first frame of the new width takes that
    frame.
    """

    def __init__(self, names: list[str], rate: float | None) -> None:
        self.names = names
        self.rate = rate
        self._meters = None if rate is not None else {n: SteadyRate() for n in names}
        # Each skin's frames not yet behind the grid: (sample times, values) in
        # pieces as they came, joined when steps are taken.
        self._pieces: dict[str, list[tuple[np.ndarray, np.ndarray]]] = {n: [] for n in names}
        self._first: dict[str, float] = {}   # each skin's first sample time
        self._start: float | None = None     # the grid's first time
        self._steps = 0                      # steps given out

    def waiting_for(self) -> list[str]:
        """The skins that have sent no frame yet."""
        return [n for n in self.names if n not in self._first]

    def add(self, name: str, batch: Any, values: np.ndarray) -> None:
        sample = getattr(batch, "sample_time", None)
        times = np.asarray(batch.mono_time if sample is None else sample, dtype=np.float64)
        if not len(times):
            return
        if self._meters is not None:
            self._meters[name].add(batch.mono_time, sample)
        pieces = self._pieces[name]
        if pieces and pieces[-1][1].shape[1] != values.shape[1]:
            pieces.clear()
        pieces.append((times, np.asarray(values)))
        self._first.setdefault(name, float(times[0]))

    def take(self) -> tuple[np.ndarray, list[np.ndarray]] | None:
        """(the steps' times, each skin's values at them) of the steps ready, or None."""
        if self.waiting_for():
            # The grid starts at the first frame of a skin still silent: what
            # the others sent more than STALL seconds before their newest is
            # too old for any step (and is not kept).
            for pieces in self._pieces.values():
                while len(pieces) > 1 and pieces[0][0][-1] < pieces[-1][0][-1] - STALL:
                    del pieces[0]
            return None
        if self._start is None:
            self._start = max(self._first.values())
        if self.rate is None:
            assert self._meters is not None
            if any(m.span < RATE_SPAN for m in self._meters.values()):
                return None
            self.rate = max(m.rate or 0.0 for m in self._meters.values()) or None
            if self.rate is None:
                return None
        lasts = [float(pieces[-1][0][-1]) for pieces in self._pieces.values()]
        ready = max(min(lasts), max(lasts) - STALL)
        step = 1.0 / self.rate
        end = int(np.floor((ready - self._start) / step + 1e-9)) + 1   # steps up to `ready`
        if end <= self._steps:
            return None
        grid = self._start + np.arange(self._steps, end) * step
        self._steps = end
        parts = []
        for name in self.names:
            pieces = self._pieces[name]
            times = np.concatenate([t for t, _ in pieces]) if len(pieces) > 1 else pieces[0][0]
            values = np.concatenate([v for _, v in pieces]) if len(pieces) > 1 else pieces[0][1]
            index = np.maximum(latest_frames(times, grid), 0)
            parts.append(values[index])
            keep = int(index[-1])
            pieces[:] = [(times[keep:], values[keep:])]
        return grid, parts


class RosPublisher:
    """ROS 2 topics of every frame pushed to it, over DDS.

    Of one capture (`source`), `push(batch)` publishes each frame as a
    TactileState on `topic` with one ChannelFloat32 named `name` (default
    "skin") and, with `image` (the default), as a sensor_msgs/Image on
    TOPIC/image. Of several (`source` a dict of captures by name, which
    share one clock, as `sorvanta ros --sensor ...` opens them),
    `push(name, batch)` takes each one's frames and a TactileState goes out
    per step of a common time grid (`rate` steps a second, else the fastest
    skin's, measured over its first second), holding one ChannelFloat32 per
    skin, named by it, with its latest frame by sample time, stamped with the
    step's time, and each skin's frame of the step on TOPIC/NAME/image;
    nothing goes out until every skin has sent a frame.

    Values are calibrated when a capture has a parameter file (unless `raw`,
    for all, or a dict of it by name), else raw. QoS: reliable, volatile, keep last 100 (what a default ROS 2
    subscriber asks), or best effort, keep last 5 with `best_effort` (ROS 2's
    sensor-data profile). The domain is `domain`, else ROS_DOMAIN_ID, else 0.
    `frames` counts the TactileState messages published.
    """

    def __init__(self, source: Any, topic: str = DEFAULT_TOPIC, *,
                 frame_id: str = DEFAULT_FRAME_ID, name: str | None = None,
                 raw: bool | Mapping[str, bool] = False,
                 domain: int | None = None, best_effort: bool = False, image: bool = True,
                 grid: tuple[int, int] | str | None = None, rate: float | None = None,
                 on_change: Callable[[str], object] | None = None) -> None:
        several = isinstance(source, Mapping) and not _is_metadata(source)
        if several:
            if not source:
                raise ValueError("no skins to publish")
            if name is not None:
                raise ValueError("several skins are named by their captures' names (%s): no "
                                 "name to give" % ", ".join(source))
            sources = dict(source)
        else:
            if rate is not None:
                raise ValueError("a rate is for several skins (every frame of one is a message)")
            sources = {DEFAULT_NAME if name is None else name: source}
        if rate is not None and not rate > 0:
            raise ValueError("rate must be greater than 0")
        metas = {n: describe_source(s) for n, s in sources.items()}
        raws = raw if isinstance(raw, Mapping) else dict.fromkeys(sources, raw)
        self._calibrated = {n: not raws.get(n, False) and m["parameter_file"] is not None
                            for n, m in metas.items()}
        self.calibrated = all(self._calibrated.values())
        self.protocol = next(iter(metas.values()))["protocol"]
        self.domain = domain_id(domain)
        self.best_effort = best_effort
        self.messages = Messages(
            topic, frame_id, list(sources), image=image, grid=_grid(grid),
            encodings=[cdr.image_encoding(m["protocol"], self._calibrated[n])
                       for n, m in metas.items()], on_change=on_change, pad_to=4)
        first = next(iter(sources))
        self.messages.check_width(metas[first]["outputs"] if self._calibrated[first]
                                  else metas[first]["channels"])
        self.topic = self.messages.topic
        self.image_topic = self.messages.image_topic
        self.image_topics = self.messages.image_topics if image else []
        self._source = next(iter(sources.values()))
        self._grid = _Grid(list(sources), rate) if several else None
        self._on_change = on_change
        self._first_push: float | None = None
        self._said_waiting = False
        self._offset: float | None = None
        self.frames = 0
        from . import _ros_dds as dds  # needs cyclonedds: named by the extra when missing
        self._dds = dds
        self._participant = dds.Participant(self.domain)
        try:
            self._tactile = self._participant.writer(self.topic, dds.TactileState, best_effort)
            self._images = [self._participant.writer(t, dds.Image, best_effort)
                            for t in self.image_topics]
        except BaseException:
            self._participant.close()
            raise
        self._image = self._images[0] if self._images else None

    def push(self, batch: Any, *more: Any) -> None:
        """Publishes the frames of `batch` (one capture), or takes those of
        `push(name, batch)` (several) and publishes the grid's steps they
        complete; an empty batch is ignored."""
        if self._grid is None:
            if more:
                raise ValueError("push(batch) for one capture, push(name, batch) for several")
            self._push_one(batch)
            return
        if len(more) != 1 or batch not in self._calibrated:
            raise ValueError("push(name, batch) with the name of one of the skins (%s)"
                             % ", ".join(self._calibrated))
        name, batch = batch, more[0]
        values = self._values(batch, self._calibrated[name])
        if values is None:
            return
        self._grid.add(name, batch, values)
        taken = self._grid.take()
        if taken is None:
            self._say_waiting()
            return
        grid, parts = taken
        self._publish(grid + self._offset, parts)

    def _values(self, batch: Any, calibrated: bool) -> np.ndarray | None:
        values = batch.calibrated if calibrated else batch.raw
        if values is None:
            raise ValueError("batch has no calibrated values: publish raw values (raw=True)")
        if not len(batch.host_time):
            return None
        if self._offset is None:
            self._offset = clock_offset(self._source, batch)
        return values

    def _push_one(self, batch: Any) -> None:
        values = self._values(batch, self._calibrated[self.messages.names[0]])
        if values is None:
            return
        self._publish(unix_times(batch, self._offset), [values])

    def _publish(self, times: np.ndarray, values: list[np.ndarray]) -> None:
        stamps, tactile, images = self.messages.encode(times, values)
        write, tw = self._dds.write, self._tactile
        pictures = [(w, p) for w, p in zip(self._images, images or ()) if p is not None]
        if not pictures:
            for stamp, payload in zip(stamps, tactile):
                write(tw, payload, stamp)
        elif len(pictures) == 1:
            iw, image = pictures[0]
            for stamp, payload, picture in zip(stamps, tactile, image):
                write(tw, payload, stamp)
                write(iw, picture, stamp)
        else:
            for i, (stamp, payload) in enumerate(zip(stamps, tactile)):
                write(tw, payload, stamp)
                for iw, image in pictures:
                    write(iw, image[i], stamp)
        self.frames += len(stamps)

    def _say_waiting(self) -> None:
        now = time.monotonic()
        if self._first_push is None:
            self._first_push = now
        waiting = self._grid.waiting_for() if self._grid is not None else []
        if waiting and not self._said_waiting and now - self._first_push >= FIRST_WAIT:
            self._said_waiting = True
            if self._on_change:
                self._on_change("no frame from %s yet: nothing is published until every skin "
                                "has sent one" % ", ".join(waiting))

    def wait_for_subscribers(self, count: int = 1, timeout: float = 10.0,
                             image: bool | str = False) -> bool:
        """Waits up to `timeout` seconds until `count` subscribers match the
        TactileState topic (or the image topic: True for the first, or its
        name); True if they do. (Discovery runs both ways: a subscriber takes
        frames once it has met the writer too, usually at the same moment.)"""
        if isinstance(image, str):
            if image not in self.image_topics:
                raise ValueError("no image topic %s (%s)" % (image, ", ".join(self.image_topics)
                                                             or "the image topics are off"))
            writer = self._images[self.image_topics.index(image)]
        else:
            writer = self._image if image else self._tactile
        if writer is None:
            raise ValueError("the image topic is off")
        return self._dds.wait_matched(self._participant, writer, count, timeout)

    def close(self) -> None:
        """Ends the topics: their subscribers see the writers leave."""
        if self._participant is not None:
            self._participant.close()
            self._participant = None

    def __enter__(self) -> RosPublisher:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def publish_ros(cap: Any, topic: str = DEFAULT_TOPIC, *, reader: Any = None,
                stop: threading.Event | None = None, timeout: float = 0.1,
                **options: Any) -> int:
    """Publishes every frame of the capture `cap` as ROS 2 topics (RosPublisher
    with `options`) until the capture is closed or `stop` (a threading.Event)
    is set, from a reader of its own (or `reader`, one of `cap.reader()`).
    Returns the frames published; an unplug of the sensor is raised
    (RuntimeError) after every frame before it went out."""
    stop = stop or threading.Event()
    own = reader is None
    reader = cap.reader() if own else reader
    try:
        with RosPublisher(cap, topic, **options) as publisher:
            while not stop.is_set():
                try:
                    batch = reader.read(timeout=timeout)
                except ValueError:   # the capture was closed
                    break
                publisher.push(batch)
            return publisher.frames
    finally:
        if own:
            reader.close()


__all__ = ["export_mcap", "export_rosbag", "RosPublisher", "publish_ros", "offered_qos",
           "domain_id", "unix_times", "DEFAULT_TOPIC", "DEFAULT_FRAME_ID", "DEFAULT_NAME",
           "STORAGES", "BAG_VERSION"]
