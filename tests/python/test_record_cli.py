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
import pytest

from sorvanta_comm_record import Recorder, open_recording

sys.path.insert(0, str(Path(__file__).parent))
from test_record import make_batch, metadata  # noqa: E402

LEVEL = 1000  # the simulator's base value: channel c of a "counter" frame is LEVEL + c
INLET = str(Path(__file__).with_name("lsl_inlet.py"))

capture = pytest.importorskip  # the capture-backed commands are skipped where it is missing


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
    assert rows[0] == ["seq", "host_time", "elapsed_s", "cal0", "cal1"]
    with open_recording(recording) as rec:
        for i, row in enumerate(rows[1:]):
            assert int(row[0]) == i
            assert float(row[1]) == pytest.approx(rec.host_time[i], abs=1e-6)
            assert float(row[2]) == pytest.approx(rec.mono_time[i] - rec.mono_time[0], abs=1e-6)
            assert [float(v) for v in row[3:]] == rec.calibrated[i].tolist()
        assert len(rows) == 4
        with open(tmp_path / "out-2.csv", newline="") as f:
            rows = list(csv.reader(f))
        assert [r[0] for r in rows[1:]] == ["3", "4"]
        assert float(rows[1][2]) == pytest.approx(rec.segments[1].mono_time[0] - rec.mono_time[0])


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


@pytest.mark.parametrize("args, message", [
    (["missing.h5", "--csv", "x.csv"], "no such recording: missing.h5"),
    (["run.h5"], "one of the arguments --csv --npz is required"),
    (["run.h5", "--csv", "nodir/x.csv"], "cannot write nodir/x.csv"),
])
def test_export_errors(tmp_path, recording, args, message):
    result = cli("export", *args, cwd=tmp_path)
    assert result.returncode in (1, 2) and message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1


# -- replay ---------------------------------------------------------------------

def open_pty(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)  # keeps what waits in the buffer
    return fd


def read_until_quiet(fd, quiet=1.0):
    data = b""
    while select.select([fd], [], [], quiet)[0]:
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
        fd = open_pty(port)
        started = time.monotonic()
        data = read_until_quiet(fd, quiet=0.5)
        took = time.monotonic() - started - 0.5
        os.close(fd)
        status, err = stop(proc)
        assert status == 0, err
        assert "replay finished: 200 frames sent" in err
        expected = b"".join(b"\xff\xff\x03\x00" + row.astype("<u2").tobytes()
                            for row in batch.raw)
        assert data == expected
        assert seconds * 0.8 < took < seconds + 1.0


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


def test_replay_errors(tmp_path):
    path = tmp_path / "empty.h5"
    Recorder(path, metadata()).close()
    result = cli("replay", path)
    assert result.returncode == 1 and "holds no frames" in result.stderr
    result = cli("replay", tmp_path / "missing.h5")
    assert result.returncode == 1 and "no such recording" in result.stderr
