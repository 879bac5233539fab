"""LeRobot v3.0 dataset export: the files read back with pyarrow (and pandas,
as the library's loader reads them) against the layout and against the
recordings, frame by frame."""

import json
import math
import os
import signal
import subprocess
import sys
import textwrap
import time
from types import SimpleNamespace

import h5py
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from sorvanta_comm_cli.main import main
from sorvanta_comm_record import Recorder
from sorvanta_comm_record.datasets import export_lerobot

FPS = 30
LIBRARY_COLUMNS = ("timestamp", "frame_index", "episode_index", "index", "task_index")


def frame_times(n, rate=1000.0, jitter=0.0003, pause_at=None, pause=0.3, seed=0):
    """Increasing frame times at `rate` with jitter, and a pause after frame `pause_at`."""
    rng = np.random.default_rng(seed)
    t = 5000.0 + np.arange(n) / rate + rng.uniform(-jitter, jitter, n)
    if pause_at is not None:
        t[pause_at:] += pause
    return np.maximum.accumulate(t)


def record(path, times, channels=4, outputs=None, widths=None, seq_start=0):
    """A recording of frames at `times` whose value 0 is the frame's number;
    `widths` (raw channels per frame) makes follow-on files where it changes.
    Sample times lie 0.2 ms before the reads' times."""
    n = len(times)
    seq = np.arange(seq_start, seq_start + n, dtype=np.uint64)
    widths = np.full(n, channels) if widths is None else np.asarray(widths)
    meta = {"protocol": 1, "channels": int(widths[0]), "outputs": outputs or 0,
            "parameter_file": b"\x92\x01\x90" if outputs else None, "port": "/dev/ttyACM0"}
    with Recorder(path, meta) as recorder:
        starts = np.flatnonzero(np.diff(widths, prepend=-1))
        for first, last in zip(starts, list(starts[1:]) + [n]):
            for a in range(first, last, 700):
                b = min(last, a + 700)
                s, w = seq[a:b], int(widths[a])
                raw = ((np.arange(w)[None, :] * 7 + s[:, None] * 3) % 65536).astype(np.uint16)
                raw[:, 0] = s % 65536
                cal = None if outputs is None else s[:, None] * 0.5 + np.arange(outputs) / 3
                mono = np.asarray(times[a:b], dtype=np.float64)
                recorder.write(SimpleNamespace(raw=raw, calibrated=cal, seq=s, mono_time=mono,
                                               host_time=1.7e9 + mono, sample_time=mono - 2e-4))
        paths = list(recorder.paths)
    for p in paths:  # files of a recorder that keeps no sample times get them here
        with h5py.File(p, "a") as f:
            if "sample_time" not in f:
                f.create_dataset("sample_time", data=f["mono_time"][:] - 2e-4)
    return paths


def recorded(paths, raw):
    """The frame times and values (as float32) of a recording's files, in order."""
    times, values = [], []
    for p in paths:
        with h5py.File(p, "r") as f:
            times.append(f["sample_time"][:])
            key = "raw" if raw or "calibrated" not in f else "calibrated"
            values.append(f[key][:].astype(np.float32))
    return np.concatenate(times), np.concatenate(values)


def read_dataset(root):
    info = json.loads((root / "meta" / "info.json").read_text())
    data = [pq.read_table(p) for p in sorted((root / "data").rglob("*.parquet"))]
    return info, data


def check_dataset(root, episodes, fps, raw=False, window=None, tasks=None):
    """Checks the dataset in `root` against `episodes` (each the list of a recording's files)."""
    info, tables = read_dataset(root)
    expected = [recorded(paths, raw) for paths in episodes]
    width = expected[0][1].shape[1]

    # The window that holds every tactile frame: the most frames between two
    # dataset frames, and at least the tactile rate over the dataset rate.
    def interval_counts(t):
        ks = np.array([math.ceil(x) for x in np.round((t - t[0]) * fps, 9)])
        return np.bincount(ks)
    full = max(max(interval_counts(t).max(),
                   math.ceil((len(t) - 1) / (t[-1] - t[0]) / fps)) for t, _ in expected)
    rows = window or full

    assert info["codebase_version"] == "v3.0" and info["robot_type"] is None
    assert (info["chunks_size"], info["data_files_size_in_mb"], info["video_files_size_in_mb"]) \
        == (1000, 100, 200)
    assert info["fps"] == fps and info["video_path"] is None
    assert info["data_path"] == "data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet"
    assert info["total_episodes"] == len(episodes)
    assert info["splits"] == {"train": "0:%d" % len(episodes)}
    features = info["features"]
    prefix = "raw" if raw or "cal" not in features["observation.tactile"]["names"][0] else "cal"
    assert features["observation.tactile"] == {
        "dtype": "float32", "shape": [width], "names": ["%s%d" % (prefix, i) for i in range(width)]}
    assert features["observation.tactile.window"] == {"dtype": "float32", "shape": [rows, width],
                                                      "names": None}
    assert features["observation.tactile.window_time"]["shape"] == [rows]
    assert features["timestamp"]["dtype"] == "float32"
    for name in LIBRARY_COLUMNS:
        assert features[name]["shape"] == [1]
        assert features[name]["dtype"] == ("float32" if name == "timestamp" else "int64")
    sources = info["sorvanta"]["episodes"]
    assert [s["recording"] for s in sources] == [os.path.abspath(p[0]) for p in episodes]

    table = tables[0] if len(tables) == 1 else None
    assert table is not None
    schema = table.schema
    for name in LIBRARY_COLUMNS:
        assert str(schema.field(name).type) == ("float" if name == "timestamp" else "int64")
    for name, size in (("observation.tactile", width), ("observation.tactile.window_time", rows)):
        kind = schema.field(name).type
        assert pa.types.is_fixed_size_list(kind) and kind.list_size == size
        assert kind.value_type == pa.float32()
    window_field = schema.field("observation.tactile.window")
    kind = window_field.type
    assert pa.types.is_list(kind) and pa.types.is_list(kind.value_type)
    assert kind.value_type.value_type == pa.float32()
    assert window_field.metadata[b"ARROW:extension:name"] \
        == b"datasets.features.features.Array2DExtensionType"
    assert json.loads(window_field.metadata[b"ARROW:extension:metadata"]) == [[rows, width],
                                                                               "float32"]

    columns = {name: table.column(name).to_numpy() for name in LIBRARY_COLUMNS}
    tactile = np.stack(table.column("observation.tactile").to_pylist()).astype(np.float32)
    window_values = np.array(table.column("observation.tactile.window").to_pylist(), np.float32)
    window_time = np.array(table.column("observation.tactile.window_time").to_pylist(), np.float32)
    assert info["total_frames"] == table.num_rows
    np.testing.assert_array_equal(columns["index"], np.arange(table.num_rows))

    first = 0
    task_names = tasks or [os.path.basename(p[0]) for p in episodes]
    all_tasks = list(dict.fromkeys(task_names))
    for number, (t, values) in enumerate(expected):
        mine = columns["episode_index"] == number
        k = columns["frame_index"][mine]
        last_k = next(j for j in range(10**7) if t[0] + j / fps >= t[-1])
        np.testing.assert_array_equal(k, np.arange(last_k + 1))
        np.testing.assert_array_equal(columns["timestamp"][mine], (k / fps).astype(np.float32))
        assert set(columns["task_index"][mine]) == {all_tasks.index(task_names[number])}
        t_k = t[0] + k / fps
        latest = np.searchsorted(t, t_k, side="right") - 1
        np.testing.assert_array_equal(tactile[mine], values[latest])
        frames = np.maximum(latest[:, None] + np.arange(-rows + 1, 1)[None, :], 0)
        np.testing.assert_array_equal(window_values[mine], values[frames])
        np.testing.assert_allclose(window_time[mine], t[frames] - t_k[:, None], atol=1e-6)
        assert (window_time[mine] <= 0).all()
        if rows >= full:  # every tactile frame, in order, with its exact value
            seen = np.unique(frames)
            np.testing.assert_array_equal(seen, np.arange(len(t)))
        assert sources[number]["t0_monotonic"] == pytest.approx(t[0], abs=1e-9)
        assert sources[number]["t0_unix"] == pytest.approx(t[0] + 1.7e9, abs=1e-6)
        first += len(k)

    episodes_table = pq.read_table(root / "meta" / "episodes" / "chunk-000" / "file-000.parquet")
    ep = episodes_table.to_pydict()
    lengths = [int(np.sum(columns["episode_index"] == i)) for i in range(len(episodes))]
    assert ep["episode_index"] == list(range(len(episodes)))
    assert ep["length"] == lengths
    assert ep["dataset_from_index"] == list(np.cumsum([0] + lengths[:-1]))
    assert ep["dataset_to_index"] == list(np.cumsum(lengths))
    assert ep["tasks"] == [[name] for name in task_names]
    assert ep["data/chunk_index"] == ep["data/file_index"] == [0] * len(episodes)
    assert ep["meta/episodes/chunk_index"] == ep["meta/episodes/file_index"] == [0] * len(episodes)
    assert ep["stats/observation.tactile/count"] == [[n] for n in lengths]
    assert len(ep["stats/observation.tactile.window/mean"][0]) == width

    # The loader reads the tasks with pandas: the task text is the index.
    tasks_frame = pq.read_table(root / "meta" / "tasks.parquet").to_pandas()
    assert list(tasks_frame.index) == all_tasks
    assert list(tasks_frame["task_index"]) == list(range(len(all_tasks)))
    assert str(pq.read_schema(root / "meta" / "tasks.parquet").field("__index_level_0__").type) \
        == "large_string"

    stats = json.loads((root / "meta" / "stats.json").read_text())
    assert set(stats) == set(features)
    for name in ("observation.tactile", "observation.tactile.window"):
        for stat in ("min", "max", "mean", "std", "q01", "q10", "q50", "q90", "q99"):
            assert np.shape(stats[name][stat]) == (width,)
        assert stats[name]["count"] == [table.num_rows]
    np.testing.assert_array_equal(stats["observation.tactile"]["min"], tactile.min(axis=0))
    np.testing.assert_array_equal(stats["observation.tactile"]["max"], tactile.max(axis=0))
    np.testing.assert_allclose(stats["observation.tactile"]["mean"], tactile.astype(np.float64).mean(axis=0),
                               rtol=1e-9)
    np.testing.assert_allclose(stats["observation.tactile"]["std"],
                               tactile.astype(np.float64).std(axis=0), rtol=1e-6)
    np.testing.assert_allclose(stats["observation.tactile.window"]["mean"],
                               window_values.reshape(-1, width).astype(np.float64).mean(axis=0),
                               rtol=1e-9)
    assert stats["frame_index"]["max"] == [max(lengths) - 1]
    return info


def test_episodes_hold_every_tactile_frame(tmp_path):
    """Two raw recordings (one paused for 300 ms, one at another rate) and a
    calibrated one whose raw width changed midway (a follow-on file)."""
    a = record(tmp_path / "grasp.h5", frame_times(2500, pause_at=1200))
    b = record(tmp_path / "lift.h5", frame_times(900, rate=333.0, jitter=0.0, seed=1),
               seq_start=70000)
    assert main(["export", a[0], b[0], "--lerobot", str(tmp_path / "ds"), "--fps", str(FPS)]) == 0
    check_dataset(tmp_path / "ds", [a, b], FPS)

    c = record(tmp_path / "cal.h5", frame_times(1500, rate=500.0, seed=2), outputs=3,
               widths=[4] * 600 + [6] * 900)
    assert len(c) == 2
    summary = export_lerobot([c[0], c[0]], tmp_path / "cal_ds", fps=50, task="press")
    assert summary["episodes"] == 2 and summary["uncovered"] == 0
    check_dataset(tmp_path / "cal_ds", [c, c], 50, tasks=["press", "press"])


def test_a_smaller_window_says_how_many_frames_no_window_holds(tmp_path, capsys):
    paths = record(tmp_path / "run.h5", frame_times(1000))
    assert main(["export", paths[0], "--lerobot", str(tmp_path / "ds"), "--fps", "25",
                 "--window", "10", "--task", "touch"]) == 0
    t, _ = recorded(paths, True)
    k = np.array([next(j for j in range(1000) if t[0] + j / 25 >= x) for x in t])
    expected = int(np.maximum(np.bincount(k) - 10, 0).sum())
    assert expected > 0
    err = capsys.readouterr().err
    assert "%d tactile frames are in no window (--window 10;" % expected in err
    check_dataset(tmp_path / "ds", [paths], 25, window=10, tasks=["touch"])


def test_bad_input_is_one_line_and_writes_nothing(tmp_path, capsys):
    four = record(tmp_path / "four.h5", frame_times(300))[0]
    five = record(tmp_path / "five.h5", frame_times(300), channels=5)[0]
    cal = record(tmp_path / "cal.h5", frame_times(300), outputs=2, widths=[4] * 100 + [5] * 200)[0]
    empty = tmp_path / "empty.h5"
    Recorder(empty, {"protocol": 1, "channels": 4, "outputs": 0, "parameter_file": None,
                     "port": "x"}).close()
    text = tmp_path / "notes.txt"
    text.write_text("not a recording\n")
    full = tmp_path / "full"
    full.mkdir()
    (full / "keep").write_text("x")
    out = str(tmp_path / "ds")
    cases = [
        ([four, five, "--lerobot", out, "--fps", "30"], 1, "five.h5 holds 5 raw values per frame"),
        ([cal, "--lerobot", out, "--fps", "30", "--raw"], 1, "cal-2.h5 holds 5 raw values"),
        ([four, str(empty), "--lerobot", out, "--fps", "30"], 1, "empty.h5 holds no frames"),
        ([four, str(text), "--lerobot", out, "--fps", "30"], 1, "notes.txt"),
        ([four, str(tmp_path / "gone.h5"), "--lerobot", out, "--fps", "30"], 1,
         "no such recording"),
        ([four, "--lerobot", str(full), "--fps", "30"], 1, "is not empty (--overwrite replaces it)"),
        ([four, "--lerobot", out], 2, "--fps N"),
        ([four, "--lerobot", out, "--fps", "0"], 2, "must be 1 or more"),
        ([four, five, "--csv", str(tmp_path / "x.csv")], 2, "one recording"),
        ([four, "--csv", str(tmp_path / "x.csv"), "--fps", "3"], 2, "--fps goes with --lerobot"),
    ]
    for words, status, message in cases:
        code = run_cli(["export"] + words)
        err = capsys.readouterr().err
        assert code == status, (words, err)
        assert message in err and len(err.strip().splitlines()) == 1, (words, err)
        assert not os.path.exists(out)
        assert not [p for p in os.listdir(tmp_path) if ".partial-" in p]
    assert os.listdir(full) == ["keep"]

    assert main(["export", four, "--lerobot", str(full), "--fps", "30", "--overwrite"]) == 0
    assert sorted(os.listdir(full)) == ["data", "meta"]
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".full.")]


def run_cli(words):
    """The command's exit status, usage errors (which argparse exits with) included."""
    try:
        return main(words)
    except SystemExit as e:
        return e.code


def test_ctrl_c_leaves_no_half_dataset(tmp_path):
    paths = record(tmp_path / "long.h5", frame_times(150_000, jitter=0.0), channels=128)
    out = tmp_path / "ds"
    child = subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", "export", paths[0],
                              "--lerobot", str(out), "--fps", "30"],
                             stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not any(p.startswith(".ds.partial-") for p in os.listdir(tmp_path)):
        assert child.poll() is None and time.monotonic() < deadline
        time.sleep(0.005)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 130, err
    assert "interrupted" in err
    assert not out.exists()
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".ds.")]


def test_without_pyarrow_the_command_names_the_extra(tmp_path):
    paths = record(tmp_path / "run.h5", frame_times(100))
    code = textwrap.dedent("""
        import sys
        sys.modules["pyarrow"] = None
        from sorvanta_comm_cli.main import main
        sys.exit(main(sys.argv[1:]))
    """)
    done = subprocess.run([sys.executable, "-c", code, "export", paths[0], "--lerobot",
                           str(tmp_path / "ds"), "--fps", "30"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip() == ("sorvanta export: error: exporting a dataset needs the Python "
                                   "package pyarrow: pip install 'sorvanta_comm_py[datasets]'")


def test_one_sensor_of_a_recording_of_several(tmp_path, capsys):
    meta = {"protocol": 1, "outputs": 0, "parameter_file": None, "port": "/dev/ttyACM0"}
    path = tmp_path / "hand.h5"
    times = {"thumb": frame_times(600), "index": frame_times(400, rate=500.0, seed=3)}
    with Recorder(path, {name: dict(meta, channels=3 + i) for i, name in enumerate(times)}) as rec:
        for i, (name, t) in enumerate(times.items()):
            seq = np.arange(len(t), dtype=np.uint64)
            raw = np.tile(np.arange(3 + i, dtype=np.uint16), (len(t), 1))
            raw[:, 0] = seq
            rec.write(name, SimpleNamespace(raw=raw, calibrated=None, seq=seq, mono_time=t,
                                            host_time=t + 1.7e9, sample_time=t - 2e-4))
    out = tmp_path / "ds"
    for words, status, message in [
        ([], 1, "holds several sensors (thumb, index): choose one with --sensor NAME"),
        (["--sensor", "ring"], 1, "has no sensor ring (it holds thumb, index)"),
    ]:
        assert run_cli(["export", str(path), "--lerobot", str(out), "--fps", "30"] + words) \
            == status
        assert message in capsys.readouterr().err and not out.exists()
    assert main(["export", str(path), "--lerobot", str(out), "--fps", "30", "--sensor",
                 "index"]) == 0
    info, (table,) = read_dataset(out)
    assert info["features"]["observation.tactile"]["shape"] == [4]
    assert info["sorvanta"]["episodes"][0]["sensor"] == "index"
    window = np.array(table.column("observation.tactile.window").to_pylist())
    np.testing.assert_array_equal(np.unique(window[:, :, 0]), np.arange(400))
    assert info["sorvanta"]["episodes"][0]["t0_monotonic"] == pytest.approx(
        times["index"][0] - 2e-4)

    single = record(tmp_path / "one.h5", frame_times(100))[0]
    assert run_cli(["export", single, "--lerobot", str(tmp_path / "x"), "--fps", "30",
                    "--sensor", "thumb"]) == 1
    assert "has no sensor thumb (it holds skin)" in capsys.readouterr().err
