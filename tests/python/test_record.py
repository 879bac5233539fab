"""Recordings: written by `Recorder`, read back with h5py and `open_recording`,
while they grow, after a kill -9 and after a failed write."""

import signal
import subprocess
import sys
import textwrap
import time
from types import SimpleNamespace

import h5py
import numpy as np
import pytest

from sorvanta_comm_record import MissingExtra, Recorder, RecordingError, open_recording

PARAMS = b"\x92\x01\x90\x00\xff"  # bytes with a NUL, as MessagePack files have


def make_batch(seq, channels, outputs=None, protocol=1):
    """A batch shaped like the capture's: the frame number in the first value."""
    seq = np.asarray(seq, dtype=np.uint64)
    dtype = np.float64 if protocol in (0, 3) else np.uint16
    raw = (np.arange(channels, dtype=np.uint32)[None, :] * 7 + seq[:, None] * 3) % 65536
    raw = raw.astype(dtype)
    raw[:, 0] = seq % 65536
    if protocol in (0, 3):
        raw[:, -1] += 0.25  # the text protocols carry fractions
    calibrated = None if outputs is None else (seq[:, None] * 0.5 + np.arange(outputs)[None, :])
    mono = 1000.0 + seq * 0.001
    return SimpleNamespace(raw=raw, calibrated=calibrated, seq=seq, mono_time=mono,
                           host_time=1.7e9 + mono)


def timed_batch(seq, channels, period, start, outputs=None):
    """A batch whose frames are `period` apart from `start` (monotonic seconds),
    each sampled 0.2 ms before it was read."""
    batch = make_batch(seq, channels, outputs)
    batch.mono_time = start + np.asarray(batch.seq, dtype=np.float64) * period
    batch.sample_time = batch.mono_time - 0.0002
    batch.host_time = batch.mono_time + 1.7e9
    return batch


def metadata(protocol=1, channels=4, outputs=2, parameter_file=PARAMS):
    return {"protocol": protocol, "channels": channels, "outputs": outputs,
            "parameter_file": parameter_file, "port": "/dev/ttyACM0"}


@pytest.mark.parametrize("protocol, outputs, raw_only", [(1, 2, False), (4, None, False),
                                                         (0, 3, False), (3, 2, True)])
def test_frames_and_metadata_read_back(tmp_path, protocol, outputs, raw_only):
    path = tmp_path / "run.h5"
    meta = metadata(protocol, 5, outputs or 0, PARAMS if outputs else None)
    batches = [make_batch(range(0, 3), 5, outputs, protocol),
               make_batch(range(3, 4), 5, outputs, protocol),
               make_batch([], 5, outputs, protocol),
               make_batch(range(6, 10), 5, outputs, protocol)]  # frames 4 and 5 were dropped
    with Recorder(path, meta, raw_only=raw_only) as recorder:
        for batch in batches:
            recorder.write(batch)
    assert recorder.paths == [str(path)]

    expected = [b for b in batches if len(b.seq)]
    with h5py.File(path, "r") as f:
        assert f["raw"].dtype == (np.float64 if protocol in (0, 3) else np.uint16)
        np.testing.assert_array_equal(f["raw"][:], np.concatenate([b.raw for b in expected]))
        np.testing.assert_array_equal(f["seq"][:], [0, 1, 2, 3, 6, 7, 8, 9])
        for name in ("host_time", "mono_time"):
            assert f[name].dtype == np.float64
            np.testing.assert_array_equal(f[name][:],
                                          np.concatenate([getattr(b, name) for b in expected]))
        if outputs and not raw_only:
            np.testing.assert_array_equal(f["calibrated"][:],
                                          np.concatenate([b.calibrated for b in expected]))
        else:
            assert "calibrated" not in f
        assert f["stats"][:].tolist() == [8, 2, 0, 0]
        attrs = f.attrs
        assert attrs["format"] == "sorvanta-recording" and attrs["format_version"] == 1
        assert (attrs["protocol"], attrs["channels"], attrs["port"]) == (protocol, 5,
                                                                          "/dev/ttyACM0")
        assert bytes(attrs["parameter_file"]) == (PARAMS if outputs else b"")
        assert attrs["start_time"].endswith("+00:00")

    with open_recording(path) as rec:
        assert len(rec) == rec.frames == 8 and rec.segments == [rec]
        assert rec.metadata["parameter_file"] == (PARAMS if outputs else None)
        assert rec.metadata["package_version"] and rec.metadata["library_version"]
        assert rec.stats == {"frames": 8, "dropped": 2, "malformed": 0, "empty": 0}
        assert isinstance(rec.raw, h5py.Dataset)  # lazy: read when sliced
        np.testing.assert_array_equal(rec.values[-1], expected[-1].calibrated[-1]
                                      if outputs and not raw_only else expected[-1].raw[-1])


def test_stats_come_from_the_capture(tmp_path):
    source = SimpleNamespace(**metadata(), stats={"frames": 9, "dropped": 0, "malformed": 3,
                                                  "empty": 2, "bytes": 99})
    with Recorder(tmp_path / "run.h5", source) as recorder:
        recorder.write(make_batch(range(4), 4, 2))
    with open_recording(tmp_path / "run.h5") as rec:
        assert rec.stats == {"frames": 4, "dropped": 0, "malformed": 3, "empty": 2}


def test_width_change_continues_in_a_follow_on_file(tmp_path):
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(channels=0)) as recorder:
        recorder.write(make_batch(range(3), 4, 2))
        recorder.write(make_batch(range(3, 5), 6, 2))
        recorder.write(make_batch(range(5, 6), 4, 2))
    names = [str(tmp_path / n) for n in ("run.h5", "run-2.h5", "run-3.h5")]
    assert recorder.paths == names
    with open_recording(path) as rec:
        assert [s.path for s in rec.segments] == names
        assert [s.raw.shape for s in rec.segments] == [(3, 4), (2, 6), (1, 4)]
        assert [s.metadata["channels"] for s in rec.segments] == [4, 6, 4]
        assert np.concatenate([s.seq[:] for s in rec.segments]).tolist() == list(range(6))
        assert rec.frames == 6 and [s.stats["frames"] for s in rec.segments] == [3, 2, 1]


def test_existing_file_is_refused_unless_overwritten(tmp_path):
    path = tmp_path / "run.h5"
    with Recorder(path, metadata(channels=0)) as recorder:
        recorder.write(make_batch(range(2), 4, 2))
        recorder.write(make_batch(range(2, 3), 5, 2))
    with pytest.raises(FileExistsError, match="run.h5 exists"):
        Recorder(path, metadata())
    # The new recording replaces the old one and its follow-on file.
    with Recorder(path, metadata(), overwrite=True) as recorder:
        recorder.write(make_batch(range(7), 4, 2))
    with open_recording(path) as rec:
        assert [len(s) for s in rec.segments] == [7]
    assert not (tmp_path / "run-2.h5").exists()


@pytest.mark.parametrize("meta, error", [({"protocol": 7}, "protocol"),
                                         ({"protocol": "1"}, "protocol"),
                                         ({"channels": 4}, "protocol")])
def test_bad_metadata(tmp_path, meta, error):
    with pytest.raises(ValueError, match=error):
        Recorder(tmp_path / "run.h5", meta)
    assert not (tmp_path / "run.h5").exists()


def test_bad_batches_are_refused(tmp_path):
    with Recorder(tmp_path / "run.h5", metadata()) as recorder:
        batch = make_batch(range(2), 4, 2)
        with pytest.raises(ValueError, match="calibrated"):
            recorder.write(SimpleNamespace(**{**vars(batch), "calibrated": None}))
        with pytest.raises(ValueError, match="rows"):
            recorder.write(SimpleNamespace(**{**vars(batch), "seq": batch.seq[:1]}))
        with pytest.raises(ValueError, match="protocol 1"):
            recorder.write(SimpleNamespace(**{**vars(batch), "raw": batch.raw + 0.5}))
        recorder.write(batch)
    with pytest.raises(ValueError, match="closed"):
        recorder.write(batch)
    with open_recording(tmp_path / "run.h5") as rec:
        assert rec.seq[:].tolist() == [0, 1]


def test_not_a_recording(tmp_path):
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["x"] = [1]
    with pytest.raises(ValueError, match="not a recording"):
        open_recording(tmp_path / "other.h5")
    with pytest.raises(FileNotFoundError, match="no such recording"):
        open_recording(tmp_path / "missing.h5")


# A recorder in a child process: writes batches of 50 frames of 1023 values,
# flushing every `interval` seconds, and says after each flush how many
# frames are safe.
CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    from types import SimpleNamespace
    from sorvanta_comm_record import Recorder
    path, limit = sys.argv[1], int(sys.argv[2])
    meta = dict(protocol=1, channels=1023, outputs=0, parameter_file=None, port="child")
    recorder = Recorder(path, meta, flush_interval=0.05)
    seq = 0
    while seq < limit:
        ids = np.arange(seq, seq + 50, dtype=np.uint64)
        raw = np.empty((50, 1023), np.uint16); raw[:] = np.arange(1023, dtype=np.uint16)
        raw[:, 0] = ids % 65536
        recorder.write(SimpleNamespace(raw=raw, calibrated=None, seq=ids,
                                       host_time=ids * 0.001, mono_time=ids * 0.001))
        seq += 50
        if seq % 500 == 0:
            recorder.flush()
            print(seq, flush=True)
        time.sleep(0.005)
    recorder.close()
    print("closed", flush=True)
""")


def start_child(path, limit=10 ** 9, **kwargs):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(limit)],
                            stdout=subprocess.PIPE, text=True, **kwargs)


def check_frames(rec, at_least):
    n = len(rec)
    assert n >= at_least
    seq = rec.seq[:n]
    np.testing.assert_array_equal(seq, np.arange(n, dtype=np.uint64))
    np.testing.assert_array_equal(rec.raw[:n, 0], seq % 65536)
    np.testing.assert_array_equal(rec.raw[n - 1, 1:], np.arange(1, 1023))
    return n


def test_kill_9_keeps_every_flushed_frame(tmp_path):
    path = tmp_path / "run.h5"
    child = start_child(path)
    try:
        for _ in range(6):
            flushed = int(child.stdout.readline())
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=10)
    finally:
        child.kill()
        child.stdout.close()
    with pytest.raises(OSError):
        h5py.File(path, "r").close()  # the killed writer left the file marked open
    with open_recording(path) as rec:
        assert check_frames(rec, flushed) >= 3000


def test_a_reader_in_another_process_sees_the_file_grow(tmp_path):
    path = tmp_path / "run.h5"
    child = start_child(path, limit=5000)
    try:
        assert int(child.stdout.readline()) == 500
        seen = []
        with open_recording(path) as rec:
            while child.poll() is None or not seen or seen[-1] < 5000:
                rec.refresh()
                seen.append(check_frames(rec, seen[-1] if seen else 0))
                if seen[-1] == 5000:
                    break
                time.sleep(0.02)
        assert len(set(seen)) >= 3, "the reader never saw the file grow"
        assert child.stdout.read().split()[-1] == "closed"
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.stdout.close()
    with h5py.File(path, "r") as f:  # closed cleanly: a plain open works again
        assert f["seq"].shape == (5000,)


def test_a_failed_write_stops_with_one_error_and_keeps_the_flushed_frames(tmp_path):
    # The file may not grow past 2 MB: writes then fail with EFBIG.
    path = tmp_path / "run.h5"

    def limit_file_size():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, 2 << 20))

    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), "100000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=limit_file_size)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 1
    last = err.strip().splitlines()[-1]
    assert last.startswith("sorvanta_comm_record.recorder.RecordingError: cannot write")
    assert "File too large" in last and str(path) in last
    flushed = int(out.split()[-1])
    with open_recording(path) as rec:
        check_frames(rec, flushed)


def test_missing_h5py_names_the_extra(tmp_path):
    code = ("import sys; sys.modules['h5py'] = None\n"
            "from sorvanta_comm_record import Recorder\n"
            "Recorder(sys.argv[1], {'protocol': 1})\n")
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path / "run.h5")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == (
        "sorvanta_comm_record._extras.MissingExtra: recording needs the Python package h5py: "
        "pip install 'sorvanta_comm_py[record]'")
    assert issubclass(MissingExtra, ImportError) and issubclass(RecordingError, OSError)
