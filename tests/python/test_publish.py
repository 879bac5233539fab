"""Publishing over Lab Streaming Layer, received by an inlet in another process."""

import json
import subprocess
import sys
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pylsl
import pytest

from sorvanta_comm_record.publish import Publisher, clock_offset

sys.path.insert(0, str(Path(__file__).parent))
from child_output import rest_of_stdout  # noqa: E402

INLET = str(Path(__file__).with_name("lsl_inlet.py"))


def batch(seq, channels, protocol=1, outputs=None):
    seq = np.asarray(seq, dtype=np.uint64)
    raw = np.empty((len(seq), channels), np.float64 if protocol in (0, 3) else np.uint16)
    raw[:] = 65535 - np.arange(channels)  # beyond int16: a wrong cast would wrap
    raw[:, 0] = seq
    mono = time.monotonic() + np.zeros(len(seq))
    cal = None if outputs is None else seq[:, None] * 0.25 + np.arange(outputs)[None, :]
    # Sample times: each frame's own, before its read's time.
    sample = mono - 1e-3 + np.arange(len(seq)) * 1e-5
    return SimpleNamespace(raw=raw, calibrated=cal, seq=seq, mono_time=mono, sample_time=sample,
                           host_time=mono + 1.7e9)


def start_inlet(name, channels, count, until=None):
    extra = [] if until is None else [str(until)]
    proc = subprocess.Popen([sys.executable, INLET, name, str(channels), str(count), *extra],
                            stdout=subprocess.PIPE, text=True)
    return proc


def inlet_ready(proc):
    """The stream's description, once the inlet is connected."""
    described = json.loads(proc.stdout.readline())
    assert "error" not in described, described
    return described


def inlet_samples(proc):
    try:
        out = rest_of_stdout(proc, 60)
    finally:
        proc.kill()
    return json.loads(out)


def stream_name():
    return "test-" + uuid.uuid4().hex[:8]


def push(publisher, make, first, last, per_push=10, period=0.01):
    """Pushes frames first..last-1 in chunks, at about 1000 frames/s."""
    for start in range(first, last, per_push):
        publisher.push(make(range(start, min(last, start + per_push))))
        time.sleep(period)


@pytest.mark.parametrize("protocol, calibrated, fmt, unit", [
    (1, False, pylsl.cf_int32, "raw counts"),
    (0, False, pylsl.cf_double64, "raw counts"),
    (4, True, pylsl.cf_double64, "calibrated")])
def test_an_inlet_in_another_process_receives_every_frame(protocol, calibrated, fmt, unit):
    name = stream_name()
    total = 400
    meta = {"protocol": protocol, "channels": 6, "outputs": 3 if calibrated else 0,
            "parameter_file": b"\x91\x04" if calibrated else None, "port": "/dev/ttyACM7"}
    width = 3 if calibrated else 6
    inlet = start_inlet(name, width, total)
    sent = []
    def make(seq):
        b = batch(seq, 6, protocol, 3 if calibrated else None)
        sent.append(b)
        return b

    with Publisher(meta, name, rate=1000.0) as publisher:
        described = inlet_ready(inlet)
        push(publisher, make, 0, total)
        got = inlet_samples(inlet)
    assert described == {"format": fmt, "channels": width, "rate": 1000.0,
                         "labels": ["%s%d" % ("cal" if calibrated else "raw", i)
                                    for i in range(width)],
                         "unit": unit, "protocol": str(protocol),
                         "package_version": described["package_version"]}
    assert described["package_version"]
    expected = np.concatenate([b.calibrated if calibrated else b.raw for b in sent])
    stamps = np.concatenate([b.sample_time for b in sent])
    np.testing.assert_array_equal(np.array(got["samples"]), expected)
    np.testing.assert_allclose(got["stamps"], stamps + clock_offset(pylsl), rtol=0, atol=1e-6)
    assert np.all(np.diff(got["stamps"]) >= 0)
    assert all(0 <= r - s < 5.0 for r, s in zip(got["received"], got["stamps"]))


def test_rate_is_measured_over_the_first_second_and_a_width_change_opens_a_new_stream():
    name = stream_name()
    meta = {"protocol": 1, "channels": 0, "outputs": 0, "parameter_file": None, "port": "p"}
    changes = []

    # The frames carry the stamps of a sensor at 400 frames/s, whatever the
    # pace of the pushes below (a loaded machine may sleep longer).
    start = time.monotonic()

    def make(seq, channels):
        b = batch(seq, channels)
        b.sample_time = start + np.asarray(seq, dtype=np.float64) / 400
        b.mono_time = b.sample_time + 2e-3
        return b

    def make4(seq):
        return make(seq, 4)

    def make7(seq):
        return make(seq, 7)

    with Publisher(meta, name, on_change=changes.append) as publisher:
        first_inlet = start_inlet(name, 4, 10 ** 6, until=899)
        # 1.5 s of frames: held back until the rate is known.
        push(publisher, make4, 0, 600, period=0.025)
        assert publisher.outlets == 1
        first = inlet_ready(first_inlet)
        push(publisher, make4, 600, 900)
        got_first = inlet_samples(first_inlet)
        second_inlet = start_inlet(name, 7, 10 ** 6, until=1699)
        push(publisher, make7, 900, 1400, period=0.025)
        second = inlet_ready(second_inlet)
        push(publisher, make7, 1400, 1700)
        got_second = inlet_samples(second_inlet)
    assert first["rate"] == pytest.approx(400)
    assert changes == ["channel count changed from 4 to 7: new LSL stream %r" % name]
    assert publisher.outlets == 2 and second["channels"] == 7
    # Every frame from the inlet's connection on (and perhaps a few before), in order.
    for got, first, end in ((got_first, 600, 900), (got_second, 1400, 1700)):
        seq = [s[0] for s in got["samples"]]
        assert seq[0] <= first and seq == list(range(seq[0], end))


def test_clock_is_lsl_clock():
    # pylsl's clock is CLOCK_MONOTONIC on Linux: no offset to add.
    assert clock_offset(pylsl) == 0.0
    assert abs(pylsl.local_clock() - time.monotonic()) < 1e-3


def test_missing_pylsl_names_the_extra():
    code = ("import sys; sys.modules['pylsl'] = None\n"
            "from sorvanta_comm_record.publish import Publisher\n"
            "Publisher({'protocol': 1}, 'x')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].endswith(
        "publishing needs the Python package pylsl: pip install 'sorvanta_comm_py[lsl]'")


def test_a_backlog_at_the_start_does_not_raise_the_measured_rate():
    # A second of old frames drained at once, then a sensor at 100 frames/s.
    name = stream_name()
    meta = {"protocol": 1, "channels": 3, "outputs": 0, "parameter_file": None, "port": "p"}
    start = time.monotonic()

    def make(seq):
        b = batch(seq, 3)
        b.mono_time = start + np.maximum(0, np.asarray(seq, dtype=np.float64) - 100) / 100
        del b.sample_time  # batches with arrival times only
        return b

    with Publisher(meta, name) as publisher:
        inlet = start_inlet(name, 3, 1)
        publisher.push(make(range(0, 100)))
        for first in range(100, 220, 2):
            publisher.push(make(range(first, first + 2)))
        assert publisher.outlets == 1
        described = inlet_ready(inlet)
        publisher.push(make(range(220, 222)))
        inlet_samples(inlet)
    assert described["rate"] == pytest.approx(100, rel=0.02)
