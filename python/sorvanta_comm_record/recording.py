"""Reading recordings: finished, growing, or left behind by a killed recorder;
of one sensor (format version 1) or of several (version 2)."""

from __future__ import annotations

import errno
import io
import json
import os
import struct
import time
from typing import Any

import numpy as np

from . import layout
from ._extras import require

LOCKED_WAIT = 2.0  # seconds an open waits for a file that a recorder is creating
GROWTH_WAIT = 0.5  # seconds a file that a recorder writes may take to reach its stored size
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
FRAME_ATTRIBUTES = ("raw", "host_time", "mono_time", "sample_time", "seq", "calibrated",
                    "values", "stats")


class RecordingFileError(ValueError):
    """A file that is not a readable recording; the message says why, in one line."""


class TruncatedRecording(RecordingFileError):
    """A recording file shorter than HDF5 says it is (cut short by a copy or a full disk)."""


class SeveralSensors(AttributeError):
    """A frame dataset asked of a recording of several sensors, not of one of them."""


class SensorSegment:
    """One sensor's frames in one recording file: its datasets as lazy h5py
    arrays (nothing is read until sliced), its metadata, and its counts."""

    def _bind(self, path, group, name, metadata):
        self.path = path
        self.name = name
        self.metadata = metadata
        try:
            self.raw = group["raw"]
            self.host_time = group["host_time"]
            self.mono_time = group["mono_time"]
            self.seq = group["seq"]
            self._stats = group["stats"]
        except KeyError as e:
            missing = str(e).split("'")[1] if "'" in str(e) else str(e)
            where = "" if group.name == "/" else " of sensor %s" % name
            raise RecordingFileError("%s is not a complete recording: the dataset %r%s is "
                                     "missing" % (path, missing, where)) from None
        # Files written before sample times were recorded: the time of the read.
        self.has_sample_time = "sample_time" in group
        self.sample_time = group["sample_time"] if self.has_sample_time else self.mono_time
        self.calibrated = group["calibrated"] if "calibrated" in group else None
        cut = getattr(self, "truncated", None)
        # In a file cut short, only rows wholly within it are read.
        self._readable = None if cut is None else min(
            _readable_rows(d, cut[0]) for d in self._frame_datasets())

    def _frame_datasets(self):
        datasets = [self.raw, self.host_time, self.mono_time, self.seq, self.calibrated]
        if self.has_sample_time:
            datasets.append(self.sample_time)
        return [d for d in datasets if d is not None]

    def __len__(self) -> int:
        """Frames known to be complete: those the writer's last flush vouched for.
        Rows past them (after a kill or a failed write) may be partly written."""
        rows = min([int(self._stats[0])] + [d.shape[0] for d in self._frame_datasets()])
        return rows if self._readable is None else min(rows, self._readable)

    @property
    def stats(self) -> dict[str, int]:
        """frames, dropped, malformed, empty as of the writer's last flush."""
        return dict(zip(layout.STATS, (int(v) for v in self._stats[...])))

    @property
    def values(self) -> Any:
        """The calibrated values when recorded, else the raw ones."""
        return self.calibrated if self.calibrated is not None else self.raw

    @property
    def identity(self) -> dict[str, str]:
        """The sensor's identity: the path given, the device, the USB serial number."""
        return _identity(self.metadata.get("identity"))

    def refresh(self) -> None:
        """Sees what a writer has flushed since the file was opened."""
        if self._readable is not None:
            return  # a file cut short grows no more
        for dataset in self._frame_datasets() + [self._stats]:
            dataset.refresh()

    def __repr__(self):
        return "<%s %s of %s: %d frames of %d channels>" % (
            type(self).__name__, self.name, self.path, len(self), self.metadata["channels"])


class Segment(SensorSegment):
    """One recording file. Of one sensor (version 1), it is that sensor's
    frames; of several (version 2), `sensors` maps each name to its frames
    (a `SensorSegment`). Both have `events` (None in older files)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        h5py = require("h5py", "record", "reading a recording")
        self.path = os.fspath(path)
        self.file, self.truncated = _open_file(h5py, self.path)
        try:
            attrs = self.file.attrs
            if attrs.get("format") != layout.FORMAT:
                raise RecordingFileError("%s is not a recording of this package" % self.path)
            self.version = int(attrs.get("format_version", 0))
            if self.version > layout.FORMAT_VERSION:
                raise RecordingFileError(
                    "%s is a recording of format version %d; this package reads version %d "
                    "(upgrade it)" % (self.path, self.version, layout.FORMAT_VERSION))
            root = _metadata(attrs)
            self.events = self.file[layout.EVENTS] if layout.EVENTS in self.file else None
            if self.version >= layout.SEVERAL_VERSION:
                self._several = True
                self.metadata = root
                groups = self.file[layout.SENSORS_GROUP] \
                    if layout.SENSORS_GROUP in self.file else {}
                names = root.get("sensors") or list(groups)
                if isinstance(names, str):
                    names = [names]
                self.sensors: dict[str, SensorSegment] = {}
                for name in names:
                    if name not in groups:
                        raise RecordingFileError("%s is not a complete recording: sensor %s "
                                                 "has no group" % (self.path, name))
                    group = groups[name]
                    sensor = SensorSegment()
                    sensor.truncated = self.truncated
                    sensor._bind(self.path, group, name, {**root, **_metadata(group.attrs),
                                                          "name": name})
                    self.sensors[name] = sensor
            else:
                self._several = False
                name = root.get("name") or layout.DEFAULT_SENSOR_NAME
                self._bind(self.path, self.file, name, root)
                self.sensors = {name: self}
        except (OSError, RuntimeError, KeyError, ValueError):
            self.file.close()
            if self.truncated is None:
                raise
            raise _truncated(self.path, self.truncated) from None
        except BaseException:
            self.file.close()
            raise

    def __getattr__(self, name):
        # Only reached for attributes not set: the frame datasets of a file of several sensors.
        names = self.__dict__.get("file_sensors") or self.__dict__.get("sensors") or {}
        if name in FRAME_ATTRIBUTES or name in ("_stats", "has_sample_time"):
            raise SeveralSensors(
                "%s holds several sensors (%s): read each one's frames from run.sensors[NAME], "
                "e.g. run.sensors[%r].%s" % (self.path, ", ".join(names),
                                             next(iter(names), "NAME"),
                                             "raw" if name.startswith("_") else name))
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))

    @property
    def several(self) -> bool:
        """True for a file of several sensors (format version 2)."""
        return self._several

    def __len__(self) -> int:
        if self._several:
            self.__getattr__("raw")
        return SensorSegment.__len__(self)

    @property
    def stats(self) -> dict[str, int]:
        if self._several:
            self.__getattr__("stats")
        return SensorSegment.stats.fget(self)

    @property
    def values(self) -> Any:
        if self._several:
            self.__getattr__("values")
        return SensorSegment.values.fget(self)

    @property
    def identity(self) -> dict[str, str]:
        if self._several:
            self.__getattr__("raw")
        return SensorSegment.identity.fget(self)

    def refresh(self) -> None:
        for sensor in self.__dict__.get("file_sensors", self.sensors).values():
            SensorSegment.refresh(sensor)
        if self.events is not None and self.truncated is None:
            self.events.refresh()

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> Segment:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self):
        if self._several:
            return "<%s %s: sensors %s>" % (type(self).__name__, self.path,
                                            ", ".join(self.sensors))
        return "<%s %s: %d frames of %d channels>" % (type(self).__name__, self.path,
                                                    len(self), self.metadata["channels"])


class SensorRun:
    """One sensor of a recording, across its files: the first file's datasets
    and metadata (as `Recording` has them), and in `segments` that sensor's
    frames in every file in order."""

    def __init__(self, name: str, segments: list[SensorSegment]) -> None:
        self.name = name
        self.segments = segments
        first = segments[0]
        self.path = first.path
        self.metadata = first.metadata
        self.raw = first.raw
        self.host_time = first.host_time
        self.mono_time = first.mono_time
        self.sample_time = first.sample_time
        self.has_sample_time = first.has_sample_time
        self.seq = first.seq
        self.calibrated = first.calibrated

    def __len__(self) -> int:
        return len(self.segments[0])

    @property
    def frames(self) -> int:
        """Frames of this sensor in every file."""
        return sum(len(s) for s in self.segments)

    @property
    def stats(self) -> dict[str, int]:
        return self.segments[0].stats

    @property
    def values(self) -> Any:
        return self.segments[0].values

    @property
    def identity(self) -> dict[str, str]:
        return self.segments[0].identity

    def __repr__(self):
        return "<sensor %s of %s: %d frames>" % (self.name, self.path, self.frames)


class Recording(Segment):
    """A recording: the first file's datasets and metadata, and in `segments` every
    file of the recording in order (itself first, then run-2.h5, ... written
    after a change of channel count). `sensors` maps each sensor's name to
    its frames in every file (`run.sensors["thumb"].raw`); a recording of one
    sensor has one, named by its `name` attribute, else "skin". Closing it
    closes every file."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__(path)
        self.segments: list[Segment] = [self]
        self.file_sensors = self.sensors  # the first file's: a SensorSegment each
        try:
            ident = self.metadata.get("recording_id")
            number = 2
            while True:
                follow = layout.segment_path(self.path, number)
                if not os.path.exists(follow):
                    break
                segment = Segment(follow)
                if segment.metadata.get("recording_id") != ident \
                        or segment.metadata.get("segment") != number \
                        or list(segment.sensors) != list(self.file_sensors):
                    segment.close()
                    break
                self.segments.append(segment)
                number += 1
        except BaseException:
            self.close()
            raise
        self.sensors: dict[str, SensorRun] = {  # type: ignore[assignment]
            name: SensorRun(name, [first] + [s.sensors[name] for s in self.segments[1:]])
            for name, first in self.file_sensors.items()}

    @property
    def frames(self) -> int:
        """Frames in every segment, of every sensor."""
        return sum(sensor.frames for sensor in self.sensors.values())

    def read_events(self) -> np.ndarray:
        """Every event of every file, in order: a structured array of
        mono_time, unix_time (float64) and text (str)."""
        parts = [s.events[...] for s in self.segments if s.events is not None]
        dtype = np.dtype([("mono_time", np.float64), ("unix_time", np.float64),
                          ("text", object)])
        rows = np.concatenate(parts) if parts else np.empty(0, layout.events_dtype())
        out = np.empty(len(rows), dtype)
        out["mono_time"] = rows["mono_time"]
        out["unix_time"] = rows["unix_time"]
        out["text"] = [t.decode("utf-8", "replace") if isinstance(t, bytes) else t
                       for t in rows["text"]]
        order = np.argsort(out["mono_time"], kind="stable")
        return out[order]

    def refresh(self):
        for segment in self.segments:
            Segment.refresh(segment)

    def close(self):
        for segment in reversed(self.segments):
            Segment.close(segment)


def open_recording(path: str | os.PathLike[str]) -> Recording:
    """Opens a recording (finished, still growing, or left by a killed recorder)."""
    return Recording(path)


def _open_file(h5py, path):
    """The file opened for reading, and (size, stored size) for a file cut
    short, else None. A directory or a file that is not HDF5 is refused in
    one line. A file cut short (a copy cut off, a disk that filled up) is
    read as far as it goes: HDF5 reading it in single-writer/multiple-reader
    mode would wait forever on its missing part, so it is opened plainly,
    its missing part read as zeros that fail HDF5's checksums at once."""
    if os.path.isdir(path):
        raise RecordingFileError("%s is a directory, not a recording" % path)
    cut = _check_size(path)
    if cut is not None:
        try:
            return h5py.File(_Padded(path, cut[1]), "r", locking=False), cut
        except (OSError, RuntimeError, ValueError):
            raise _truncated(path, cut) from None
    # A file being written, or left open by a killed writer, opens only in
    # single-writer/multiple-reader mode; a closed one opens either way.
    # While a recorder creates the file (until that mode starts, a few
    # milliseconds) it is locked: the open is tried again for a while.
    deadline = time.monotonic() + LOCKED_WAIT
    while True:
        try:
            return h5py.File(path, "r", swmr=True), None
        except FileNotFoundError:
            raise FileNotFoundError("no such recording: %s" % path) from None
        except OSError as e:
            if (getattr(e, "errno", None) == errno.EAGAIN or _just_created(path)) \
                    and time.monotonic() < deadline:
                time.sleep(0.02)
                continue
            if "signature not found" in str(e):
                raise RecordingFileError("not a recording: %s (not an HDF5 file)" % path) \
                    from None
            raise OSError("cannot open %s: %s" % (path, _last_line(e))) from None


def _just_created(path):
    # A recorder's new file is empty for a moment before HDF5 locks it.
    try:
        return os.path.getsize(path) == 0
    except OSError:
        return False


def _check_size(path):
    """(size, stored size) of a file shorter than its superblock says, else None."""
    deadline = time.monotonic() + GROWTH_WAIT
    while True:
        try:
            stored, writing = _stored_size(path)
            size = os.path.getsize(path)
        except FileNotFoundError:
            raise FileNotFoundError("no such recording: %s" % path) from None
        if stored is None or size >= stored:
            return None
        # A recorder's flush may extend the file just after it records the new size.
        if not writing or time.monotonic() >= deadline:
            return size, stored
        time.sleep(0.05)


def _truncated(path, cut):
    return TruncatedRecording("recording is truncated: %s (%d of %d bytes)" % (path, *cut))


class _Padded(io.RawIOBase):
    """A file read as if it were `size` bytes long: zeros past its end."""

    def __init__(self, path, size):
        self._file = open(path, "rb")
        self._size = size
        self._pos = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, pos, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: self._size}[whence]
        self._pos = base + pos
        return self._pos

    def tell(self):
        return self._pos

    def readinto(self, buffer):
        want = min(len(buffer), max(0, self._size - self._pos))
        self._file.seek(self._pos)
        got = self._file.readinto(memoryview(buffer)[:want]) or 0
        buffer[got:want] = bytes(want - got)
        self._pos += want
        return want

    def close(self):
        self._file.close()
        super().close()


def _readable_rows(dataset, size):
    """Rows of a chunked dataset from its start whose chunks lie wholly within
    the first `size` bytes of the file."""
    chunk = dataset.chunks[0] if dataset.chunks else dataset.shape[0]
    ends = []
    for index in range(dataset.id.get_num_chunks()):
        info = dataset.id.get_chunk_info(index)
        ends.append((info.chunk_offset[0], info.byte_offset + info.size <= size))
    rows = 0
    for start, inside in sorted(ends):
        if start != rows or not inside:
            break
        rows = start + chunk
    return min(rows, dataset.shape[0])


def _stored_size(path):
    """(the file's size as its HDF5 superblock records it, whether a writer
    has it open), or (None, False) where that cannot be told. Superblock
    versions 0-3 as the HDF5 file format specification lays them out."""
    with open(path, "rb") as f:
        offset = 0
        while True:
            f.seek(offset)
            head = f.read(128)
            if len(head) < 8:
                return None, False  # HDF5's own open tells (a file being created is locked)
            if head.startswith(HDF5_SIGNATURE):
                break
            offset = 512 if offset == 0 else offset * 2  # a user block before the superblock
    version = head[8]
    if version in (2, 3):
        size_offsets, flags, fields = head[9], head[11], 12
        writing = bool(flags & 0x05)
    elif version in (0, 1):
        size_offsets, fields = head[13], 24 + (4 if version == 1 else 0)
        writing = False
    else:
        return None, False
    formats = {4: "<I", 8: "<Q"}
    if size_offsets not in formats:
        return None, False
    width = size_offsets
    addresses = [struct.unpack_from(formats[width], head, fields + i * width)[0]
                 for i in range(3)]
    base, eof = addresses[0], addresses[2]
    if eof == (1 << (8 * width)) - 1:
        return None, writing
    return base + eof, writing


def _identity(text):
    if not text:
        return {}
    try:
        value = json.loads(text)
    except (TypeError, ValueError):
        return {"path": str(text)}
    return value if isinstance(value, dict) else {"path": str(value)}


def _metadata(attrs):
    meta = {}
    for key, value in attrs.items():
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        elif isinstance(value, np.ndarray) and key != "parameter_file":
            value = [v.decode("utf-8", "replace") if isinstance(v, bytes) else v
                     for v in value.tolist()]
        elif isinstance(value, np.generic):
            value = value.item()
        meta[key] = value
    blob = attrs.get("parameter_file")
    meta["parameter_file"] = bytes(np.asarray(blob, dtype=np.uint8)) if blob is not None \
        and np.asarray(blob).size else None
    return meta


def _last_line(error):
    lines = str(error).strip().splitlines()
    return lines[-1] if lines else type(error).__name__
