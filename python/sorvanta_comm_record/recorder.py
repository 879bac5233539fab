"""Writing frames into recording files that stay readable while they grow and
after the writer is killed (HDF5 single-writer/multiple-reader mode)."""

from __future__ import annotations

import datetime
import json
import os
import re
import threading
import time
import uuid
from collections.abc import Mapping
from typing import Any

import numpy as np

from . import devices, layout
from ._extras import require

# Seconds between flushes when frames come in every 0.1 s or more often: at
# most 0.5 s of frames is ever at risk from a crash.
FLUSH_INTERVAL = 0.4
MAX_PENDING_BYTES = 8 << 20  # frames held before they are written, whatever the interval
# Seconds a recording of several sensors waits for each one's first frame
# (which tells its channel count) before it creates the file anyway.
OPEN_WAIT = 2.0


class RecordingError(OSError):
    """A recording file could not be created or written; the message says which and why."""


def describe_source(source: Any) -> dict[str, Any]:
    """The metadata of a capture (or a reader of one, or a dict with the same keys)."""
    def get(name, default=None):
        if isinstance(source, Mapping):
            return source.get(name, default)
        return getattr(source, name, default)

    protocol = get("protocol")
    if isinstance(protocol, bool) or not isinstance(protocol, (int, np.integer)) \
            or int(protocol) not in layout.PROTOCOLS:
        raise ValueError("the recording needs the sensor's protocol (0 to 4), not %r" % (protocol,))
    port = get("port", "")
    if isinstance(port, int):
        port = "fd:%d" % port
    parameter_file = get("parameter_file")
    identity = get("identity")
    if identity is None:
        identity = devices.identity_text(port)
    elif isinstance(identity, Mapping):
        identity = json.dumps(dict(identity), sort_keys=True)
    return {
        "port": os.fsdecode(port) if port is not None else "",
        "protocol": int(protocol),
        "channels": int(get("channels", 0) or 0),
        "outputs": int(get("outputs", 0) or 0),
        "parameter_file": bytes(parameter_file) if parameter_file else None,
        "identity": str(identity),
    }


def offset_from_monotonic(clock, readings=9):
    """(`clock()` minus CLOCK_MONOTONIC in seconds, the width of the tightest of
    a few readings that measured it)."""
    width, offset = float("inf"), 0.0
    for _ in range(readings):
        before = time.monotonic()
        value = clock()
        after = time.monotonic()
        if after - before < width:
            width, offset = after - before, value - (before + after) / 2
    return offset, width


def clock_offset() -> float:
    """Unix time minus CLOCK_MONOTONIC, in seconds."""
    return offset_from_monotonic(time.time)[0]


def _is_metadata(source):
    # A dict describing one sensor (it has a protocol number), not a dict of named sensors.
    return isinstance(source, Mapping) and "protocol" in source \
        and not isinstance(source["protocol"], Mapping) and not hasattr(source["protocol"], "read")


def _versions():
    try:
        import sorvanta_comm_py as module
    except ImportError:
        return "", ""
    return module.__version__, module.SorvantaComms.version


class SensorState:
    """What a recorder knows of one sensor: its metadata, the frames written
    (`frames`, `dropped`, every file) and the datasets of the file being written."""

    def __init__(self, name, source, raw_only):
        self.name = name
        self.meta = describe_source(source)
        self.stats_source = None if isinstance(source, Mapping) else source
        self.raw_dtype = layout.raw_dtype(self.meta["protocol"])
        self.calibrated = not raw_only and self.meta["parameter_file"] is not None
        self.channels = self.meta["channels"]  # of the file being written (0: not known yet)
        self.frames = 0
        self.dropped = 0
        self.last_seq = None
        self.pending: list[list[np.ndarray]] = []
        self.pending_frames = 0
        self.reset_file()

    def reset_file(self):
        self.row_bytes = 0
        self.file_frames = 0
        self.file_dropped = 0
        self.datasets = {}
        self.stats = None

    def __repr__(self):
        return "<sensor %s: %d frames of %d channels>" % (self.name, self.frames, self.channels)


class Recorder:
    """Records batches of frames into `path`, a file that readers can open while
    it grows (`open_recording`) and that keeps every flushed frame if the
    recorder is killed.

    `source` is the capture (or a reader of it) whose batches are written, or a
    dict with its `protocol`, `channels`, `outputs`, `parameter_file` and `port`;
    or a dict naming several such sources, {"thumb": cap1, "index": cap2}: a
    recording of several sensors (format version 2), written by
    `write(name, batch)`. Calibrated values are recorded when a source has a
    parameter file, unless `raw_only`. A change of any sensor's channel count
    closes the file and continues, every sensor, in run-2.h5 (then run-3.h5,
    ...) beside it; `paths` lists the files written. An existing file is
    refused unless `overwrite`. `mark(text)` adds a row to the events.

    Every method may be called from any thread (one lock serialises them).
    """

    def __init__(self, path: str | os.PathLike[str], source: Any, *, raw_only: bool = False,
                 compression: str | None = None, overwrite: bool = False,
                 flush_interval: float = FLUSH_INTERVAL) -> None:
        self._h5py = require("h5py", "record", "recording")
        if compression not in (None, "lzf", "gzip"):
            raise ValueError("compression must be None, 'lzf' or 'gzip', not %r" % (compression,))
        if not flush_interval > 0:
            raise ValueError("flush_interval must be greater than 0")
        self._lock = threading.RLock()
        if _is_metadata(source) or not isinstance(source, Mapping):
            named, sources = False, {layout.DEFAULT_SENSOR_NAME: source}
        else:
            named, sources = True, dict(source)
            if not sources:
                raise ValueError("the recording needs at least one sensor")
            for name in sources:
                if not isinstance(name, str) or not layout.SENSOR_NAME.fullmatch(name):
                    raise ValueError("a sensor's name is letters, digits, '_' and '-', not %r"
                                     % (name,))
        self.sensors: dict[str, SensorState] = {name: SensorState(name, s, raw_only)
                                                for name, s in sources.items()}
        self._named = named
        self._several = len(self.sensors) > 1
        self._compression = compression
        self._overwrite = overwrite
        self._flush_interval = float(flush_interval)
        self._recording_id = uuid.uuid4().hex
        # One Unix-minus-monotonic offset for the whole recording: the first
        # source's own (captures that share one tell it: their host_time is
        # mono_time plus it), stored with the recording; else measured now,
        # for the events alone (readers then take the frames' own).
        offsets = [s.get("clock_offset") if isinstance(s, Mapping)
                   else getattr(s, "clock_offset", None) for s in sources.values()]
        offsets = [float(o) for o in offsets
                   if isinstance(o, (int, float, np.floating)) and not isinstance(o, bool)]
        self._offset_told = bool(offsets)
        self.clock_offset = offsets[0] if offsets else clock_offset()
        self._base = os.fspath(path)
        self.paths: list[str] = []
        self._file = None
        self._closed = False
        self._failed = False   # a write failed: the file holds what was flushed before
        self._pending_bytes = 0
        self._events: list[tuple[float, float, str]] = []
        self._events_dataset = None
        self._file_events = 0
        self._marks = 0
        self._started = time.monotonic()
        self._last_flush = self._started
        target = layout.segment_path(self._base, 1)
        self._check_free(target)
        if overwrite:
            self._remove_stale_segments(target)
        if self._widths_known():
            self._open()

    # -- public -----------------------------------------------------------------
    @property
    def path(self) -> str:
        """The file being written (the last one after a change of channel count)."""
        return self.paths[-1] if self.paths else layout.segment_path(self._base, 1)

    @property
    def recording_id(self) -> str:
        """The identifier shared by every file of this recording."""
        return self._recording_id

    @property
    def frames(self) -> int:
        """Frames written, every sensor and every file."""
        return sum(s.frames for s in self.sensors.values())

    @property
    def dropped(self) -> int:
        """Frames missing between recorded ones (gaps in seq), every sensor and every file."""
        return sum(s.dropped for s in self.sensors.values())

    @property
    def channels(self) -> int:
        """Raw values per frame of the file being written (0 before the first
        frame); of the first sensor when there are several."""
        return next(iter(self.sensors.values())).channels

    @property
    def calibrated(self) -> bool:
        """Whether calibrated values are recorded (of any sensor)."""
        return any(s.calibrated for s in self.sensors.values())

    def write(self, name: Any, batch: Any = None) -> None:
        """Adds the frames of `batch` (raw, calibrated, host_time, mono_time,
        sample_time where the batch has it, seq): `write(batch)` for a recorder
        of one sensor, `write(name, batch)` for the sensor `name`.

        Frames are written at least every flush interval; an empty batch only
        gives the recorder the chance to flush.
        """
        if batch is None:
            name, batch = None, name
        with self._lock:
            self._check_open()
            sensor = self._sensor(name)
            raw = batch.raw
            if type(raw) is not np.ndarray or raw.dtype != sensor.raw_dtype:
                raw = self._convert_raw(sensor, raw)
            if raw.shape[0]:
                self._add(sensor, batch, raw)
            if time.monotonic() - self._last_flush >= self._flush_interval:
                self._flush(force=False)

    def mark(self, text: str, mono_time: float | None = None) -> None:
        """Adds an event: `text` at `mono_time` (CLOCK_MONOTONIC seconds; default
        now), with its Unix time on the recording's one clock offset. Written
        with the next flush."""
        if not isinstance(text, str):
            raise TypeError("an event's text is a str, not %s" % type(text).__name__)
        when = time.monotonic() if mono_time is None else float(mono_time)
        with self._lock:
            if self._closed:
                raise ValueError("recorder is closed")
            self._marks += 1
            self._events.append((when, when + self.clock_offset, text))

    @property
    def marks(self) -> int:
        """Events added so far."""
        return self._marks

    def flush(self) -> None:
        """Writes every frame and event given so far and makes them visible to
        readers (and safe from a crash of this process)."""
        with self._lock:
            self._check_open()
            self._flush(force=True)

    def close(self) -> None:
        """Writes what is left and closes the file. Closing twice is harmless."""
        with self._lock:
            if self._closed:
                return
            try:
                if not self._failed:
                    self._flush(force=True)  # an empty recording when no frame came
            except BaseException:
                self._closed = True
                self._close_quietly()
                raise
            self._closed = True
            if self._failed:
                self._close_quietly()
            else:
                self._close_file()

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self):
        return "<Recorder %s: %d frames%s>" % (self.path, self.frames,
                                                 ", closed" if self._closed else "")

    # -- frames -----------------------------------------------------------------
    def _check_open(self):
        if self._closed:
            raise ValueError("recorder is closed")
        if self._failed:
            raise RecordingError("%s could not be written: the recording has stopped" % self.path)

    def _sensor(self, name):
        if name is None:
            if self._several:
                raise ValueError("this recording has several sensors (%s): write(name, batch)"
                                 % ", ".join(self.sensors))
            return next(iter(self.sensors.values()))
        if not self._named and name != layout.DEFAULT_SENSOR_NAME:
            raise KeyError("this recording has one unnamed sensor: write(batch)")
        try:
            return self.sensors[name]
        except KeyError:
            raise KeyError("no sensor %r in this recording (sensors: %s)"
                           % (name, ", ".join(self.sensors))) from None

    def _add(self, sensor, batch, raw):
        n, width = raw.shape
        if self._file is not None and width != sensor.channels:
            old = sensor.channels
            self._flush(force=True)  # the file is complete, stats included, before the next one
            sensor.channels = width
            self._open()
            if self._several:
                self._event("channel count of %s changed from %d to %d: continuing in %s"
                            % (sensor.name, old, width, self.path))
            else:
                self._event("channel count changed from %d to %d: continuing in %s"
                            % (old, width, self.path))
        elif self._file is None and width != sensor.channels:
            if sensor.pending:
                # Not created yet: frames of the width known first go in this
                # file; the new width starts the next.
                self._open()
                return self._add(sensor, batch, raw)
            sensor.channels = width
        mono = _column(batch.mono_time, np.float64, n, "mono_time")
        sample = getattr(batch, "sample_time", None)
        columns = [raw, _column(batch.host_time, np.float64, n, "host_time"), mono,
                   mono if sample is None else _column(sample, np.float64, n, "sample_time"),
                   _column(batch.seq, np.uint64, n, "seq")]
        if sensor.calibrated:
            if batch.calibrated is None:
                raise ValueError("batch has no calibrated values, but the source has a "
                                 "parameter file (record raw values only with raw_only=True)")
            columns.append(_column(batch.calibrated, np.float64, n, "calibrated"))
        self._count_gaps(sensor, columns[4])
        sensor.pending.append(columns)
        sensor.pending_frames += n
        self._pending_bytes += n * _row_bytes(sensor, width)
        sensor.frames += n
        if self._file is None and self._widths_known():
            self._open()
        if self._pending_bytes >= MAX_PENDING_BYTES:
            if self._file is None:
                self._open()
            self._flush_pending()

    def _widths_known(self):
        return all(s.channels > 0 for s in self.sensors.values()) \
            or (self._several and time.monotonic() - self._started >= OPEN_WAIT)

    def _convert_raw(self, sensor, raw):
        raw = np.asarray(raw)
        if raw.size == 0 and (raw.ndim != 2 or raw.shape[0] == 0):
            return np.empty((0, 0), sensor.raw_dtype)  # an empty batch, whatever its type
        if raw.ndim != 2:
            raise ValueError("batch.raw must have two dimensions (frames, channels)")
        if raw.dtype != sensor.raw_dtype:
            if not np.can_cast(raw.dtype, sensor.raw_dtype, "same_kind"):
                raise ValueError("raw values of protocol %d are %s, not %s"
                                 % (sensor.meta["protocol"], sensor.raw_dtype, raw.dtype))
            raw = raw.astype(sensor.raw_dtype)
        return raw

    def _event(self, text):
        now = time.monotonic()
        self._marks += 1
        self._events.append((now, now + self.clock_offset, text))

    def _flush(self, force):
        if self._file is None:
            if not force and not self._widths_known():
                self._last_flush = time.monotonic()
                return
            if self.paths:
                return  # closed after a failure
            self._open()
        self._flush_pending()
        # The frames reach the disk before the counts that vouch for them:
        # a write that fails (or a kill) between the two leaves counts
        # that cover only frames that are really there.
        self._guard(self._file.flush)
        self._guard(self._write_stats)
        self._guard(self._file.flush)
        self._last_flush = time.monotonic()

    # -- files ------------------------------------------------------------------
    def _check_free(self, target):
        if not self._overwrite and os.path.lexists(target):
            raise FileExistsError("%s exists (choose another name, or overwrite it)" % target)

    def _remove_stale_segments(self, first):
        # Follow-on files of the recording being replaced would read as ours.
        h5py = self._h5py
        try:
            with h5py.File(first, "r", swmr=True) as f:
                old_id = f.attrs.get("recording_id")
        except (OSError, ValueError):
            return
        segment = 2
        while True:
            stale = layout.segment_path(first, segment)
            try:
                with h5py.File(stale, "r", swmr=True) as f:
                    if f.attrs.get("recording_id") != old_id:
                        return
            except (OSError, ValueError):
                return
            os.unlink(stale)
            segment += 1

    def _open(self):
        if self._file is not None:
            self._close_file()
        segment = len(self.paths) + 1
        target = layout.segment_path(self._base, segment)
        if segment > 1:
            self._check_free(target)
        for sensor in self.sensors.values():
            sensor.reset_file()
        self._events_dataset = None
        self._file_events = 0
        h5py = self._h5py
        try:
            # Everything is created before single-writer/multiple-reader mode
            # starts: from then on HDF5 allows only appends.
            f = h5py.File(target, "w", libver="latest", rdcc_nbytes=16 << 20, rdcc_nslots=10007)
        except OSError as e:
            self._failed = True
            raise RecordingError("cannot create %s: %s" % (target, _reason(e))) from None
        try:
            self._create(f, segment)
            f.swmr_mode = True
        except BaseException as e:
            self._failed = True
            for sensor in self.sensors.values():
                sensor.reset_file()
            f.close()
            if isinstance(e, OSError):
                raise RecordingError("cannot create %s: %s" % (target, _reason(e))) from None
            raise
        self._file = f
        self.paths.append(target)

    def _create(self, f, segment):
        opts = {"compression": self._compression} if self._compression else {}
        package_version, library_version = _versions()
        attrs = f.attrs
        attrs["format"] = layout.FORMAT
        attrs["format_version"] = layout.SEVERAL_VERSION if self._several \
            else layout.SINGLE_VERSION
        attrs["package_version"] = package_version
        attrs["library_version"] = library_version
        attrs["start_time"] = datetime.datetime.now(datetime.timezone.utc).isoformat(
            timespec="microseconds")
        attrs["recording_id"] = self._recording_id
        attrs["segment"] = segment
        if self._offset_told:
            attrs["clock_offset"] = self.clock_offset
        if self._several:
            attrs["sensors"] = list(self.sensors)
            groups = f.create_group(layout.SENSORS_GROUP)
            for name, sensor in self.sensors.items():
                self._create_sensor(groups.create_group(name), sensor, opts)
        else:
            sensor = next(iter(self.sensors.values()))
            self._create_sensor(f, sensor, opts)
            if self._named:
                attrs["name"] = sensor.name
        self._events_dataset = f.create_dataset(
            layout.EVENTS, shape=(0,), maxshape=(None,), dtype=layout.events_dtype(),
            chunks=(256,))

    def _create_sensor(self, group, sensor, opts):
        meta = sensor.meta
        channels = sensor.channels
        outputs = meta["outputs"]

        def grow(name, dtype, width=None):
            dtype = np.dtype(dtype)
            if width is None:
                shape, maxshape = (0,), (None,)
                chunks = (layout.chunk_rows(dtype.itemsize),)
            else:
                shape, maxshape = (0, width), (None, width)
                # A width of 0 (a parameter file that maps no outputs) takes h5py's chunks.
                chunks = (layout.chunk_rows(dtype.itemsize * width), width) if width else True
            sensor.datasets[name] = group.create_dataset(name, shape=shape, maxshape=maxshape,
                                                         dtype=dtype, chunks=chunks, **opts)

        grow("raw", sensor.raw_dtype, channels)
        grow("host_time", np.float64)
        grow("mono_time", np.float64)
        grow("sample_time", np.float64)
        grow("seq", np.uint64)
        if sensor.calibrated:
            grow("calibrated", np.float64, outputs)
        sensor.stats = group.create_dataset("stats", data=np.zeros(len(layout.STATS), np.int64))
        attrs = group.attrs
        attrs["protocol"] = meta["protocol"]
        attrs["channels"] = channels
        attrs["outputs"] = outputs
        # Bytes (MessagePack holds NULs, which a string attribute cannot).
        attrs["parameter_file"] = np.frombuffer(meta["parameter_file"] or b"", dtype=np.uint8)
        attrs["port"] = meta["port"]
        attrs["identity"] = meta["identity"]

    def _close_quietly(self):
        # After a failed write HDF5's view of the file is ahead of the disk:
        # letting it close the file would write metadata that points at data
        # never written, and its clean-up can crash. It gets /dev/null in place
        # of the file instead, so the file stays as it was at the last flush,
        # as after a kill.
        f = self._file
        if f is not None:
            try:
                fd = f.id.get_vfd_handle()
                devnull = os.open(os.devnull, os.O_RDWR)
                try:
                    os.dup2(devnull, fd)
                finally:
                    os.close(devnull)
            except (OSError, RuntimeError, ValueError, TypeError):
                pass
        try:
            self._close_file()
        except RecordingError:
            pass  # the error that stopped the recording has been raised already

    def _close_file(self):
        f, self._file = self._file, None
        for sensor in self.sensors.values():
            sensor.datasets = {}
            sensor.stats = None
        self._events_dataset = None
        if f is not None:
            try:
                f.close()
            except (OSError, RuntimeError) as e:
                raise RecordingError("cannot close %s: %s" % (self.path, _reason(e))) from None

    # -- writing ----------------------------------------------------------------
    def _count_gaps(self, sensor, seq):
        n = len(seq)
        if not n:
            return
        first, last = int(seq[0]), int(seq[n - 1])
        gaps = last - first - (n - 1)
        if sensor.last_seq is not None and first > sensor.last_seq:
            gaps += first - sensor.last_seq - 1
        sensor.last_seq = last
        sensor.file_dropped += gaps
        sensor.dropped += gaps

    def _flush_pending(self):
        self._pending_bytes = 0
        for sensor in self.sensors.values():
            if not sensor.pending_frames:
                continue
            pending, sensor.pending = sensor.pending, []
            n = sensor.pending_frames
            sensor.pending_frames = 0
            start = sensor.file_frames
            end = start + n
            for index, dataset in enumerate(sensor.datasets.values()):
                parts = [columns[index] for columns in pending]
                block = parts[0] if len(parts) == 1 else np.concatenate(parts)
                self._guard(dataset.resize, end, axis=0)
                self._guard(dataset.write_direct, np.ascontiguousarray(block),
                            dest_sel=np.s_[start:end])
            sensor.file_frames = end
        if self._events:
            events, self._events = self._events, []
            rows = np.array(events, dtype=self._events_dataset.dtype)
            start = self._file_events
            end = start + len(rows)
            self._guard(self._events_dataset.resize, end, axis=0)
            self._guard(self._events_dataset.__setitem__, np.s_[start:end], rows)
            self._file_events = end

    def _write_stats(self):
        for sensor in self.sensors.values():
            malformed = empty = 0
            stats = getattr(sensor.stats_source, "stats", None)
            if isinstance(stats, Mapping):
                malformed = int(stats.get("malformed", 0))
                empty = int(stats.get("empty", 0))
            sensor.stats[...] = np.array([sensor.file_frames, sensor.file_dropped, malformed,
                                          empty], dtype=np.int64)

    def _guard(self, operation, *args, **kwargs):
        try:
            return operation(*args, **kwargs)
        except (OSError, RuntimeError) as e:  # h5py reports failed writes as either
            self._failed = True
            self._close_quietly()  # at once: nothing more may reach the file
            raise RecordingError("cannot write %s: %s" % (self.path, _reason(e))) from None


def _row_bytes(sensor, width):
    return sensor.raw_dtype.itemsize * width + 32 + (8 * sensor.meta["outputs"]
                                                     if sensor.calibrated else 0)


def _column(values, dtype, rows, name):
    if type(values) is not np.ndarray or values.dtype != dtype:
        values = np.asarray(values, dtype=dtype)
    if values.shape[0] != rows:
        raise ValueError("batch.%s has %d rows, batch.raw %d" % (name, values.shape[0], rows))
    return values


def _reason(error: BaseException) -> str:
    """The operating system's words for an error, without HDF5's stack of frames."""
    code = getattr(error, "errno", None)
    if not code:
        found = re.search(r"errno = (\d+)", str(error))
        code = int(found.group(1)) if found else None
    if code:
        return os.strerror(code)
    lines = str(error).strip().splitlines()
    return lines[-1] if lines else type(error).__name__
