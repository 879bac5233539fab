"""`sorvanta record`, `export`, `replay` and `publish` end to end: real processes,
simulated sensors on ptys, files read back with h5py."""

import csv
import json
import os
import select
import signal
import subprocess
import sys
import termios
import time
import tty
import uuid
from pathlib import Path

import h5py
import msgpack
import numpy as np
import pylsl
import pytest

from sorvanta_comm_record import Recorder, open_recording

sys.path.insert(0, str(Path(__file__).parent))
from child_output import rest_of_stdout  # noqa: E402
from test_record import make_batch, metadata  # noqa: E402

LEVEL = 1000  # the simulator's base value: channel c of a "counter" frame is LEVEL + c
INLET = str(Path(__file__).with_name("lsl_inlet.py"))


# Runs the program with a package hidden, as if its extra were not installed.
WITHOUT = ("import sys; sys.modules[sys.argv[1]] = None; sys.argv[1:2] = []; "
           "from sorvanta_comm_cli.main import main; sys.exit(main())")


def cli(*args, timeout=60, **kwargs):
    return subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, **kwargs)


def start_cli(*args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


@pytest.fixture
def taxel_params(tmp_path):
    """Protocol 1 with 4 raw channels; output 1 = 2 x raw channel 2, output 0 = raw 3."""
    def taxel(channel, output, coefs):
        return {"SensorParameters": {"sensor_type": 1, "input_map": {channel: 0},
                                     "output_map": {0: output}},
                "lower": 0.0, "upper": 65535.0, "offset": 0.0, "coefs": coefs}
    path = tmp_path / "skin.msgpack"
    path.write_bytes(msgpack.packb([1, [taxel(2, 1, [0.0, 2.0]), taxel(3, 0, [0.0, 1.0])]]))
    return path


# -- export ---------------------------------------------------------------------

@pytest.fixture
def recording(tmp_path):
    """Two segments: 3 frames of 4 channels (calibrated, 2 outputs), then 2 of 5."""
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(channels=4)) as recorder:
        recorder.write(make_batch(range(3), 4, 2))
        recorder.write(make_batch(range(3, 5), 5, 2))
    return path


def test_export_csv_has_seq_first_and_one_file_per_segment(tmp_path, recording):
    out = tmp_path / "out.csv"
    result = cli("export", recording, "--csv", out)
    assert result.returncode == 0, result.stderr
    assert "exported 5 frames" in result.stderr
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["seq", "host_time", "sample_time", "elapsed_s", "cal0", "cal1"]
    with open_recording(recording) as rec:
        offset = rec.host_time[0] - rec.mono_time[0]  # the frames' own: no capture told one
        for i, row in enumerate(rows[1:]):
            assert int(row[0]) == i
            assert float(row[1]) == pytest.approx(rec.host_time[i], abs=1e-6)
            assert float(row[2]) == pytest.approx(rec.sample_time[i] + offset, abs=1e-6)
            assert float(row[3]) == pytest.approx(rec.mono_time[i] - rec.mono_time[0], abs=1e-6)
            assert [float(v) for v in row[4:]] == rec.calibrated[i].tolist()
        assert len(rows) == 4
        with open(tmp_path / "out-2.csv", newline="") as f:
            rows = list(csv.reader(f))
        assert [r[0] for r in rows[1:]] == ["3", "4"]
        assert float(rows[1][3]) == pytest.approx(rec.segments[1].mono_time[0] - rec.mono_time[0])


@pytest.mark.parametrize("protocol", [1, 0])
def test_export_npz_of_raw_values(tmp_path, protocol):
    path = tmp_path / "raw.h5"
    with Recorder(path, metadata(protocol=protocol, channels=3, outputs=0,
                                 parameter_file=None)) as recorder:
        batch = make_batch(range(10, 17), 3, protocol=protocol)
        recorder.write(batch)
    result = cli("export", path, "--npz", tmp_path / "out.npz")
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "out.npz") as data:
        assert data["columns"].tolist() == ["raw0", "raw1", "raw2"]
        np.testing.assert_array_equal(data["values"], batch.raw)
        assert data["values"].dtype == batch.raw.dtype
        np.testing.assert_array_equal(data["seq"], batch.seq)
        np.testing.assert_array_equal(data["host_time"], batch.host_time)
        np.testing.assert_array_equal(data["elapsed_s"], batch.mono_time - batch.mono_time[0])
        offset = batch.host_time[0] - batch.mono_time[0]  # the frames' own: no capture told one
        np.testing.assert_array_equal(data["sample_time"], batch.mono_time + offset)


@pytest.mark.parametrize("args, message", [
    (["missing.h5", "--csv", "x.csv"], "no such recording: missing.h5"),
    (["run.h5"], "one of the arguments --csv --npz --mcap --rosbag --lerobot is required"),
    (["run.h5", "--csv", "nodir/x.csv"], "cannot write nodir/x.csv"),
])
def test_export_errors(tmp_path, recording, args, message):
    result = cli("export", *args, cwd=tmp_path)
    assert result.returncode in (1, 2) and message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1


# -- replay ---------------------------------------------------------------------

def open_pty(path):
    """Opens a port as a serial program does: raw, at its own speed."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    tty.setraw(fd, termios.TCSANOW)
    return fd


def read_until_quiet(fd, quiet=1.0, until=None):
    """What arrives until nothing more comes for `quiet` seconds, or (with
    `until`) until that many bytes came, with a generous bound instead."""
    data = b""
    wait = quiet if until is None else 30.0
    while (until is None or len(data) < until) and select.select([fd], [], [], wait)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def start_replay(path, *args):
    proc = start_cli("replay", path, *args)
    line = proc.stdout.readline()
    assert line.startswith("sensor: "), proc.stderr.read()
    return proc, line.split()[1]


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    return proc.returncode, err


def test_replay_sends_the_recorded_frames_with_their_timing(tmp_path):
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(protocol=1, channels=3, outputs=0, parameter_file=None)) as r:
        batch = make_batch(range(200), 3)
        batch.mono_time = 50.0 + np.arange(200) * 0.005  # 1 s of frames at 200 frames/s
        r.write(batch)
    for speed, seconds in (("1", 1.0), ("4", 0.25)):
        proc, port = start_replay(path, "--speed", speed)
        expected = b"".join(b"\xff\xff\x03\x00" + row.astype("<u2").tobytes()
                            for row in batch.raw)
        fd = open_pty(port)
        started = time.monotonic()
        data = read_until_quiet(fd, until=len(expected))
        took = time.monotonic() - started
        data += read_until_quiet(fd, quiet=0.2)  # and nothing after the last frame
        os.close(fd)
        status, err = stop(proc)
        assert status == 0, err
        assert "replay finished: 200 frames sent" in err
        assert data == expected
        assert seconds * 0.8 < took < seconds + 1.0


def test_replay_stopped_as_soon_as_it_starts_ends_cleanly(tmp_path):
    # Its threads are joined before the port closes: no thread reads a closed port.
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(protocol=1, channels=3, outputs=0, parameter_file=None)) as r:
        r.write(make_batch(range(50), 3))
    for _ in range(8):
        proc, _ = start_replay(path, "--loop", "--now")
        status, err = stop(proc)
        assert status == 0 and "Traceback" not in err, err


def test_replay_of_text_keeps_every_double(tmp_path):
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(protocol=0, channels=4, outputs=0, parameter_file=None)) as r:
        batch = make_batch(range(2), 4, protocol=0)
        batch.raw[0, 1:] = [-0.0, 2.5e-300, 123456789.125]
        r.write(batch)
    proc, port = start_replay(path, "--loop", "--speed", "100")
    fd = open_pty(port)
    data = b""
    while data.count(b"\n") < 4 and select.select([fd], [], [], 5)[0]:
        data += os.read(fd, 4096)
    os.close(fd)
    status, err = stop(proc)
    assert status == 0, err
    lines = data.split(b"\n")
    assert lines[:4] == [b"0,-0.0,2.5e-300,123456789.125", b"1,10,17,24.25"] * 2


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_stop_signal_right_after_the_port_is_printed_ends_replay_cleanly(tmp_path, signum):
    # Sent while the command still prints its banner, the signal may reach any
    # of the process's threads (the numerical library starts some on import).
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(protocol=1, channels=3, outputs=0, parameter_file=None)) as r:
        r.write(make_batch(range(10), 3))
    for _ in range(5):
        proc, _ = start_replay(path, "--loop", "--now")
        proc.send_signal(signum)
        try:
            _, err = proc.communicate(timeout=10)
        finally:
            proc.kill()
        assert proc.returncode == 0, err


def test_replay_errors(tmp_path):
    path = tmp_path / "empty.h5"
    Recorder(path, metadata()).close()
    result = cli("replay", path)
    assert result.returncode == 1 and "holds no frames" in result.stderr
    result = cli("replay", tmp_path / "missing.h5")
    assert result.returncode == 1 and "no such recording" in result.stderr


# -- record (from a simulated sensor, through the capture) --------------------

def check_counter_frames(rec, channels, at_least=1):
    """Frames 0..n-1 of the simulator's counter pattern, complete and in order
    (the simulator's own count, in the first value, may have begun earlier, and
    skips the frames of ticks a loaded machine made it miss: a sensor drops
    what it cannot send; the capture's own count, seq, has no gap)."""
    n = len(rec)
    assert n >= at_least
    if not n:
        return 0
    seq = rec.seq[:n]
    np.testing.assert_array_equal(seq, np.arange(n, dtype=np.uint64))
    raw = rec.raw[:n]
    steps = np.diff(raw[:, 0].astype(np.int64)) % 65536
    assert np.all((steps >= 1) & (steps < 32768)), "frames out of order or repeated"
    assert rec.stats["malformed"] == 0
    np.testing.assert_array_equal(raw[:, 1:], np.broadcast_to(LEVEL + np.arange(1, channels),
                                                              (n, channels - 1)))
    assert np.all(np.diff(rec.mono_time[:n]) >= 0) and np.all(np.diff(rec.host_time[:n]) >= 0)
    return n


def test_record_every_frame_with_calibration_and_metadata(tmp_path, taxel_params):
    out = tmp_path / "run.h5"
    before = time.time()
    result = cli("record", "--simulate", "-p", taxel_params, "--sim-rate", 500, "--count", 300,
                 "-o", out)
    assert result.returncode == 0, result.stderr
    assert "recorded 300 frames (0 dropped)" in result.stderr.splitlines()[-1]
    with open_recording(out) as rec:
        check_counter_frames(rec, 4, 300)
        assert len(rec) == 300 and rec.stats["frames"] == 300 and rec.stats["dropped"] == 0
        np.testing.assert_array_equal(rec.calibrated[:], np.broadcast_to(
            [LEVEL + 3, 2.0 * (LEVEL + 2)], (300, 2)))
        meta = rec.metadata
        assert meta["parameter_file"] == taxel_params.read_bytes()
        assert (meta["protocol"], meta["channels"], meta["outputs"]) == (1, 4, 2)
        assert meta["port"].startswith("/dev/pts/")
        assert before - 1 < rec.host_time[0] < time.time()
    # --raw leaves the calibrated values out; an existing file is refused.
    result = cli("record", "--simulate", "-p", taxel_params, "--count", 5, "-o", out)
    assert result.returncode == 1 and "run.h5 exists" in result.stderr
    result = cli("record", "--simulate", "-p", taxel_params, "--count", 5, "--raw",
                 "--overwrite", "--compress", "lzf", "-o", out)
    assert result.returncode == 0, result.stderr
    with h5py.File(out, "r") as f:
        assert "calibrated" not in f and f["raw"].compression == "lzf"
        assert f["raw"].shape == (5, 4)


def test_kill_9_while_another_process_reads_the_growing_file(tmp_path):
    out = tmp_path / "run.h5"
    proc = start_cli("record", "--simulate", "-p", 1, "--sim-channels", 64, "--sim-rate", 1000,
                     "-o", out)
    try:
        deadline = time.monotonic() + 30
        while not out.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        seen = []
        with open_recording(out) as rec:
            while (not seen or seen[-1] < 1500) and time.monotonic() < deadline:
                rec.refresh()
                seen.append(check_counter_frames(rec, 64, at_least=0))
                time.sleep(0.1)
        assert len(set(seen)) >= 3, "the reader did not see the file grow"
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
    finally:
        proc.kill()
        proc.communicate()
    with open_recording(out) as rec:  # opened in single-writer/multiple-reader mode
        check_counter_frames(rec, 64, at_least=seen[-1])


def wait_for_frames(path, count, timeout=60):
    """Waits until the recorder has flushed `count` frames into the file at
    `path` (read while it grows), however slowly the machine runs."""
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, "the recorder made no file"
        time.sleep(0.05)
    with open_recording(path) as rec:
        while len(rec) < count:
            assert time.monotonic() < deadline, "the recorder flushed %d frames" % len(rec)
            time.sleep(0.05)
            rec.refresh()


def test_ctrl_c_and_unplug_end_the_recording_with_a_complete_file(sensor_factory, tmp_path):
    sensor = sensor_factory(protocol=1, channels=8, rate=200)
    out = tmp_path / "run.h5"
    proc = start_cli("record", sensor.path, "-o", out)
    wait_for_frames(out, 101)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert err.splitlines()[-1].startswith("recorded ")
    with h5py.File(out, "r") as f:  # closed cleanly
        assert 100 < f["seq"].shape[0] == f["stats"][0]

    out2 = tmp_path / "unplugged.h5"
    proc = start_cli("record", sensor.path, "-o", out2)
    wait_for_frames(out2, 51)
    sensor.vanish()
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err.splitlines()[-1].startswith("sorvanta record: error: sensor on %s disconnected"
                                           % sensor.path)
    with h5py.File(out2, "r") as f:
        assert f["seq"].shape[0] > 50
        assert f["seq"][:].tolist() == list(range(f["seq"][0], f["seq"][0] + f["seq"].shape[0]))


def test_a_width_change_continues_in_a_second_file(sensor_factory, tmp_path):
    sensor = sensor_factory(protocol=1, channels=4, rate=200, paused=True)
    out = tmp_path / "run.h5"
    proc = start_cli("record", sensor.path, "-o", out)
    started = proc.stderr.readline()  # once the port is open
    assert started.startswith("recording "), started + proc.stderr.read()
    sensor.stream_frames(20)
    wait_for_frames(out, 20)
    wide = b"".join(b"\xff\xff\x06\x00" + bytes(range(12)) for _ in range(5))
    sensor.send(wide)
    wait_for_frames(tmp_path / "run-2.h5", 5)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "channel count changed to 6: continuing in %s" % (tmp_path / "run-2.h5") in err
    with open_recording(out) as rec:
        assert [s.raw.shape for s in rec.segments] == [(20, 4), (5, 6)]
        assert rec.segments[1].raw[0].tolist() == [0x100, 0x302, 0x504, 0x706, 0x908, 0xB0A]
        assert np.concatenate([s.seq[:] for s in rec.segments]).tolist() == list(range(25))


@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_replay_into_a_capture_gives_the_recorded_frames(tmp_path, protocol):
    import sorvanta_comm_capture as capture

    out = tmp_path / "run.h5"
    result = cli("record", "--simulate", "-p", protocol, "--sim-channels", 8, "--sim-pattern",
                 "sine", "--sim-rate", 400, "--count", 200, "-o", out)
    assert result.returncode == 0, result.stderr
    proc, port = start_replay(out, "--speed", 2)
    got = []
    try:
        with capture.Capture(port, str(protocol)) as cap:
            deadline = time.monotonic() + 30
            while sum(len(b) for b in got) < 200 and time.monotonic() < deadline:
                got.append(cap.read(timeout=1.0))
    finally:
        status, err = stop(proc)
    assert status == 0, err
    with open_recording(out) as rec:
        raw = np.concatenate([b.raw for b in got if len(b)])
        assert raw.dtype == rec.raw.dtype
        np.testing.assert_array_equal(raw.view(np.uint8), rec.raw[:].view(np.uint8))


def test_record_and_publish_at_once_from_one_capture(tmp_path):
    name = "rec-" + uuid.uuid4().hex[:8]
    out = tmp_path / "run.h5"
    inlet = subprocess.Popen([sys.executable, INLET, name, "16", str(10 ** 6), "1500"],
                             stdout=subprocess.PIPE, text=True)
    proc = start_cli("record", "--simulate", "-p", 1, "--sim-rate", 500, "--duration", 6,
                     "--publish", name, "-o", out)
    try:
        described = json.loads(inlet.stdout.readline())
        got = json.loads(rest_of_stdout(inlet, 60))
        _, err = proc.communicate(timeout=60)
    finally:
        inlet.kill()
        proc.kill()
    assert proc.returncode == 0, err
    assert described["format"] == pylsl.cf_int32 and described["channels"] == 16
    seq = [int(s[0]) for s in got["samples"]]
    assert seq == list(range(seq[0], seq[0] + len(seq))) and seq[-1] >= 1500
    assert np.all(np.diff(got["stamps"]) > 0)  # sample times: one for each frame
    with open_recording(out) as rec:
        check_counter_frames(rec, 16, at_least=1500)
        # The rate is measured over the first second of frames (as they came:
        # a loaded machine may slow the simulator down).
        mono = rec.mono_time[:]
        count = int(np.searchsorted(mono, mono[0] + 1.0))
        assert described["rate"] == pytest.approx((count - 1) / (mono[count - 1] - mono[0]),
                                                  rel=0.1)
        first = seq[0] - int(rec.raw[0, 0])
        last = first + len(seq)
        np.testing.assert_array_equal(rec.raw[first:last], got["samples"])
        # Each stamp is the frame's sample time: at most the time of its read.
        assert np.all(np.asarray(got["stamps"]) <= rec.mono_time[first:last])


@pytest.mark.parametrize("end", ["count", "ctrl-c"])
def test_record_and_publish_end_at_the_same_frame(tmp_path, end):
    name = "rec-" + uuid.uuid4().hex[:8]
    out = tmp_path / "run.h5"
    inlet = subprocess.Popen([sys.executable, INLET, name, "16", "1"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    stop_with = ["--count", 1700] if end == "count" else []
    proc = start_cli("record", "--simulate", "-p", 1, "--sim-rate", 1000, "--publish", name,
                     "-o", out, *stop_with)
    try:
        # The stream opens once its rate is measured: frames are flowing.
        assert "error" not in json.loads(inlet.stdout.readline())
        if end == "ctrl-c":
            proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        inlet.kill()
        inlet.communicate()
        proc.kill()
    assert proc.returncode == 0, err
    recorded = int(err.split("recorded ")[1].split()[0])
    assert "published %d frames as the LSL stream" % recorded in err
    with open_recording(out) as rec:
        assert rec.frames == recorded
        if end == "count":
            assert recorded == 1700


def test_publish_sends_every_frame_to_an_inlet_in_another_process():
    name = "pub-" + uuid.uuid4().hex[:8]
    inlet = subprocess.Popen([sys.executable, INLET, name, "4", str(10 ** 6), "600"],
                             stdout=subprocess.PIPE, text=True)
    proc = start_cli("publish", "--simulate", "-p", 1, "--sim-channels", 4, "--sim-rate", 400,
                     "--rate", 400, "--unit", "kPa", "--name", name)
    try:
        described = json.loads(inlet.stdout.readline())
        got = json.loads(rest_of_stdout(inlet, 60))
    finally:
        inlet.kill()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert (described["rate"], described["unit"], described["labels"]) == (
        400.0, "kPa", ["raw0", "raw1", "raw2", "raw3"])
    seq = [int(s[0]) for s in got["samples"]]
    assert seq == list(range(seq[0], seq[0] + len(seq))) and seq[-1] >= 600
    assert all(s[1:] == [LEVEL + 1, LEVEL + 2, LEVEL + 3] for s in got["samples"])
    assert np.all(np.diff(got["stamps"]) > 0)  # sample times: one for each frame
    assert all(0 <= r - s < 1.0 for r, s in zip(got["received"], got["stamps"]))
    assert "published" in err.splitlines()[-1]


@pytest.mark.parametrize("hidden, args, extra", [
    ("h5py", ["record", "--simulate", "-o", "x.h5"], "record"),
    ("pylsl", ["publish", "--simulate"], "lsl"),
    ("pylsl", ["record", "--simulate", "-o", "x.h5", "--publish", "x"], "lsl"),
    ("h5py", ["export", "x.h5", "--csv", "x.csv"], "record"),
    ("h5py", ["replay", "x.h5"], "record"),
    ("cryptography", ["replay", "p2.h5"], "sim"),
])
def test_a_missing_extra_is_one_line(tmp_path, hidden, args, extra):
    with Recorder(tmp_path / "p2.h5", metadata(protocol=2, outputs=0, parameter_file=None)) as r:
        r.write(make_batch(range(3), 4))
    result = subprocess.run([sys.executable, "-c", WITHOUT, hidden, *args], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == ("sorvanta %s: error: this command needs the Python package %s: "
                             "pip install 'sorvanta_comm_py[%s]'\n" % (args[0], hidden, extra))
    assert not (tmp_path / "x.h5").exists()


def test_a_write_error_stops_the_recording_with_one_line(tmp_path):
    # The file may not grow past 1 MB: the recorder's writes then fail (EFBIG).
    def limit_file_size():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    out = tmp_path / "run.h5"
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "record", "--simulate",
                             "-p", "1", "--sim-channels", "256", "--sim-rate", "1000", "-o", out],
                            capture_output=True, text=True, timeout=60,
                            preexec_fn=limit_file_size)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == ("sorvanta record: error: cannot write %s: File too "
                                              "large" % out)
    with open_recording(out) as rec:  # every frame up to the last flush
        check_counter_frames(rec, 256, at_least=0)
