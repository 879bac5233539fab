"""Exporting a recording to CSV or to a NumPy .npz file, block by block (a
recording may be far larger than memory).

Both hold one row per frame: seq, host_time (Unix seconds), elapsed_s (seconds
since the recording's first frame, on the monotonic clock) and the values,
calibrated when the recording has them, else raw (columns cal0, cal1, ... or
raw0, raw1, ..., as `sorvanta stream --csv` names them). A recording that
changed its channel count is exported into one file per segment, named like
the segments: out.csv, out-2.csv, ...
"""

from __future__ import annotations

import os
import zipfile

import numpy as np

from . import layout
from .recording import Recording, Segment

BLOCK_FRAMES = 4096


def format_value(value: float) -> str:
    """Shortest text that reads back as the same double ("1000", not "1000.0")."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def columns(segment: Segment) -> list[str]:
    """Column names of an export of `segment`."""
    prefix = "raw" if segment.calibrated is None else "cal"
    return ["seq", "host_time", "elapsed_s"] + layout.value_labels(prefix,
                                                                   segment.values.shape[1])


def export_csv(recording: Recording | str | os.PathLike[str],
               out: str | os.PathLike[str]) -> list[str]:
    """Writes `recording` (a Recording or a path) as CSV to `out`; returns the files written."""
    return _export(recording, out, _write_csv)


def export_npz(recording: Recording | str | os.PathLike[str],
               out: str | os.PathLike[str]) -> list[str]:
    """Writes `recording` (a Recording or a path) to `out` as a NumPy .npz file holding
    `seq` (uint64), `host_time`, `elapsed_s` (float64), `values` (frames x columns)
    and `columns` (the names of the values' columns); returns the files written."""
    return _export(recording, out, _write_npz)


def _export(recording, out, write):
    own = not isinstance(recording, Recording)
    rec = Recording(recording) if own else recording
    try:
        start = float(rec.mono_time[0]) if len(rec) else 0.0
        written = []
        for number, segment in enumerate(rec.segments, start=1):
            target = layout.segment_path(out, number)
            write(segment, target, start)
            written.append(target)
        return written
    finally:
        if own:
            rec.close()


def _blocks(segment, start):
    n = len(segment)
    for first in range(0, n, BLOCK_FRAMES):
        last = min(n, first + BLOCK_FRAMES)
        yield (segment.seq[first:last], segment.host_time[first:last],
               segment.mono_time[first:last] - start, segment.values[first:last])


def _write_csv(segment, target, start):
    integer = segment.values.dtype.kind in "ui"
    with open(target, "w", encoding="utf-8", newline="") as f:
        f.write(",".join(columns(segment)) + "\r\n")
        for seq, host, elapsed, values in _blocks(segment, start):
            rows = values.tolist()
            lines = []
            for i, row in enumerate(rows):
                text = map(str, row) if integer else map(format_value, row)
                lines.append("%d,%.6f,%.6f,%s" % (seq[i], host[i], elapsed[i], ",".join(text)))
            f.write("\r\n".join(lines) + "\r\n")


def _write_npz(segment, target, start):
    n = len(segment)
    width = segment.values.shape[1]
    names = np.array(columns(segment)[3:], dtype=np.str_)
    with zipfile.ZipFile(target, "w", allowZip64=True) as archive:
        def member(name, dtype, shape, parts):
            with archive.open(name + ".npy", "w", force_zip64=True) as f:
                header = {"descr": np.lib.format.dtype_to_descr(np.dtype(dtype)),
                          "fortran_order": False, "shape": shape}
                np.lib.format.write_array_header_2_0(f, header)
                for part in parts:
                    f.write(np.ascontiguousarray(part, dtype=dtype).tobytes())

        member("seq", np.uint64, (n,), (b[0] for b in _blocks(segment, start)))
        member("host_time", np.float64, (n,), (b[1] for b in _blocks(segment, start)))
        member("elapsed_s", np.float64, (n,), (b[2] for b in _blocks(segment, start)))
        member("values", segment.values.dtype, (n, width),
               (b[3] for b in _blocks(segment, start)))
        member("columns", names.dtype, names.shape, [names])

