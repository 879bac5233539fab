"""Sample times of captured frames, and the Unix offset of their host times."""

import math
import time

import numpy as np
import pytest

import sorvanta_comm_capture as capture


def collect(cap, frames, limit=20.0):
    batches, total, end = [], 0, time.monotonic() + limit
    while total < frames and time.monotonic() < end:
        batch = cap.read(timeout=0.2)
        if len(batch):
            batches.append(batch)
            total += len(batch)
    assert total >= frames, "the sensor sent %d of %d frames" % (total, frames)
    return batches


def test_sample_times_increase_within_the_reads_and_follow_the_rate(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=64, rate=1000)
    with capture.Capture(sensor.path, 1) as cap:
        batches = collect(cap, 1500)
        sensor.pause()
        time.sleep(0.1)  # a gap in the stream: the frames after it start a new segment
        sensor.resume()
        batches += collect(cap, 500)
        sensor.send(b"\xff\x07junk")  # bytes the decoder skips: a new segment too
        batches += collect(cap, 300)
        assert cap.stats["malformed"] > 0
    sample = np.concatenate([b.sample_time for b in batches])
    mono = np.concatenate([b.mono_time for b in batches])
    seq = np.concatenate([b.seq for b in batches])
    assert sample.dtype == np.float64 and len(sample) == len(mono)
    assert np.all(np.diff(seq) == 1)
    assert np.all(np.diff(sample) > 0), np.nonzero(np.diff(sample) <= 0)
    assert np.all(sample <= mono), np.nonzero(sample > mono)
    # Frames come several to a read; their sample times step at the stream's
    # own rate, as the reads measure it over the first 1500 frames.
    steps = np.diff(sample[500:1500])
    period = (mono[1499] - mono[500]) / 999
    assert np.median(steps) == pytest.approx(period, rel=0.05), (np.median(steps), period)
    assert len(np.unique(mono)) < len(mono), "the reads themselves do bring several frames"


def test_captures_share_a_given_unix_offset(sensor_factory):
    first, second = (sensor_factory(protocol=1, channels=4, rate=500) for _ in range(2))
    with capture.Capture(first.path, 1) as own:
        assert abs(own.clock_offset - (time.time() - time.monotonic())) < 1.0
        with capture.Capture(second.path, 1, clock_offset=own.clock_offset) as shared:
            assert shared.clock_offset == own.clock_offset
            for batch in collect(shared, 5):
                np.testing.assert_array_equal(batch.host_time, batch.mono_time + own.clock_offset)
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError, match="^clock_offset must be a finite number of seconds$"):
            capture.Capture(first.path, 1, clock_offset=bad)
