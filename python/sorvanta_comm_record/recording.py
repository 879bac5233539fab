"""Reading recordings: finished, growing, or left behind by a killed recorder."""

from __future__ import annotations

import errno
import os
import time

from typing import Any

import numpy as np

from . import layout
from ._extras import require

LOCKED_WAIT = 2.0  # seconds an open waits for a file that a recorder is creating


class Segment:
    """One recording file: its datasets as lazy h5py arrays (nothing is read
    until sliced), its metadata, and its counts."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        h5py = require("h5py", "record", "reading a recording")
        self.path = os.fspath(path)
        # A file being written, or left open by a killed writer, opens only in
        # single-writer/multiple-reader mode; a closed one opens either way.
        # While a recorder creates the file (until that mode starts, a few
        # milliseconds) it is locked: the open is tried again for a while.
        deadline = time.monotonic() + LOCKED_WAIT
        while True:
            try:
                self.file = h5py.File(self.path, "r", swmr=True)
                break
            except FileNotFoundError:
                raise FileNotFoundError("no such recording: %s" % self.path) from None
            except OSError as e:
                if getattr(e, "errno", None) == errno.EAGAIN and time.monotonic() < deadline:
                    time.sleep(0.02)
                    continue
                raise OSError("cannot open %s: %s" % (self.path, _last_line(e))) from None
        try:
            attrs = self.file.attrs
            if attrs.get("format") != layout.FORMAT:
                raise ValueError("%s is not a recording of this package" % self.path)
            version = int(attrs.get("format_version", 0))
            if version > layout.FORMAT_VERSION:
                raise ValueError("%s is a recording of format version %d; this package reads "
                                 "version %d (upgrade it)" % (self.path, version,
                                                              layout.FORMAT_VERSION))
            self.metadata = _metadata(attrs)
            self.raw = self.file["raw"]
            self.host_time = self.file["host_time"]
            self.mono_time = self.file["mono_time"]
            self.seq = self.file["seq"]
            self.calibrated = self.file["calibrated"] if "calibrated" in self.file else None
            self._stats = self.file["stats"]
        except BaseException:
            self.file.close()
            raise

    def _frame_datasets(self):
        return [d for d in (self.raw, self.host_time, self.mono_time, self.seq, self.calibrated)
                if d is not None]

    def __len__(self) -> int:
        """Frames known to be complete: those the writer's last flush vouched for.
        Rows past them (after a kill or a failed write) may be partly written."""
        return min([int(self._stats[0])] + [d.shape[0] for d in self._frame_datasets()])

    @property
    def stats(self) -> dict[str, int]:
        """frames, dropped, malformed, empty as of the writer's last flush."""
        return dict(zip(layout.STATS, (int(v) for v in self._stats[...])))

    @property
    def values(self) -> Any:
        """The calibrated values when recorded, else the raw ones."""
        return self.calibrated if self.calibrated is not None else self.raw

    def refresh(self) -> None:
        """Sees what a writer has flushed since the file was opened."""
        for dataset in self._frame_datasets() + [self._stats]:
            dataset.refresh()

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> Segment:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self):
        return "<%s %s: %d frames of %d channels>" % (type(self).__name__, self.path,
                                                    len(self), self.metadata["channels"])


class Recording(Segment):
    """A recording: the first file's datasets and metadata, and in `segments` every
    file of the recording in order (itself first, then run-2.h5, ... written
    after a change of channel count). Closing it closes them all."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__(path)
        self.segments: list[Segment] = [self]
        try:
            ident = self.metadata.get("recording_id")
            number = 2
            while True:
                follow = layout.segment_path(self.path, number)
                if not os.path.exists(follow):
                    break
                segment = Segment(follow)
                if segment.metadata.get("recording_id") != ident \
                        or segment.metadata.get("segment") != number:
                    segment.close()
                    break
                self.segments.append(segment)
                number += 1
        except BaseException:
            self.close()
            raise

    @property
    def frames(self) -> int:
        """Frames in every segment."""
        return sum(len(s) for s in self.segments)

    def refresh(self):
        for segment in self.segments:
            Segment.refresh(segment)

    def close(self):
        for segment in reversed(self.segments):
            Segment.close(segment)


def open_recording(path: str | os.PathLike[str]) -> Recording:
    """Opens a recording (finished, still growing, or left by a killed recorder)."""
    return Recording(path)


def _metadata(attrs):
    meta = {}
    for key, value in attrs.items():
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        elif isinstance(value, np.ndarray) and key != "parameter_file":
            value = value.tolist()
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
