"""Writing frames into recording files that stay readable while they grow and
after the writer is killed (HDF5 single-writer/multiple-reader mode)."""

from __future__ import annotations

import datetime
import os
import re
import time
import uuid
from collections.abc import Mapping
from typing import Any

import numpy as np

from . import layout
from ._extras import require

# Seconds between flushes when frames come in every 0.1 s or more often: at
# most 0.5 s of frames is ever at risk from a crash.
FLUSH_INTERVAL = 0.4
MAX_PENDING_BYTES = 8 << 20  # frames held before they are written, whatever the interval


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
    return {
        "port": os.fsdecode(port) if port is not None else "",
        "protocol": int(protocol),
        "channels": int(get("channels", 0) or 0),
        "outputs": int(get("outputs", 0) or 0),
        "parameter_file": bytes(parameter_file) if parameter_file else None,
    }


def _versions():
    try:
        import sorvanta_comm_py as module
    except ImportError:
        return "", ""
    return module.__version__, module.SorvantaComms.version


class Recorder:
    """Records batches of frames into `path`, a file that readers can open while
    it grows (`open_recording`) and that keeps every flushed frame if the
    recorder is killed.

    `source` is the capture (or a reader of it) whose batches are written, or a
    dict with its `protocol`, `channels`, `outputs`, `parameter_file` and `port`.
    Calibrated values are recorded when the source has a parameter file, unless
    `raw_only`. A change of channel count closes the file and continues in
    run-2.h5 (then run-3.h5, ...) beside it; `paths` lists the files written.
    An existing file is refused unless `overwrite`.
    """

    def __init__(self, path: str | os.PathLike[str], source: Any, *, raw_only: bool = False,
                 compression: str | None = None, overwrite: bool = False,
                 flush_interval: float = FLUSH_INTERVAL) -> None:
        self._h5py = require("h5py", "record", "recording")
        if compression not in (None, "lzf", "gzip"):
            raise ValueError("compression must be None, 'lzf' or 'gzip', not %r" % (compression,))
        if not flush_interval > 0:
            raise ValueError("flush_interval must be greater than 0")
        self._meta = describe_source(source)
        self._stats_source = None if isinstance(source, Mapping) else source
        self._raw_dtype = layout.raw_dtype(self._meta["protocol"])
        self._calibrated = not raw_only and self._meta["parameter_file"] is not None
        self._compression = compression
        self._overwrite = overwrite
        self._flush_interval = float(flush_interval)
        self._recording_id = uuid.uuid4().hex
        self._base = os.fspath(path)
        self.paths: list[str] = []
        self.frames = 0        # frames written, every file
        self.dropped = 0       # frames missing between recorded ones (gaps in seq), every file
        self._file = None
        self._closed = False
        self._failed = False   # a write failed: the file holds what was flushed before
        self._last_seq = None
        self._pending: list[list[np.ndarray]] = []
        self._pending_frames = 0
        self._pending_bytes = 0
        self._reset_file_counts()
        target = layout.segment_path(self._base, 1)
        self._check_free(target)
        if overwrite:
            self._remove_stale_segments(target)
        if self._meta["channels"] > 0:
            self._open(self._meta["channels"])

    # -- public -----------------------------------------------------------------
    @property
    def path(self) -> str:
        """The file being written (the last one after a change of channel count)."""
        return self.paths[-1] if self.paths else layout.segment_path(self._base, 1)

    @property
    def channels(self) -> int:
        """Raw values per frame of the file being written (0 before the first frame)."""
        return self._channels

    @property
    def calibrated(self) -> bool:
        """Whether calibrated values are recorded."""
        return self._calibrated

    def write(self, batch: Any) -> None:
        """Adds the frames of `batch` (raw, calibrated, host_time, mono_time, seq).

        Frames are written at least every flush interval; an empty batch only
        gives the recorder the chance to flush.
        """
        if self._closed:
            raise ValueError("recorder is closed")
        if self._failed:
            raise RecordingError("%s could not be written: the recording has stopped" % self.path)
        raw = batch.raw
        if type(raw) is not np.ndarray or raw.dtype != self._raw_dtype:
            raw = self._convert_raw(raw)
        if raw.shape[0]:
            n, width = raw.shape
            if width != self._channels or self._file is None:
                if self._file is not None:
                    self.flush()  # the file is complete, stats included, before the next one
                self._open(width)
            columns = [raw, _column(batch.host_time, np.float64, n, "host_time"),
                       _column(batch.mono_time, np.float64, n, "mono_time"),
                       _column(batch.seq, np.uint64, n, "seq")]
            if self._calibrated:
                if batch.calibrated is None:
                    raise ValueError("batch has no calibrated values, but the source has a "
                                     "parameter file (record raw values only with raw_only=True)")
                columns.append(_column(batch.calibrated, np.float64, n, "calibrated"))
            self._count_gaps(columns[3])
            self._pending.append(columns)
            self._pending_frames += n
            self._pending_bytes += n * self._row_bytes
            self.frames += n
            if self._pending_bytes >= MAX_PENDING_BYTES:
                self._flush_pending()
        if time.monotonic() - self._last_flush >= self._flush_interval:
            self.flush()

    def _convert_raw(self, raw):
        raw = np.asarray(raw)
        if raw.size == 0 and (raw.ndim != 2 or raw.shape[0] == 0):
            return np.empty((0, 0), self._raw_dtype)  # an empty batch, whatever its type
        if raw.ndim != 2:
            raise ValueError("batch.raw must have two dimensions (frames, channels)")
        if raw.dtype != self._raw_dtype:
            if not np.can_cast(raw.dtype, self._raw_dtype, "same_kind"):
                raise ValueError("raw values of protocol %d are %s, not %s"
                                 % (self._meta["protocol"], self._raw_dtype, raw.dtype))
            raw = raw.astype(self._raw_dtype)
        return raw

    def flush(self) -> None:
        """Writes every frame given so far and makes it visible to readers (and safe
        from a crash of this process)."""
        if self._closed:
            raise ValueError("recorder is closed")
        if self._failed:
            raise RecordingError("%s could not be written: the recording has stopped" % self.path)
        self._flush_pending()
        if self._file is not None:
            # The frames reach the disk before the count that vouches for them:
            # a write that fails (or a kill) between the two leaves a count
            # that covers only frames that are really there.
            self._guard(self._file.flush)
            self._guard(self._write_stats)
            self._guard(self._file.flush)
        self._last_flush = time.monotonic()

    def close(self) -> None:
        """Writes what is left and closes the file. Closing twice is harmless."""
        if self._closed:
            return
        try:
            if not self._failed:
                if self._file is None and not self.paths:
                    self._open(self._meta["channels"])  # no frame came: an empty recording
                self.flush()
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

    # -- files ------------------------------------------------------------------
    def _reset_file_counts(self):
        self._channels = 0
        self._row_bytes = 0
        self._file_frames = 0
        self._file_dropped = 0
        self._datasets = {}
        self._last_flush = time.monotonic()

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

    def _open(self, channels):
        if self._file is not None:
            self._close_file()
        segment = len(self.paths) + 1
        target = layout.segment_path(self._base, segment)
        if segment > 1:
            self._check_free(target)
        self._reset_file_counts()
        self._channels = channels
        h5py = self._h5py
        try:
            # Everything is created before single-writer/multiple-reader mode
            # starts: from then on HDF5 allows only appends.
            f = h5py.File(target, "w", libver="latest", rdcc_nbytes=16 << 20, rdcc_nslots=10007)
        except OSError as e:
            self._failed = True
            raise RecordingError("cannot create %s: %s" % (target, _reason(e))) from None
        try:
            self._create(f, channels, segment)
            f.swmr_mode = True
        except BaseException as e:
            self._failed = True
            self._datasets = {}
            f.close()
            if isinstance(e, OSError):
                raise RecordingError("cannot create %s: %s" % (target, _reason(e))) from None
            raise
        self._file = f
        self.paths.append(target)

    def _create(self, f, channels, segment):
        meta = self._meta
        outputs = meta["outputs"]
        opts = {"compression": self._compression} if self._compression else {}

        def grow(name, dtype, width=None):
            dtype = np.dtype(dtype)
            if width is None:
                shape, maxshape = (0,), (None,)
                chunks = (layout.chunk_rows(dtype.itemsize),)
            else:
                shape, maxshape = (0, width), (None, width)
                # A width of 0 (a parameter file that maps no outputs) takes h5py's chunks.
                chunks = (layout.chunk_rows(dtype.itemsize * width), width) if width else True
            self._datasets[name] = f.create_dataset(name, shape=shape, maxshape=maxshape,
                                                    dtype=dtype, chunks=chunks, **opts)

        self._row_bytes = self._raw_dtype.itemsize * channels + 24 + (8 * outputs
                                                                     if self._calibrated else 0)
        grow("raw", self._raw_dtype, channels)
        grow("host_time", np.float64)
        grow("mono_time", np.float64)
        grow("seq", np.uint64)
        if self._calibrated:
            grow("calibrated", np.float64, outputs)
        self._stats = f.create_dataset("stats", data=np.zeros(len(layout.STATS), np.int64))
        package_version, library_version = _versions()
        attrs = f.attrs
        attrs["format"] = layout.FORMAT
        attrs["format_version"] = layout.FORMAT_VERSION
        attrs["protocol"] = meta["protocol"]
        attrs["channels"] = channels
        attrs["outputs"] = outputs
        # Bytes (MessagePack holds NULs, which a string attribute cannot).
        attrs["parameter_file"] = np.frombuffer(meta["parameter_file"] or b"", dtype=np.uint8)
        attrs["package_version"] = package_version
        attrs["library_version"] = library_version
        attrs["start_time"] = datetime.datetime.now(datetime.timezone.utc).isoformat(
            timespec="microseconds")
        attrs["port"] = meta["port"]
        attrs["recording_id"] = self._recording_id
        attrs["segment"] = segment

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
        self._datasets = {}
        if f is not None:
            try:
                f.close()
            except (OSError, RuntimeError) as e:
                raise RecordingError("cannot close %s: %s" % (self.path, _reason(e))) from None

    # -- writing ----------------------------------------------------------------
    def _count_gaps(self, seq):
        n = len(seq)
        if not n:
            return
        first, last = int(seq[0]), int(seq[n - 1])
        gaps = last - first - (n - 1)
        if self._last_seq is not None and first > self._last_seq:
            gaps += first - self._last_seq - 1
        self._last_seq = last
        self._file_dropped += gaps
        self.dropped += gaps

    def _flush_pending(self):
        if not self._pending_frames:
            return
        pending, self._pending = self._pending, []
        n = self._pending_frames
        self._pending_frames = self._pending_bytes = 0
        start = self._file_frames
        end = start + n
        for index, dataset in enumerate(self._datasets.values()):
            parts = [columns[index] for columns in pending]
            block = parts[0] if len(parts) == 1 else np.concatenate(parts)
            self._guard(dataset.resize, end, axis=0)
            self._guard(dataset.write_direct, np.ascontiguousarray(block),
                        dest_sel=np.s_[start:end])
        self._file_frames = end

    def _write_stats(self):
        malformed = empty = 0
        stats = getattr(self._stats_source, "stats", None)
        if isinstance(stats, Mapping):
            malformed = int(stats.get("malformed", 0))
            empty = int(stats.get("empty", 0))
        self._stats[...] = np.array([self._file_frames, self._file_dropped, malformed, empty],
                                    dtype=np.int64)

    def _guard(self, operation, *args, **kwargs):
        try:
            return operation(*args, **kwargs)
        except (OSError, RuntimeError) as e:  # h5py reports failed writes as either
            self._failed = True
            self._close_quietly()  # at once: nothing more may reach the file
            raise RecordingError("cannot write %s: %s" % (self.path, _reason(e))) from None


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
