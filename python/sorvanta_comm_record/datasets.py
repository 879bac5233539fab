"""Recordings as robot-learning datasets in the LeRobot v3.0 layout (Parquet
tables and JSON metadata), at the dataset's frame rate without losing a frame.

Each recording becomes one episode. Dataset frame k of an episode stands at
t_k = t_0 + k / fps (t_0: the episode's first tactile frame, on the recording's
frame times: `sample_time` where the recording has it, else `mono_time`) and
holds the latest tactile frame at or before t_k (`observation.tactile`), the
last W tactile frames at or before t_k, oldest first (`observation.tactile.window`,
the first frame repeated before W exist) and their times relative to t_k
(`observation.tactile.window_time`). With the default W every tactile frame is
in at least one window.

    from sorvanta_comm_record.datasets import export_lerobot
    export_lerobot(["grasp1.h5", "grasp2.h5"], "tactile_ds", fps=30, task="grasp the cup")

The recording is read in blocks: memory stays bounded whatever its length.
Needs the `[datasets]` extra (pyarrow; h5py from `[record]`).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import shutil
import tempfile
from collections.abc import Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import layout
from ._extras import require
from .recording import Recording, Segment

CODEBASE_VERSION = "v3.0"
CHUNKS_SIZE = 1000                # files per chunk folder
DATA_FILES_SIZE_MB = 100          # a new data file starts between episodes past this size
VIDEO_FILES_SIZE_MB = 200
DATA_PATH = "data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet"
TASKS_PATH = "meta/tasks.parquet"
EPISODES_PATH = "meta/episodes/chunk-000/file-000.parquet"
ARRAY2D_EXTENSION = "datasets.features.features.Array2DExtensionType"
INFO_KEY = "sorvanta"             # our own key in info.json: where the episodes came from

TACTILE = "observation.tactile"
WINDOW = "observation.tactile.window"
WINDOW_TIME = "observation.tactile.window_time"
INDEX_COLUMNS = ("timestamp", "frame_index", "episode_index", "index", "task_index")

QUANTILES = {"q01": 0.01, "q10": 0.10, "q50": 0.50, "q90": 0.90, "q99": 0.99}
BLOCK_FRAMES = 16384              # tactile frames read from the recording at a time
SAMPLE_ROWS = 4096                # rows kept per feature and episode for its quantiles


class DatasetError(ValueError):
    """The recordings cannot make one dataset; the message says which and why.
    Nothing has been written when it is raised."""


def export_lerobot(recordings: Sequence[str | os.PathLike[str]] | str | os.PathLike[str],
                   out_dir: str | os.PathLike[str], *, fps: int, task: str | None = None,
                   window: int | None = None, raw: bool = False,
                   overwrite: bool = False, sensor: str | None = None) -> dict[str, Any]:
    """Writes `recordings` (paths, one episode each, in order) as a LeRobot v3.0
    dataset into `out_dir` at `fps` dataset frames per second.

    `task`: every episode's task text (default: each recording's file name).
    `window`: rows of `observation.tactile.window` (default: enough for every
    tactile frame to be in a window). `sensor`: of recordings of several
    sensors, the one whose frames are exported. `raw`: raw values even where calibrated
    ones were recorded. An existing non-empty `out_dir` is refused unless
    `overwrite`. The dataset is written beside `out_dir` and moved into place at
    the end: an interrupted export leaves nothing behind.

    Returns a summary: `episodes`, `frames` (dataset frames), `tactile_frames`,
    `window`, `uncovered` (tactile frames in no window: 0 unless `window` is
    smaller than the default `full_window`), `full_window`, `path`.
    """
    pa = require("pyarrow", "datasets", "exporting a dataset")
    require("pyarrow.parquet", "datasets", "exporting a dataset")
    if isinstance(recordings, (str, os.PathLike)):
        recordings = [recordings]
    paths = [os.fspath(p) for p in recordings]
    if not paths:
        raise DatasetError("no recording given")
    fps = _positive_int(fps, "fps")
    if window is not None:
        window = _positive_int(window, "window")
    out_dir = os.fspath(out_dir)
    _check_target(out_dir, overwrite)

    episodes: list[_Episode] = []
    try:
        for path in paths:
            episodes.append(_Episode.open(path, raw, task, sensor))
        _check_widths(episodes)
        for episode in episodes:
            episode.scan(fps)
        full_window = max(e.needed_window for e in episodes)
        rows = window or full_window
        uncovered = sum(e.uncovered(rows) for e in episodes)
        parent = os.path.dirname(os.path.abspath(out_dir))
        staging = tempfile.mkdtemp(prefix=".%s.partial-" % os.path.basename(out_dir), dir=parent)
        try:
            _Writer(pa, staging, fps, rows, episodes).write()
            _move_into_place(staging, out_dir, overwrite)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
    finally:
        for episode in episodes:
            episode.close()
    return {"episodes": len(episodes), "frames": sum(e.dataset_frames for e in episodes),
            "tactile_frames": sum(e.frames for e in episodes), "window": rows,
            "full_window": full_window, "uncovered": uncovered, "path": out_dir}


def _positive_int(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise DatasetError("%s must be a whole number of at least 1, not %r" % (name, value))
    return int(value)


def _check_target(out_dir, overwrite):
    if os.path.lexists(out_dir):
        if not os.path.isdir(out_dir):
            raise DatasetError("%s exists and is not a directory" % out_dir)
        if os.listdir(out_dir) and not overwrite:
            raise DatasetError("%s exists and is not empty (--overwrite replaces it)" % out_dir)


def _move_into_place(staging, out_dir, overwrite):
    if not os.path.lexists(out_dir):
        os.rename(staging, out_dir)
        return
    if not os.listdir(out_dir):
        os.rmdir(out_dir)
        os.rename(staging, out_dir)
        return
    if not overwrite:  # appeared while the dataset was written
        raise DatasetError("%s exists and is not empty (--overwrite replaces it)" % out_dir)
    old = tempfile.mkdtemp(prefix=".%s.old-" % os.path.basename(out_dir),
                           dir=os.path.dirname(os.path.abspath(out_dir)))
    os.rmdir(old)
    os.rename(out_dir, old)
    os.rename(staging, out_dir)
    shutil.rmtree(old, ignore_errors=True)


def _frame_times(segment: Segment):
    """The frame times an episode stands on: sample times where recorded."""
    times = getattr(segment, "sample_time", None)
    if times is None and "sample_time" in segment.file:
        times = segment.file["sample_time"]
    return segment.mono_time if times is None else times


def dataset_frame_of(times: np.ndarray, t0: float, fps: int) -> np.ndarray:
    """For each time t, the first dataset frame k with t0 + k / fps >= t."""
    k = np.maximum(np.ceil((times - t0) * fps).astype(np.int64), 0)
    # The product may land one off the definition; the definition decides.
    k = np.where((k > 0) & (t0 + (k - 1) / fps >= times), k - 1, k)
    return np.where(t0 + k / fps < times, k + 1, k)


@dataclass
class _Episode:
    path: str
    recording: Recording
    source: Any          # the frames exported: the recording's, or one sensor's of several
    raw: bool
    task: str
    sensor: str | None = None
    frames: int = 0
    t0: float = 0.0
    t_last: float = 0.0
    last_k: int = 0
    needed_window: int = 1
    # frames per dataset frame interval -> how many intervals hold that many
    run_counts: dict[int, int] = field(default_factory=dict)

    @classmethod
    def open(cls, path, raw, task, sensor=None):
        try:
            recording = Recording(path)
        except FileNotFoundError:
            raise DatasetError("no such recording: %s" % path) from None
        except (OSError, ValueError) as e:
            raise DatasetError(str(e).splitlines()[0] if str(e) else repr(e)) from None
        try:
            source, name = _sensor_frames(recording, path, sensor)
            if source.frames == 0:
                raise DatasetError("%s holds no frames%s" % (path, " of sensor %s" % name
                                                             if name else ""))
        except BaseException:
            recording.close()
            raise
        return cls(path, recording, source, raw,
                   task if task is not None else os.path.basename(path), name)

    @property
    def segments(self):
        return [s for s in self.source.segments if len(s)]

    def values(self, segment):
        if self.raw or segment.calibrated is None:
            return segment.raw
        return segment.calibrated

    @property
    def calibrated(self):
        return not self.raw and self.source.calibrated is not None

    @property
    def width(self):
        return self.values(self.source).shape[1]

    @property
    def labels(self):
        return layout.value_labels("cal" if self.calibrated else "raw", self.width)

    @property
    def dataset_frames(self):
        return self.last_k + 1

    def blocks(self, with_values: bool) -> Iterator[tuple[np.ndarray, np.ndarray | None]]:
        """The episode's frame times (non-decreasing) and, if asked, values as float32, in blocks."""
        latest = -math.inf
        for segment in self.segments:
            times, values, n = _frame_times(segment), self.values(segment), len(segment)
            for first in range(0, n, BLOCK_FRAMES):
                last = min(n, first + BLOCK_FRAMES)
                t = np.maximum.accumulate(np.maximum(np.asarray(times[first:last], np.float64),
                                                     latest))
                latest = float(t[-1])
                v = np.asarray(values[first:last]).astype(np.float32) if with_values else None
                yield t, v

    def scan(self, fps):
        """First pass over the frame times: t_0, the last dataset frame, and how
        many tactile frames fall between consecutive dataset frames."""
        carry_k, carry_n, counts = None, 0, {}
        for t, _ in self.blocks(False):
            if self.frames == 0:
                self.t0 = float(t[0])
            self.frames += len(t)
            self.t_last = float(t[-1])
            ks, n = np.unique(dataset_frame_of(t, self.t0, fps), return_counts=True)
            if carry_k is not None and ks[0] == carry_k:
                n[0] += carry_n
            elif carry_k is not None:
                counts[carry_n] = counts.get(carry_n, 0) + 1
            for c in n[:-1].tolist():
                counts[c] = counts.get(c, 0) + 1
            carry_k, carry_n = int(ks[-1]), int(n[-1])
        counts[carry_n] = counts.get(carry_n, 0) + 1
        self.last_k = carry_k
        self.run_counts = counts
        span = self.t_last - self.t0
        rate_window = math.ceil((self.frames - 1) / span / fps) if span > 0 else 1
        self.needed_window = max(max(counts), rate_window, 1)

    def uncovered(self, rows):
        return sum(times * (c - rows) for c, times in self.run_counts.items() if c > rows)

    @property
    def rate(self):
        span = self.t_last - self.t0
        return (self.frames - 1) / span if span > 0 else None

    def unix_t0(self):
        first = self.segments[0]
        offset = float(first.host_time[0]) - float(first.mono_time[0])
        return self.t0 + offset

    def parameter_hash(self):
        blob = self.source.metadata.get("parameter_file")
        return hashlib.sha256(blob).hexdigest() if blob else None

    def close(self):
        self.recording.close()


def _sensor_frames(recording, path, sensor):
    """The frames to export of `recording` and the sensor's name (None for a
    recording of one sensor, unless it was named): a recording of several
    sensors needs `sensor`."""
    sensors = recording.sensors
    if sensor is None:
        if len(sensors) == 1:
            return next(iter(sensors.values())), None
        raise DatasetError("%s holds several sensors (%s): choose one with --sensor NAME"
                           % (path, ", ".join(sensors)))
    if sensor not in sensors:
        raise DatasetError("%s has no sensor %s (it holds %s)" % (path, sensor, ", ".join(sensors)))
    return sensors[sensor], sensor


def _check_widths(episodes):
    first = episodes[0]
    for episode in episodes:
        for segment in episode.segments:
            width = episode.values(segment).shape[1]
            kind = "calibrated" if not episode.raw and segment.calibrated is not None else "raw"
            if width != first.width or (kind == "calibrated") != first.calibrated:
                raise DatasetError(
                    "%s holds %d %s values per frame where %s holds %d %s: one dataset holds one "
                    "kind and count of values (export them separately, or --raw)"
                    % (segment.path, width, kind, first.path, first.width,
                       "calibrated" if first.calibrated else "raw"))


class _Stats:
    """Statistics of one feature over one episode, per channel, in bounded memory:
    exact min, max, mean and std; quantiles of an evenly thinned sample."""

    def __init__(self):
        self.count = 0            # dataset frames
        self.rows = 0             # values per channel seen (frames x window rows)
        self.min = self.max = self.sum = self.sumsq = None
        self.sample: list[np.ndarray] = []
        self.sampled = 0          # rows in the sample
        self.sampled_rows = 0     # rows the sample was drawn from
        self.stride = 1

    def add(self, frames: int, values: np.ndarray, weights: np.ndarray | None = None):
        """`values`: rows x channels, the rows of `frames` dataset frames; with
        `weights`, row i stands for weights[i] rows (0: none)."""
        rows = values.astype(np.float64)
        if weights is not None:
            # Rows that count for nothing lead (the frames before this block's
            # windows) and are skipped as a view; elsewhere they are taken out.
            absent = np.flatnonzero(weights == 0)
            if len(absent) and absent[-1] != len(absent) - 1:
                rows, weights = rows[weights > 0], weights[weights > 0]
            else:
                rows, weights = rows[len(absent):], weights[len(absent):]
        if not len(rows):
            return
        s, ss = rows.sum(axis=0), np.einsum("ij,ij->j", rows, rows)
        count = len(rows)
        if weights is not None:
            # Σ w x = Σ x + Σ (w - 1) x over the few rows shown more than once.
            more = np.flatnonzero(weights != 1)
            extra, again = (weights[more] - 1).astype(np.float64), rows[more]
            s, ss = s + extra @ again, ss + extra @ np.square(again)
            count += int(extra.sum())
        lo, hi = rows.min(axis=0), rows.max(axis=0)
        if self.min is None:
            self.min, self.max, self.sum, self.sumsq = lo, hi, s, ss
        else:
            self.min, self.max = np.minimum(self.min, lo), np.maximum(self.max, hi)
            self.sum, self.sumsq = self.sum + s, self.sumsq + ss
        # Every stride-th row is kept for the quantiles (rows shown more than
        # once are sampled once: the quantiles are approximate anyway).
        picked = rows[(-self.sampled_rows) % self.stride::self.stride].copy()
        self.sampled_rows += len(rows)
        self.sample.append(picked)
        self.sampled += len(picked)
        self.rows += count
        self.count += frames
        while self.sampled > 2 * SAMPLE_ROWS:
            kept = np.concatenate(self.sample)[::2]
            self.sample, self.sampled, self.stride = [kept], len(kept), self.stride * 2

    def result(self) -> dict[str, np.ndarray]:
        mean = self.sum / self.rows
        var = np.maximum(self.sumsq / self.rows - np.square(mean), 0.0)
        out = {"min": self.min, "max": self.max, "mean": mean, "std": np.sqrt(var),
               "count": np.array([self.count], dtype=np.int64)}
        quantiles = np.quantile(np.concatenate(self.sample), list(QUANTILES.values()), axis=0)
        out.update(zip(QUANTILES, quantiles))
        return out


def aggregate(per_episode: Iterable[dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
    """One feature's statistics over several episodes: counts weigh the means,
    variances (with each episode's offset from the mean) and quantiles."""
    stats = list(per_episode)
    counts = np.array([s["count"][0] for s in stats], dtype=np.float64)
    total = counts.sum()
    weights = counts / total
    mean = sum(w * s["mean"] for w, s in zip(weights, stats))
    var = sum(w * (np.square(s["std"]) + np.square(s["mean"] - mean)) for w, s in zip(weights, stats))
    out = {"min": np.min([s["min"] for s in stats], axis=0),
           "max": np.max([s["max"] for s in stats], axis=0),
           "mean": mean, "std": np.sqrt(var), "count": np.array([int(total)], dtype=np.int64)}
    for name in QUANTILES:
        out[name] = sum(w * s[name] for w, s in zip(weights, stats))
    return out


class _BackgroundWriter:
    """A Parquet writer that encodes one batch on a thread of its own while the
    next is gathered (Arrow releases the interpreter lock meanwhile); at most
    one batch waits."""

    def __init__(self, writer):
        self.writer = writer
        self.pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="parquet")
        self.pending = None

    def write(self, batch):
        self.wait()
        self.pending = self.pool.submit(self.writer.write_batch, batch)

    def wait(self):
        if self.pending is not None:
            pending, self.pending = self.pending, None
            pending.result()

    def close(self):
        try:
            self.wait()
        finally:
            self.pool.shutdown(wait=True)
            self.writer.close()


class _Writer:
    """Writes the dataset's files into `root`."""

    def __init__(self, pa, root, fps, rows, episodes):
        self.pa = pa
        self.pq = require("pyarrow.parquet", "datasets", "exporting a dataset")
        self.root, self.fps, self.rows, self.episodes = root, fps, rows, episodes
        self.width = episodes[0].width
        self.tasks = list(dict.fromkeys(e.task for e in episodes))
        self.window_type = _array2d_type(pa, (rows, self.width))
        self.schema = pa.schema([
            (TACTILE, pa.list_(pa.float32(), self.width)),
            (WINDOW, self.window_type),
            (WINDOW_TIME, pa.list_(pa.float32(), rows)),
            ("timestamp", pa.float32()),
            ("frame_index", pa.int64()),
            ("episode_index", pa.int64()),
            ("index", pa.int64()),
            ("task_index", pa.int64()),
        ])

    def write(self):
        os.makedirs(os.path.join(self.root, "meta"))
        chunk, file_index, writer, path = 0, 0, None, None
        index = 0
        episode_rows, all_stats = [], []
        try:
            for number, episode in enumerate(self.episodes):
                if writer is None:
                    path = os.path.join(self.root, DATA_PATH.format(chunk_index=chunk,
                                                                    file_index=file_index))
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    writer = _BackgroundWriter(self.pq.ParquetWriter(path, self.schema))
                stats = self._write_episode(writer, episode, number, index)
                all_stats.append(stats)
                episode_rows.append((episode, number, chunk, file_index, index, stats))
                index += episode.dataset_frames
                writer.wait()
                if os.path.getsize(path) >= DATA_FILES_SIZE_MB * 1024 * 1024:
                    writer.close()
                    writer = None
                    file_index += 1
                    if file_index == CHUNKS_SIZE:
                        chunk, file_index = chunk + 1, 0
        finally:
            if writer is not None:
                writer.close()
        self._write_tasks()
        self._write_episodes(episode_rows)
        features = list(all_stats[0])
        stats = {name: {k: v.tolist() for k, v in aggregate(s[name] for s in all_stats).items()}
                 for name in features}
        _write_json(os.path.join(self.root, "meta", "stats.json"), stats)
        _write_json(os.path.join(self.root, "meta", "info.json"), self._info(index))

    def _write_episode(self, writer, episode, number, first_index):
        pa, rows, fps = self.pa, self.rows, self.fps
        stats = {name: _Stats() for name in (TACTILE, WINDOW, WINDOW_TIME) + INDEX_COLUMNS}
        task_index = self.tasks.index(episode.task)
        offsets = np.arange(-rows + 1, 1)
        tail_t = np.empty(0)
        tail_v = np.empty((0, self.width), np.float32)
        seen = 0        # tactile frames before the current block
        next_k = 0
        blocks = episode.blocks(True)
        block = next(blocks, None)
        while block is not None:
            t, v = block
            block = next(blocks, None)
            k_blk = dataset_frame_of(t, episode.t0, fps)
            # A dataset frame is written once no later tactile frame can belong to it.
            k_end = episode.last_k + 1 if block is None else int(k_blk[-1])
            times = np.concatenate([tail_t, t])
            values = np.concatenate([tail_v, v])
            base = seen - len(tail_t)     # frame number of times[0]
            if k_end > next_k:
                ks = np.arange(next_k, k_end, dtype=np.int64)
                t_k = episode.t0 + ks / fps
                latest = np.searchsorted(k_blk, ks, side="right") - 1 + seen
                frames = np.maximum(latest[:, None] + offsets[None, :], 0) - base
                window = values[frames]
                window_time = (times[frames] - t_k[:, None]).astype(np.float32)
                tactile = values[latest - base]
                scalars = {"timestamp": (ks / fps).astype(np.float32),
                           "frame_index": ks,
                           "episode_index": np.full(len(ks), number, np.int64),
                           "index": ks + first_index,
                           "task_index": np.full(len(ks), task_index, np.int64)}
                writer.write(self._batch(tactile, window, window_time, scalars))
                stats[TACTILE].add(len(ks), tactile)
                # The window's rows are tactile frames: each counted as often as it is shown.
                stats[WINDOW].add(len(ks), values, np.bincount(frames.reshape(-1),
                                                               minlength=len(values)))
                stats[WINDOW_TIME].add(len(ks), window_time)
                for name, column in scalars.items():
                    stats[name].add(len(ks), column.reshape(-1, 1))
                next_k = k_end
            seen += len(t)
            keep = min(rows, len(times))
            tail_t, tail_v = times[len(times) - keep:], values[len(values) - keep:]
        return {name: s.result() for name, s in stats.items()}

    def _batch(self, tactile, window, window_time, scalars):
        pa = self.pa
        n, rows, width = window.shape
        inner = pa.ListArray.from_arrays(_arrow(pa, np.arange(0, n * rows * width + 1, width,
                                                              dtype=np.int32)), _arrow(pa, window))
        outer = pa.ListArray.from_arrays(_arrow(pa, np.arange(0, n * rows + 1, rows,
                                                              dtype=np.int32)), inner)
        columns = [
            pa.FixedSizeListArray.from_arrays(_arrow(pa, tactile),
                                              type=self.schema.field(TACTILE).type),
            pa.ExtensionArray.from_storage(self.window_type, outer),
            pa.FixedSizeListArray.from_arrays(_arrow(pa, window_time),
                                              type=self.schema.field(WINDOW_TIME).type),
        ] + [_arrow(pa, scalars[name]) for name in INDEX_COLUMNS]
        return pa.RecordBatch.from_arrays(columns, schema=self.schema)

    def _write_tasks(self):
        # The loader reads this table with its index (the task text) restored
        # from the pandas metadata; without it every task reads as its number.
        pa = self.pa
        pandas_meta = {
            "index_columns": ["__index_level_0__"],
            "column_indexes": [{"name": None, "field_name": None, "pandas_type": "unicode",
                                "numpy_type": "object", "metadata": {"encoding": "UTF-8"}}],
            "columns": [
                {"name": "task_index", "field_name": "task_index", "pandas_type": "int64",
                 "numpy_type": "int64", "metadata": None},
                {"name": None, "field_name": "__index_level_0__", "pandas_type": "unicode",
                 "numpy_type": "object", "metadata": None},
            ],
            "creator": {"library": "pyarrow", "version": pa.__version__},
            "pandas_version": "2.2.0",
        }
        schema = pa.schema([("task_index", pa.int64()), ("__index_level_0__", pa.large_string())],
                           metadata={b"pandas": json.dumps(pandas_meta).encode()})
        table = pa.table([pa.array(range(len(self.tasks)), pa.int64()),
                          pa.array(self.tasks, pa.large_string())], schema=schema)
        self.pq.write_table(table, os.path.join(self.root, TASKS_PATH))

    def _write_episodes(self, episode_rows):
        pa = self.pa
        columns: dict[str, list] = {name: [] for name in (
            "episode_index", "tasks", "length", "data/chunk_index", "data/file_index",
            "dataset_from_index", "dataset_to_index", "meta/episodes/chunk_index",
            "meta/episodes/file_index")}
        stat_columns: dict[str, list] = {}
        for episode, number, chunk, file_index, first, stats in episode_rows:
            for name, value in (("episode_index", number), ("tasks", [episode.task]),
                                ("length", episode.dataset_frames), ("data/chunk_index", chunk),
                                ("data/file_index", file_index), ("dataset_from_index", first),
                                ("dataset_to_index", first + episode.dataset_frames),
                                ("meta/episodes/chunk_index", 0), ("meta/episodes/file_index", 0)):
                columns[name].append(value)
            for feature, values in stats.items():
                for stat, array in values.items():
                    stat_columns.setdefault("stats/%s/%s" % (feature, stat), []).append(
                        array.tolist())
        arrays = {name: pa.array(values, pa.list_(pa.string()) if name == "tasks" else pa.int64())
                  for name, values in columns.items()}
        for name, values in stat_columns.items():
            arrays[name] = pa.array(values, pa.list_(pa.int64() if name.endswith("/count")
                                                     else pa.float64()))
        path = os.path.join(self.root, EPISODES_PATH)
        os.makedirs(os.path.dirname(path))
        self.pq.write_table(pa.table(arrays), path)

    def _info(self, total_frames):
        def feature(dtype, shape, names=None):
            return {"dtype": dtype, "shape": list(shape), "names": names}

        features = {
            TACTILE: feature("float32", [self.width], self.episodes[0].labels),
            WINDOW: feature("float32", [self.rows, self.width]),
            WINDOW_TIME: feature("float32", [self.rows]),
            "timestamp": feature("float32", [1]),
        }
        for name in INDEX_COLUMNS[1:]:
            features[name] = feature("int64", [1])
        return {
            "codebase_version": CODEBASE_VERSION,
            "robot_type": None,
            "total_episodes": len(self.episodes),
            "total_frames": total_frames,
            "total_tasks": len(self.tasks),
            "chunks_size": CHUNKS_SIZE,
            "data_files_size_in_mb": DATA_FILES_SIZE_MB,
            "video_files_size_in_mb": VIDEO_FILES_SIZE_MB,
            "fps": self.fps,
            "splits": {"train": "0:%d" % len(self.episodes)},
            "data_path": DATA_PATH,
            "video_path": None,
            "features": features,
            INFO_KEY: {
                "source": "sorvanta tactile skin recordings",
                "window": self.rows,
                "episodes": [{
                    "episode_index": number,
                    "recording": os.path.abspath(e.path),
                    "files": [s.path for s in e.segments],
                    "t0_unix": e.unix_t0(),
                    "t0_monotonic": e.t0,
                    "tactile_frames": e.frames,
                    "tactile_rate_hz": e.rate,
                    "values": "calibrated" if e.calibrated else "raw",
                    "sensor": e.sensor,
                    "protocol": e.source.metadata.get("protocol"),
                    "parameter_file_sha256": e.parameter_hash(),
                } for number, e in enumerate(self.episodes)],
            },
        }


def _arrow(pa, array):
    """A flat Arrow array over a NumPy array's memory (no copy, no conversion)."""
    array = np.ascontiguousarray(array).reshape(-1)
    return pa.Array.from_buffers(pa.from_numpy_dtype(array.dtype), len(array),
                                 [None, pa.py_buffer(array)])


def _array2d_type(pa, shape, dtype="float32"):
    """The Arrow extension type under which the datasets library stores a 2-D
    array feature: nested lists, the shape and value type as metadata."""

    class Array2DExtensionType(pa.ExtensionType):
        def __init__(self, shape, dtype):
            self.shape, self.value_type = tuple(shape), dtype
            super().__init__(pa.list_(pa.list_(pa.from_numpy_dtype(np.dtype(dtype)))),
                             ARRAY2D_EXTENSION)

        def __arrow_ext_serialize__(self):
            return json.dumps((list(self.shape), self.value_type)).encode()

        @classmethod
        def __arrow_ext_deserialize__(cls, storage_type, serialized):
            shape, dtype = json.loads(serialized)
            return cls(shape, dtype)

    return Array2DExtensionType(shape, dtype)


def _write_json(path, data):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=4)
        f.write("\n")
