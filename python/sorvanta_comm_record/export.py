"""Exporting a recording to CSV or to a NumPy .npz file, block by block (a
recording may be far larger than memory).

Both hold one row per frame: seq, host_time (Unix seconds), sample_time (the
frame's sample time, Unix seconds), elapsed_s (seconds since the
recording's first frame, on the monotonic clock) and the values, calibrated
when the recording has them (unless `raw`), else raw (columns cal0, cal1, ...
or raw0, raw1, ..., as `sorvanta stream --csv` names them). A recording that
changed its channel count is exported into one file per segment, named like
the segments: out.csv, out-2.csv, ... A recording of several sensors gives
one file per sensor, out-thumb.csv (then out-thumb-2.csv, ...), all with
elapsed_s from the same first frame; with `align`, one table instead on a
common time grid, each row holding each sensor's latest frame at its time.
The events, where there are any, go to out-events.csv.

Each file is written beside its target and moved into place once complete:
an interrupted export leaves no partial file.
"""

from __future__ import annotations

import contextlib
import csv
import os
import tempfile
import zipfile
from collections.abc import Iterator

import numpy as np

from . import layout
from .layout import format_value
from .recording import Recording

BLOCK_FRAMES = 4096
EVENTS_NAME = "events"


def _uses_raw(segment, raw):
    return raw or segment.calibrated is None


def _values(segment, raw=False):
    return segment.raw if _uses_raw(segment, raw) else segment.calibrated


def columns(segment, raw: bool = False) -> list[str]:
    """Column names of an export of `segment` (raw values with `raw`)."""
    prefix = "raw" if _uses_raw(segment, raw) else "cal"
    return ["seq", "host_time", "sample_time", "elapsed_s"] + layout.value_labels(
        prefix, _values(segment, raw).shape[1])


def export_csv(recording: Recording | str | os.PathLike[str], out: str | os.PathLike[str], *,
               raw: bool = False, align: bool = False, rate: float | None = None,
               overwrite: bool = True) -> list[str]:
    """Writes `recording` (a Recording or a path) as CSV to `out`; returns the
    files written. `raw`: raw values even where calibrated ones were
    recorded; `align`: one table of every sensor on a grid of `rate` rows a
    second (default the fastest sensor's rate; see `_aligned`); without
    `overwrite`, an existing file is refused (FileExistsError) before any is
    written."""
    return _export(recording, out, _write_csv, raw, align, rate, overwrite)


def export_npz(recording: Recording | str | os.PathLike[str], out: str | os.PathLike[str], *,
               raw: bool = False, align: bool = False, rate: float | None = None,
               overwrite: bool = True) -> list[str]:
    """Writes `recording` (a Recording or a path) to `out` as a NumPy .npz file holding
    `seq` (uint64), `host_time`, `sample_time`, `elapsed_s` (float64), `values`
    (frames x columns) and `columns` (the names of the values' columns);
    returns the files written. Options as for `export_csv`."""
    return _export(recording, out, _write_npz, raw, align, rate, overwrite)


def targets(recording: Recording, out: str | os.PathLike[str],
            align: bool = False) -> list[tuple[str, str | None, int]]:
    """The files an export of `recording` to `out` writes: (path, sensor or
    None for the aligned table, segment number or 0 for the events)."""
    out = os.fspath(out)
    stem, ext = os.path.splitext(out)
    found = []
    if align:
        found.append((out, None, 1))
    elif not recording.several:
        name = next(iter(recording.sensors))
        found.extend((layout.segment_path(out, n), name, n)
                     for n in range(1, len(recording.segments) + 1))
    else:
        if EVENTS_NAME in recording.sensors:
            raise ValueError("a sensor named %r would share its file with the events"
                             % EVENTS_NAME)
        for name in recording.sensors:
            base = "%s-%s%s" % (stem, name, ext)
            found.extend((layout.segment_path(base, n), name, n)
                         for n in range(1, len(recording.segments) + 1))
    if _has_events(recording):
        found.append(("%s-%s.csv" % (stem, EVENTS_NAME), None, 0))
    return found


def _has_events(recording):
    return any(s.events is not None and s.events.shape[0] for s in recording.segments)


def _export(recording, out, write, raw, align, rate, overwrite):
    own = not isinstance(recording, Recording)
    rec = Recording(recording) if own else recording
    try:
        planned = targets(rec, out, align)
        if not overwrite:
            for path, _, _ in planned:
                if os.path.lexists(path):
                    raise FileExistsError("%s exists (choose another name, or overwrite it)"
                                          % path)
        start = _origin(rec)
        offset = _clock_offset(rec)
        binary = {"mode": "wb"}
        text = {"mode": "w", "newline": "", "encoding": "utf-8"}
        npz = write is _write_npz
        written = []
        for path, name, number in planned:
            if number == 0:
                with _replacing(path, **text) as f:
                    _write_events(rec, f)
            elif name is None:
                table = _aligned(rec, raw, rate, start, offset)
                with _replacing(path, **(binary if npz else text)) as f:
                    (_write_aligned_npz if npz else _write_aligned_csv)(table, f)
            else:
                with _replacing(path, **(binary if npz else text)) as f:
                    write(rec.sensors[name].segments[number - 1], f, start, offset, raw)
            written.append(path)
        return written
    finally:
        if own:
            rec.close()


@contextlib.contextmanager
def _replacing(path, **kwargs):
    """A file written beside `path` and moved onto it once complete; removed
    on any failure or interruption."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    except OSError as e:
        raise type(e)(e.errno, e.strerror, path) from None
    try:
        with os.fdopen(fd, **kwargs) as f:
            yield f
        # mkstemp makes the file 0600: the export gets the umask's mode, as a new file would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _origin(rec):
    """The monotonic time of the recording's first frame, of any sensor."""
    firsts = [float(s.segments[0].mono_time[0]) for s in rec.sensors.values()
              if len(s.segments[0])]
    return min(firsts) if firsts else 0.0


def _clock_offset(rec):
    """Unix minus monotonic time: the recording's own, or (older files) that of
    its first frame."""
    offset = rec.metadata.get("clock_offset")
    if offset is not None:
        return float(offset)
    for sensor in rec.sensors.values():
        first = sensor.segments[0]
        if len(first):
            return float(first.host_time[0]) - float(first.mono_time[0])
    return 0.0


def _blocks(segment, start, offset, raw=False) -> Iterator[tuple]:
    n = len(segment)
    values = _values(segment, raw)
    for first in range(0, n, BLOCK_FRAMES):
        last = min(n, first + BLOCK_FRAMES)
        yield (segment.seq[first:last], segment.host_time[first:last],
               segment.sample_time[first:last] + offset,
               segment.mono_time[first:last] - start, values[first:last])


def _write_csv(segment, f, start, offset, raw):
    integer = _values(segment, raw).dtype.kind in "ui"
    f.write(",".join(columns(segment, raw)) + "\r\n")
    for seq, host, sample, elapsed, values in _blocks(segment, start, offset, raw):
        rows = values.tolist()
        lines = []
        for i, row in enumerate(rows):
            text = map(str, row) if integer else map(format_value, row)
            lines.append("%d,%.6f,%.6f,%.6f,%s" % (seq[i], host[i], sample[i], elapsed[i],
                                                   ",".join(text)))
        f.write("\r\n".join(lines) + "\r\n")


def _npz_member(archive, name, dtype, shape, parts):
    with archive.open(name + ".npy", "w", force_zip64=True) as f:
        header = {"descr": np.lib.format.dtype_to_descr(np.dtype(dtype)),
                  "fortran_order": False, "shape": shape}
        np.lib.format.write_array_header_2_0(f, header)
        for part in parts:
            f.write(np.ascontiguousarray(part, dtype=dtype).tobytes())


def _write_npz(segment, f, start, offset, raw):
    n = len(segment)
    values = _values(segment, raw)
    width = values.shape[1]
    names = np.array(columns(segment, raw)[4:], dtype=np.str_)
    with zipfile.ZipFile(f, "w", allowZip64=True) as archive:
        for index, (name, dtype) in enumerate((("seq", np.uint64), ("host_time", np.float64),
                                               ("sample_time", np.float64),
                                               ("elapsed_s", np.float64))):
            _npz_member(archive, name, dtype, (n,),
                        (b[index] for b in _blocks(segment, start, offset, raw)))
        _npz_member(archive, "values", values.dtype, (n, width),
                    (b[4] for b in _blocks(segment, start, offset, raw)))
        _npz_member(archive, "columns", names.dtype, names.shape, [names])


def _write_events(rec, f):
    writer = csv.writer(f, lineterminator="\r\n")
    writer.writerow(["mono_time", "unix_time", "text"])
    for row in rec.read_events():
        writer.writerow(["%.6f" % row["mono_time"], "%.6f" % row["unix_time"], row["text"]])


# -- one table on a common time grid -----------------------------------------------

class AlignedTable:
    """The grid (monotonic seconds) and, per sensor, its columns' names and a
    reader of the frame index that each grid time holds."""

    def __init__(self, grid_start, grid_step, rows, sensors, start, offset):
        self.grid_start = grid_start
        self.grid_step = grid_step
        self.rows = rows
        self.sensors = sensors  # (name, SensorSegment, times, values dataset, prefix)
        self.start = start
        self.offset = offset

    @property
    def columns(self) -> list[str]:
        names = ["elapsed_s", "sample_time"]
        for name, _, _, values, prefix in self.sensors:
            names.append("%s.seq" % name)
            names.extend("%s.%s" % (name, label)
                         for label in layout.value_labels(prefix, values.shape[1]))
        return names

    def blocks(self) -> Iterator[tuple[np.ndarray, list[tuple[np.ndarray, np.ndarray]]]]:
        """(grid times, [(seq, values) per sensor]) for each block of rows. A
        sensor without frames (a table made with `empty`) gives no rows: its
        seq and values are empty, (rows, 0)."""
        for first in range(0, self.rows, BLOCK_FRAMES):
            count = min(BLOCK_FRAMES, self.rows - first)
            grid = self.grid_start + (first + np.arange(count)) * self.grid_step
            parts = []
            for _, segment, times, values, _ in self.sensors:
                if not len(times):
                    parts.append((np.zeros(count, np.uint64), np.zeros((count, 0), values.dtype)))
                    continue
                index = latest_frames(times, grid)
                low, high = int(index[0]), int(index[-1]) + 1
                parts.append((segment.seq[low:high][index - low],
                              values[low:high][index - low]))
            yield grid, parts


def latest_frames(times: np.ndarray, grid: np.ndarray) -> np.ndarray:
    """For each time of `grid`, the index of the latest of the frames at
    `times` (ascending sample times) at or before it; -1 before the first."""
    return np.searchsorted(times, grid, side="right") - 1


def aligned_segments(recording: Recording, raw: bool = False,
                     rate: float | None = None) -> list[AlignedTable]:
    """Each file of the recording on a time grid of its own (see `_aligned`),
    all at one `rate` (default the fastest sensor's in any file). A sensor
    without frames in a file (one silent until the recording moved on to the
    next) has empty rows there; the grid spans the others. Files where no
    sensor has frames are left out."""
    if rate is None:
        found = [r for number in range(len(recording.segments))
                 for r in _rates(_sensor_times(recording, number))]
        if not found:
            raise ValueError("the recording is too short to tell its rate: give one")
        rate = max(found)
    start, offset = _origin(recording), _clock_offset(recording)
    tables = [_aligned(recording, raw, rate, start, offset, number, empty=True)
              for number in range(len(recording.segments))]
    return [t for t in tables if t.rows]


def _sensor_times(rec, number):
    """(name, SensorSegment, sample times) of each sensor in file `number`."""
    out = []
    for name, run in rec.sensors.items():
        segment = run.segments[number]
        out.append((name, segment, np.asarray(segment.sample_time[:len(segment)],
                                              dtype=np.float64)))
    return out


def _rates(sensor_times):
    return [(len(t) - 1) / (t[-1] - t[0]) for _, _, t in sensor_times
            if len(t) > 1 and t[-1] > t[0]]


def _aligned(rec, raw, rate, start, offset, number=None, empty=False):
    """The recording's sensors on one time grid (of file `number`; None: the
    recording, which must be one file): `rate` rows a second (default the
    fastest sensor's rate), from the first time at which every sensor has a
    frame to the last time at which every one still has frames, each row
    holding each sensor's latest frame at that time (by sample time). With
    `empty`, a sensor without frames has empty rows."""
    if rate is not None and not rate > 0:
        raise ValueError("rate must be greater than 0")
    if number is None:
        if len(rec.segments) > 1:
            raise ValueError("%s continues in %s after a change of channel count: export it "
                             "without aligning" % (rec.path, rec.segments[1].path))
        number = 0
    sensors = []
    for name, segment, times in _sensor_times(rec, number):
        if not len(times) and not empty:
            raise ValueError("sensor %s has no frames to align" % name)
        values = _values(segment, raw)
        prefix = "raw" if _uses_raw(segment, raw) else "cal"
        sensors.append((name, segment, times, values, prefix))
    timed = [s[2] for s in sensors if len(s[2])]
    if not timed:
        return AlignedTable(0.0, 1.0, 0, sensors, start, offset)
    first = max(t[0] for t in timed)
    last = min(t[-1] for t in timed)
    if rate is None:
        rates = _rates([(None, None, t) for t in timed])
        if not rates:
            raise ValueError("the recording is too short to tell its rate: give one")
        rate = max(rates)
    step = 1.0 / rate
    rows = int(np.floor((last - first) / step + 1e-9)) + 1 if last >= first else 0
    return AlignedTable(first, step, rows, sensors, start, offset)


def _write_aligned_csv(table, f):
    f.write(",".join(table.columns) + "\r\n")
    for grid, parts in table.blocks():
        texts = ["%.6f,%.6f" % (g - table.start, g + table.offset) for g in grid]
        for seq, values in parts:
            integer = values.dtype.kind in "ui"
            rows = values.tolist()
            for i, row in enumerate(rows):
                text = map(str, row) if integer else map(format_value, row)
                texts[i] += ",%d,%s" % (seq[i], ",".join(text))
        f.write("\r\n".join(texts) + "\r\n")


def _write_aligned_npz(table, f):
    names = np.array(table.columns[2:], dtype=np.str_)
    n = table.rows
    with zipfile.ZipFile(f, "w", allowZip64=True) as archive:
        _npz_member(archive, "elapsed_s", np.float64, (n,),
                    (grid - table.start for grid, _ in table.blocks()))
        _npz_member(archive, "sample_time", np.float64, (n,),
                    (grid + table.offset for grid, _ in table.blocks()))
        _npz_member(archive, "values", np.float64, (n, len(names)),
                    (np.hstack([np.column_stack([seq.astype(np.float64), values])
                                for seq, values in parts]) for _, parts in table.blocks()))
        _npz_member(archive, "columns", names.dtype, names.shape, [names])
