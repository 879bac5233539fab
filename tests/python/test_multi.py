"""Recordings of several sensors: the command line that names them, one file
(format version 2) on one clock, events, an unplug of one of them; read back
with h5py and `open_recording`."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import h5py
import numpy as np
import pytest

from sorvanta_comm_cli import sensors
from sorvanta_comm_cli.errors import UserError
from sorvanta_comm_cli.main import build_parser
from sorvanta_comm_record import Recorder, open_recording

sys.path.insert(0, str(Path(__file__).parent))
from test_record import make_batch, metadata, timed_batch  # noqa: E402
from test_record_cli import cli, start_cli, wait_for_frames  # noqa: E402

TWIN_WRITER = str(Path(__file__).with_name("twin_writer.py"))


def entries_of(*argv):
    args = build_parser().parse_args(["record", "-o", "x.h5", *argv])
    return sensors.sensor_entries(args)


# -- naming the sensors -----------------------------------------------------------

def test_sensors_ports_and_parameters_from_the_command_line(tmp_path):
    params = tmp_path / "thumb.msgpack"
    params.write_bytes(b"\x91\x01")
    entries = entries_of("--sensor", "thumb=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0",
                     "--sensor", "index_2=/dev/ttyACM1", "--sensor", "palm=/dev/x=y",
                     "-p", "thumb=%s" % params, "-p", "palm=4")
    assert [(s.name, s.port) for s in entries] == [
        ("thumb", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"),
        ("index_2", "/dev/ttyACM1"), ("palm", "/dev/x=y")]
    assert entries[0].params.path == str(params)
    assert (entries[1].params.protocol, entries[2].params.protocol) == (1, 4)
    # A -p without a name is every other sensor's; the single-port form names none.
    assert [s.params.protocol for s in entries_of("--sensor", "a=/dev/a", "--sensor", "b=/dev/b",
                                                "-p", "3", "-p", "b=0")] == [3, 0]
    assert entries_of("/dev/ttyACM0") is None
    assert [s.name for s in entries_of("--simulate", "--sim-sensors", "3")] == ["s1", "s2", "s3"]


@pytest.mark.parametrize("argv, message", [
    (["--sensor", "a=/dev/a", "--sensor", "a=/dev/b"], "sensor 'a' is named twice"),
    (["--sensor", "thumb tip=/dev/a"], "a sensor's name is letters, digits"),
    (["--sensor", "/dev/ttyACM0"], "give NAME=PORT"),
    (["/dev/ttyACM0", "--sensor", "a=/dev/a"], "give either a PORT or --sensor"),
    (["--sensor", "a=/dev/a", "-p", "b=4"], "no sensor is named 'b' (sensors: a)"),
    (["--sensor", "a=/dev/a", "-p", "a=4", "-p", "a=1"], "sensor 'a' has its parameters"),
    (["--sim-sensors", "2"], "--sim-sensors needs --simulate"),
    (["--simulate", "--sensor", "a=/dev/a"], "either --sensor ports or --simulate"),
    (["--sensor", "a=/dev/a", "--hand", "hand.json"], "give one of --sensor and --hand"),
])
def test_a_wrong_list_of_sensors_is_a_usage_error(argv, message):
    with pytest.raises(UserError, match=re.escape(message)) as caught:
        entries_of(*argv)
    assert caught.value.status == 2


def test_a_hand_file_names_ports_parameters_and_layouts(tmp_path):
    (tmp_path / "thumb.msgpack").write_bytes(b"\x91\x01")
    hand = tmp_path / "hand.json"
    hand.write_text(json.dumps({"sensors": [
        {"name": "thumb", "port": "/dev/serial/by-id/usb-Skin_A1-if00", "params": "thumb.msgpack",
         "layout": "thumb-layout.json", "place": [0, 1]},
        {"name": "index", "port": "/dev/serial/by-id/usb-Skin_B2-if00", "params": 4}]}))
    thumb, index = entries_of("--hand", str(hand))
    assert (thumb.port, thumb.params.path, thumb.layout, thumb.extra) == (
        "/dev/serial/by-id/usb-Skin_A1-if00", str(tmp_path / "thumb.msgpack"),
        str(tmp_path / "thumb-layout.json"), {"place": [0, 1]})
    assert (index.params.protocol, index.layout) == (4, None)
    # With --simulate the ports are not needed; -p NAME= still overrides an entry.
    hand.write_text(json.dumps({"sensors": [{"name": "thumb"}, {"name": "index"}]}))
    entries = entries_of("--simulate", "--hand", str(hand), "-p", "index=4")
    assert [(s.name, s.port, s.params.protocol) for s in entries] == [("thumb", None, 1),
                                                                    ("index", None, 4)]


@pytest.mark.parametrize("content, message", [
    ("{", "not a hand file"),
    ('{"sensors": []}', 'a hand file holds {"sensors"'),
    ('{"sensors": [{"port": "/dev/a"}]}', 'sensor 1 needs a "name"'),
    ('{"sensors": [{"name": "a"}]}', "port must be a device path"),
    ('{"sensors": [{"name": "a", "port": "/dev/a", "params": 9}]}', "protocol must be 0 to 4"),
])
def test_a_bad_hand_file_is_one_line(tmp_path, content, message):
    hand = tmp_path / "hand.json"
    hand.write_text(content)
    with pytest.raises(UserError, match=re.escape(message)):
        entries_of("--hand", str(hand))


# -- the file ---------------------------------------------------------------------

def test_several_sensors_make_version_2_and_one_sensor_stays_version_1(tmp_path):
    path = tmp_path / "hand.h5"
    sources = {"thumb": {**metadata(channels=4, outputs=2), "clock_offset": 1.7e9},
               "index": metadata(channels=6, outputs=0,
                                                                           parameter_file=None)}
    with Recorder(path, sources) as recorder:
        recorder.write("thumb", make_batch(range(3), 4, 2))
        recorder.mark("trial 1 ✓")
        recorder.write("index", make_batch(range(5), 6))
        recorder.write("thumb", make_batch(range(3, 6), 4, 2))
    with h5py.File(path, "r") as f:
        attrs = f.attrs
        assert (attrs["format"], attrs["format_version"]) == ("sorvanta-recording", 2)
        assert list(attrs["sensors"]) == ["thumb", "index"]
        for key in ("recording_id", "segment", "start_time", "package_version",
                    "library_version"):
            assert key in attrs
        thumb, index = f["sensors/thumb"], f["sensors/index"]
        assert sorted(thumb) == ["calibrated", "host_time", "mono_time", "raw", "sample_time",
                                 "seq", "stats"]
        assert "calibrated" not in index
        assert thumb["seq"][:].tolist() == list(range(6)) and index["raw"].shape == (5, 6)
        np.testing.assert_array_equal(thumb["sample_time"][:], thumb["mono_time"][:])
        assert thumb["stats"][:].tolist() == [6, 0, 0, 0]
        assert (thumb.attrs["protocol"], thumb.attrs["channels"], index.attrs["outputs"]) == (
            1, 4, 0)
        assert json.loads(thumb.attrs["identity"])["path"] == "/dev/ttyACM0"
        events = f["events"][:]
        assert events["text"][0].decode() == "trial 1 ✓"
        assert abs(events["unix_time"][0] - events["mono_time"][0] - attrs["clock_offset"]) \
            < 1e-6
    with open_recording(path) as run:
        assert list(run.sensors) == ["thumb", "index"] and run.frames == 11
        assert run.sensors["thumb"].values.shape == (6, 2)
        assert run.sensors["index"].raw[4, 0] == 4
        with pytest.raises(AttributeError, match=r"run\.sensors\[NAME\]"):
            run.raw
        assert [e["text"] for e in run.read_events()] == ["trial 1 ✓"]

    one = tmp_path / "one.h5"
    with Recorder(one, {"thumb": metadata()}) as recorder:
        recorder.write("thumb", make_batch(range(2), 4, 2))
    with h5py.File(one, "r") as f:
        assert f.attrs["format_version"] == 1 and f.attrs["name"] == "thumb"
        assert f["seq"].shape == (2,) and f["sample_time"].shape == (2,)
    with open_recording(one) as run:
        assert list(run.sensors) == ["thumb"] and run.raw.shape == (2, 4)


def test_an_older_file_without_sample_times_or_events_reads_mono_time(tmp_path):
    path = tmp_path / "old.h5"
    with Recorder(path, metadata()) as recorder:
        recorder.write(make_batch(range(4), 4, 2))
    with h5py.File(path, "r+") as f:
        del f["sample_time"], f["events"]
    with open_recording(path) as run:
        assert list(run.sensors) == ["skin"] and not run.has_sample_time
        np.testing.assert_array_equal(run.sensors["skin"].sample_time[:], run.mono_time[:])
        assert len(run.read_events()) == 0


def test_a_width_change_of_one_sensor_continues_every_sensor_in_the_next_file(tmp_path):
    path = tmp_path / "hand.h5"
    with Recorder(path, {"a": metadata(channels=0), "b": metadata(channels=0)}) as recorder:
        recorder.write("a", make_batch(range(3), 4, 2))
        recorder.write("b", make_batch(range(3), 5, 2))
        recorder.write("b", make_batch(range(3, 5), 7, 2))
        recorder.write("a", make_batch(range(3, 4), 4, 2))
    assert recorder.paths == [str(path), str(tmp_path / "hand-2.h5")]
    with open_recording(path) as run:
        assert [s.raw.shape for s in run.sensors["b"].segments] == [(3, 5), (2, 7)]
        assert [s.raw.shape for s in run.sensors["a"].segments] == [(3, 4), (1, 4)]
        assert run.sensors["a"].frames == 4
        assert "channel count of b changed from 5 to 7" in run.read_events()[-1]["text"]


def test_writers_and_markers_in_several_threads_lose_nothing(tmp_path):
    path = tmp_path / "hand.h5"
    names = ["s%d" % i for i in range(4)]
    recorder = Recorder(path, {n: metadata(channels=8) for n in names}, flush_interval=0.001)

    def write(name):
        for start in range(0, 2000, 50):
            recorder.write(name, make_batch(range(start, start + 50), 8, 2))
            recorder.mark("%s %d" % (name, start))
            if start % 500 == 0:
                recorder.flush()

    threads = [threading.Thread(target=write, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    recorder.close()
    with open_recording(path) as run:
        for name in names:
            assert run.sensors[name].seq[:].tolist() == list(range(2000))
        assert len(run.read_events()) == 4 * 40


# -- damaged files ---------------------------------------------------------------

def test_a_truncated_file_a_directory_and_a_foreign_file_are_one_line(tmp_path):
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(channels=64)) as recorder:
        for start in range(0, 20000, 500):
            recorder.write(make_batch(range(start, start + 500), 64, 2))
            recorder.flush()
    data = path.read_bytes()
    # Cut short where its frames are: what is there is read, never waited for.
    part = tmp_path / "part.h5"
    part.write_bytes(data[:len(data) // 3])
    result = cli("export", part, "--npz", tmp_path / "part.npz", timeout=30)
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "part.npz") as exported:
        kept = len(exported["seq"])
        assert 0 < kept < 20000 and exported["seq"].tolist() == list(range(kept))
        np.testing.assert_array_equal(exported["values"][:, 0], np.arange(kept) * 0.5)
    # Cut short where its description is: one line.
    head = tmp_path / "head.h5"
    head.write_bytes(data[:3000])
    for args in (["export", head, "--csv", tmp_path / "o.csv"], ["replay", head]):
        result = cli(*args, timeout=30)
        assert result.returncode == 1
        assert result.stderr.strip().splitlines() == [
            "sorvanta %s: error: recording is truncated: %s (3000 of %d bytes)"
            % (args[0], head, len(data))]
    (tmp_path / "run.csv").write_text("seq,host_time\n1,2\n")
    no_seq = tmp_path / "noseq.h5"
    no_seq.write_bytes(data)
    with h5py.File(no_seq, "r+") as f:
        del f["seq"]
    for target, message in [(tmp_path, "%s is a directory, not a recording" % tmp_path),
                            (tmp_path / "run.csv", "not a recording: %s (not an HDF5 file)"
                             % (tmp_path / "run.csv")),
                            (no_seq, "%s is not a complete recording: the dataset 'seq' is "
                             "missing" % no_seq)]:
        result = cli("export", target, "--csv", tmp_path / "o.csv", timeout=30)
        assert result.returncode == 1
        assert result.stderr.strip().splitlines() == ["sorvanta export: error: " + message]


# -- recording several sensors ------------------------------------------------------

def test_two_sensors_written_at_the_same_moments_get_the_same_sample_times(tmp_path):
    writer = subprocess.Popen([sys.executable, TWIN_WRITER, "2", "64", "1000"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        a, b = writer.stdout.readline().split()
        out = tmp_path / "hand.h5"
        result = cli("record", "--sensor", "a=%s" % a, "--sensor", "b=%s" % b, "-n", "3000",
                     "-o", out, timeout=120)
        assert result.returncode == 0, result.stderr
    finally:
        writer.communicate("", timeout=30)
    with h5py.File(out, "r") as f:
        times = {}
        for name in ("a", "b"):
            group = f["sensors"][name]
            assert group["seq"].shape == (3000,) and group["stats"][1] == 0
            # The writer drops a frame that finds a port full (a loaded machine).
            counter = group["raw"][:, 0].astype(np.int64)
            assert (np.diff(counter) >= 1).all()
            sample = group["sample_time"][:]
            assert (np.diff(sample) > 0).all()
            times[name] = dict(zip(counter.tolist(), sample.tolist()))
    shared = sorted(set(times["a"]) & set(times["b"]))[500:]
    assert len(shared) > 1500
    # Frames written at the same moment have the same sample time: half of
    # them within 1 ms (a loose bound that holds on a loaded machine, whose
    # stalls widen the tail; the benchmark measures the estimate itself).
    apart = np.abs([times["a"][c] - times["b"][c] for c in shared])
    assert np.percentile(apart, 50) < 1e-3


# What an unplugged pseudo-terminal reads as, by when the read meets the hang-up.
UNPLUG_REASONS = ("the port returned no more data", "input/output error")


def record_two(sensor_factory, out, rate, a_options, b_options, *options):
    """`sorvanta record` of two simulated sensors a and b: (a, b, the process)."""
    a = sensor_factory(rate=rate, **a_options)
    b = sensor_factory(rate=rate, **b_options)
    proc = start_cli("record", "--sensor", "a=%s" % a.path, "--sensor", "b=%s" % b.path,
                     "-o", out, *options)
    return a, b, proc


def test_one_unplug_of_two_ends_the_recording_or_only_that_sensor(sensor_factory, tmp_path):
    out = tmp_path / "hand.h5"
    a, b, proc = record_two(sensor_factory, out, 200, {"protocol": 1, "channels": 8},
                            {"protocol": 4, "channels": 6})
    wait_for_frames_of(out, "b", 50)
    a.vanish()
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    # The reason said plainly, as for one sensor.
    assert err.splitlines()[-1] in ["sorvanta record: error: sensor a on %s disconnected (%s)"
                                    % (a.path, reason) for reason in UNPLUG_REASONS]
    with h5py.File(out, "r") as f:
        for name in ("a", "b"):
            seq = f["sensors"][name]["seq"][:]
            assert len(seq) > 0 and (np.diff(seq) == 1).all()

    c = sensor_factory(protocol=1, channels=8, rate=200)
    out2 = tmp_path / "kept.h5"
    proc = start_cli("record", "--sensor", "b=%s" % b.path, "--sensor", "c=%s" % c.path,
                     "--keep-going", "-o", out2)
    wait_for_frames_of(out2, "c", 50)
    c.vanish()
    line = proc.stderr.readline()
    while "disconnected" not in line:
        assert line, "no line about the unplug"
        line = proc.stderr.readline()
    assert line.rstrip("\n") in ["sorvanta record: sensor c (%s) disconnected (%s): recording the "
                                 "others" % (c.path, reason) for reason in UNPLUG_REASONS]
    with open_recording(out2) as run:
        before = run.sensors["b"].frames
    wait_for_frames_of(out2, "b", before + 40)  # b goes on
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    with open_recording(out2) as run:
        events = [e["text"] for e in run.read_events()]
        assert any(t.startswith("sensor c unplugged") for t in events)
        assert run.sensors["c"].frames > 0 and run.sensors["b"].frames > before + 40


def wait_for_frames_of(path, name, count, timeout=60):
    import time

    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, "the recorder made no file"
        time.sleep(0.05)
    with open_recording(path) as run:
        while len(run.sensors[name].segments[0]) < count:
            assert time.monotonic() < deadline, "the recorder flushed too few frames"
            time.sleep(0.05)
            run.refresh()


def test_lines_typed_on_the_terminal_are_events(sensor_factory, tmp_path):
    sensor = sensor_factory(protocol=1, channels=4, rate=200)
    out = tmp_path / "run.h5"
    master, slave = os.openpty()
    proc = start_cli("record", sensor.path, "-o", out, stdin=slave)
    os.close(slave)
    try:
        wait_for_frames(out, 20)
        os.write(master, b"touch onset\n\n")
        wait_for_events(out, 2)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        os.close(master)
    assert proc.returncode == 0, err
    with open_recording(out) as run:
        events = run.read_events()
        assert [e["text"] for e in events] == ["touch onset", "mark 2"]
        assert run.mono_time[0] < events["mono_time"][0] < run.mono_time[len(run) - 1]


def wait_for_events(path, count, timeout=60):
    import time

    deadline = time.monotonic() + timeout
    with open_recording(path) as run:
        while run.events.shape[0] < count:
            assert time.monotonic() < deadline, "the events were not written"
            time.sleep(0.05)
            run.refresh()


# -- export -------------------------------------------------------------------------

@pytest.fixture
def hand(tmp_path):
    """thumb: 100 frames at 1 kHz from t=10.0 (calibrated); index: 30 at 250 Hz from t=10.02."""
    path = tmp_path / "hand.h5"
    with Recorder(path, {"thumb": metadata(channels=3, outputs=2),
                         "index": metadata(channels=2, outputs=0, parameter_file=None)}) as rec:
        rec.write("thumb", timed_batch(range(100), 3, 0.001, 10.0, outputs=2))
        rec.write("index", timed_batch(range(30), 2, 0.004, 10.02))
        rec.mark("start, \"quoted\"", 10.05)
    return path


def read_csv(path):
    import csv

    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def test_export_of_several_sensors_gives_a_file_each_and_the_events(tmp_path, hand):
    result = cli("export", hand, "--csv", tmp_path / "out.csv")
    assert result.returncode == 0, result.stderr
    thumb, index = read_csv(tmp_path / "out-thumb.csv"), read_csv(tmp_path / "out-index.csv")
    assert thumb[0] == ["seq", "host_time", "sample_time", "elapsed_s", "cal0", "cal1"]
    assert index[0] == ["seq", "host_time", "sample_time", "elapsed_s", "raw0", "raw1"]
    assert len(thumb) == 101 and len(index) == 31
    # One origin for both: the recording's first frame (thumb's, at 10.0).
    assert float(index[1][3]) == pytest.approx(0.02) and float(thumb[1][3]) == 0
    offset = 1.7e9  # the frames' own (host_time - mono_time): the sources told none
    assert float(index[1][2]) == pytest.approx(10.02 - 0.0002 + offset, abs=1e-6)
    events = read_csv(tmp_path / "out-events.csv")
    assert events[0] == ["mono_time", "unix_time", "text"]
    assert events[1][0] == "10.050000" and events[1][2] == 'start, "quoted"'
    # --raw: thumb's raw values though calibrated ones were recorded.
    result = cli("export", hand, "--npz", tmp_path / "raw.npz", "--raw")
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "raw-thumb.npz") as data:
        assert data["columns"].tolist() == ["raw0", "raw1", "raw2"]
        assert data["values"].dtype == np.uint16 and data["values"][5, 0] == 5


def test_export_aligned_holds_each_sensors_latest_frame_on_one_grid(tmp_path, hand):
    result = cli("export", hand, "--csv", tmp_path / "out.csv", "--align")
    assert result.returncode == 0, result.stderr
    rows = read_csv(tmp_path / "out.csv")
    assert rows[0] == ["elapsed_s", "sample_time", "thumb.seq", "thumb.cal0", "thumb.cal1",
                       "index.seq", "index.raw0", "index.raw1"]
    # From index's first frame (10.02 - 0.0002) to thumb's last (10.099 - 0.0002), at 1 kHz.
    assert len(rows) - 1 == 80
    with open_recording(hand) as run:
        times = {name: run.sensors[name].sample_time[:] for name in ("thumb", "index")}
    for row in rows[1:]:
        t = 10.0 + float(row[0])  # the grid time, on the sample times
        for name, column in (("thumb", 2), ("index", 5)):
            # The latest frame at t (a frame exactly at t may fall either side by rounding).
            frame = int(row[column])
            assert times[name][frame] <= t + 2e-6
            assert frame + 1 == len(times[name]) or times[name][frame + 1] > t - 2e-6
        assert int(row[6]) == int(row[5])  # index's value 0 counts its frames
    result = cli("export", hand, "--npz", tmp_path / "slow.npz", "--align", "--rate", "100")
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "slow.npz") as data:
        assert data["values"].shape == (8, 6) and data["elapsed_s"][1] - data["elapsed_s"][0] \
            == pytest.approx(0.01)


def test_export_refuses_existing_files_and_warns_of_another_formats_suffix(tmp_path, hand):
    (tmp_path / "out-index.csv").write_text("keep me")
    result = cli("export", hand, "--csv", tmp_path / "out.csv")
    assert result.returncode == 1
    assert result.stderr.strip() == ("sorvanta export: error: %s exists: choose another "
                                     "name, or use --overwrite" % (tmp_path / "out-index.csv"))
    assert not (tmp_path / "out-thumb.csv").exists()  # nothing written before the refusal
    result = cli("export", hand, "--csv", tmp_path / "out.npz", "--overwrite")
    assert result.returncode == 0
    assert result.stderr.splitlines()[0] == (
        "sorvanta export: warning: %s has the suffix of NumPy .npz files, but CSV is written to it"
        % (tmp_path / "out-thumb.npz"))
    assert read_csv(tmp_path / "out-thumb.npz")[0][0] == "seq"


def test_an_interrupted_export_leaves_no_file(tmp_path):
    path = tmp_path / "big.h5"
    with Recorder(path, metadata(channels=256, outputs=0, parameter_file=None)) as recorder:
        for start in range(0, 200000, 5000):
            recorder.write(make_batch(range(start, start + 5000), 256))
    out = tmp_path / "out.csv"
    proc = start_cli("export", path, "--csv", out)
    import time

    deadline = time.monotonic() + 60
    while not [p for p in os.listdir(tmp_path) if p.startswith(".out.csv.")]:
        assert proc.poll() is None and time.monotonic() < deadline, "the export wrote no file"
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 130, err
    assert sorted(os.listdir(tmp_path)) == ["big.h5"]


# -- replay -------------------------------------------------------------------------

def test_replay_plays_each_sensor_on_its_own_port_with_their_relative_timing(tmp_path):
    import time

    import sorvanta_comm_capture

    path = tmp_path / "hand.h5"
    with Recorder(path, {"a": metadata(channels=4, outputs=0, parameter_file=None),
                         "b": metadata(protocol=4, channels=3, outputs=0,
                                       parameter_file=None)}) as recorder:
        recorder.write("a", timed_batch(range(100), 4, 0.005, 50.0))
        recorder.write("b", timed_batch(range(40), 3, 0.01, 50.3))
    proc = start_cli("replay", path)
    try:
        ports = dict(proc.stdout.readline().strip().split(": ") for _ in range(2))
        assert sorted(ports) == ["a", "b"]
        captures = {"a": sorvanta_comm_capture.Capture(ports["a"], 1),
                    "b": sorvanta_comm_capture.Capture(ports["b"], 4)}
        got = {"a": [], "b": []}
        deadline = time.monotonic() + 60
        while (len(got["a"]) < 100 or len(got["b"]) < 40) and time.monotonic() < deadline:
            for name, cap in captures.items():
                batch = cap.read(timeout=0.05)
                if len(batch):
                    got[name].extend(zip(batch.raw[:, 0].tolist(), batch.mono_time.tolist()))
        for cap in captures.values():
            cap.close()
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    assert [v for v, _ in got["a"]] == list(range(100))
    assert [v for v, _ in got["b"]] == list(range(40))
    # b's first frame came 0.3 s after a's, as recorded (a loose bound: a loaded machine).
    assert abs(got["b"][0][1] - got["a"][0][1] - 0.3) < 0.1
    assert proc.returncode == 0


# -- Lab Streaming Layer --------------------------------------------------------------

LSL_INLET = str(Path(__file__).with_name("lsl_inlet.py"))
LSL_MARKERS = str(Path(__file__).with_name("lsl_markers.py"))


def test_publish_gives_each_sensor_a_stream_of_its_name_with_one_recording_id(sensor_factory):
    import uuid

    a = sensor_factory(protocol=1, channels=4, rate=200)
    b = sensor_factory(protocol=1, channels=6, rate=200)
    names = {"a%s" % uuid.uuid4().hex[:8]: (a, 4), "b%s" % uuid.uuid4().hex[:8]: (b, 6)}
    argv = []
    for name, (sensor, _) in names.items():
        argv += ["--sensor", "%s=%s" % (name, sensor.path)]
    proc = start_cli("publish", *argv, "--rate", "200")
    inlets = {name: subprocess.Popen([sys.executable, LSL_INLET, name, str(width), "50"],
                                     stdout=subprocess.PIPE, text=True)
              for name, (_, width) in names.items()}
    try:
        got = {}
        for name, inlet in inlets.items():
            out, _ = inlet.communicate(timeout=60)
            head, body = out.splitlines()
            got[name] = (json.loads(head), json.loads(body))
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    ids = {desc["recording_id"] for desc, _ in got.values()}
    assert len(ids) == 1 and len(ids.pop()) == 32
    for name, (desc, body) in got.items():
        assert desc["sensor"] == name and desc["channels"] == names[name][1]
        counters = [s[0] for s in body["samples"]]
        assert len(counters) >= 50 and counters == list(range(counters[0],
                                                              counters[0] + len(counters)))


def test_markers_of_an_lsl_stream_are_events_at_their_own_time(sensor_factory, tmp_path):
    import uuid

    sensor = sensor_factory(protocol=1, channels=4, rate=200)
    stream = "markers-%s" % uuid.uuid4().hex[:8]
    markers = subprocess.Popen([sys.executable, LSL_MARKERS, stream, "trial 1", "trial 2"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    out = tmp_path / "run.h5"
    proc = start_cli("record", sensor.path, "-o", out, "--marker-lsl", stream)
    try:
        assert markers.stdout.readline().strip() == "ready"
        word, stamps = markers.stdout.readline().split(" ", 1)
        assert word == "sent"
        stamps = json.loads(stamps)
        wait_for_events(out, 2)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        markers.communicate(timeout=30)
    assert proc.returncode == 0, err
    with open_recording(out) as run:
        events = run.read_events()
    assert [e["text"] for e in events] == ["trial 1", "trial 2"]
    # Timed by their own stamps (LSL's clock is CLOCK_MONOTONIC here; the time
    # correction of a peer on this machine is about 0), not when read.
    np.testing.assert_allclose(events["mono_time"], stamps, rtol=0, atol=5e-3)


def test_a_killed_recording_of_several_sensors_keeps_every_flushed_frame(sensor_factory,
                                                                         tmp_path):
    out = tmp_path / "hand.h5"
    _, _, proc = record_two(sensor_factory, out, 500, {"protocol": 1, "channels": 16},
                            {"protocol": 1, "channels": 8})
    wait_for_frames_of(out, "a", 200)
    wait_for_frames_of(out, "b", 200)
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=30)
    with open_recording(out) as run:
        for name, width in (("a", 16), ("b", 8)):
            sensor = run.sensors[name]
            n = len(sensor)
            assert n >= 200 and sensor.raw.shape[1] == width
            seq = sensor.seq[:n]
            assert (np.diff(seq) == 1).all()
            assert (np.diff(sensor.sample_time[:n]) >= 0).all()


def test_the_readme_example_of_several_sensors_runs(tmp_path, monkeypatch, capsys):
    from test_readme import readme_block

    code = readme_block('Recorder("hand.h5"')   # it runs two simulated sensors of its own
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    out = capsys.readouterr().out
    assert out.startswith("['thumb', 'index'] (") and "'trial 1'" in out
    with open_recording(tmp_path / "hand.h5") as run:
        assert run.sensors["thumb"].frames >= 500 and run.sensors["index"].raw.shape[1] == 16
