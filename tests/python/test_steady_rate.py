"""Measured frame rates are not fooled by a backlog drained at the start."""

import numpy as np
import pytest

from sorvanta_comm_record.rate import SteadyRate


def arrivals(backlog, rate, seconds, chunk_s):
    """Batches of arrival times: `backlog` frames at once at 0, then a sensor
    at `rate` whose frames arrive every `chunk_s` seconds."""
    batches = [np.zeros(backlog)] if backlog else []
    sent = np.arange(1, int(rate * seconds) + 1) / rate
    arrived = np.ceil(sent / chunk_s) * chunk_s
    for t in np.unique(arrived):
        batches.append(arrived[arrived == t])
    return batches


@pytest.mark.parametrize("backlog, rate, chunk_s", [
    (100, 100.0, 0.01),     # a second of old frames from a 100 Hz sensor
    (2000, 1000.0, 0.016),  # two seconds at 1000 Hz, drained every 16 ms
    (0, 1000.0, 0.03),
    (0, 10.0, 0.1),
])
def test_the_rate_of_the_steady_stream(backlog, rate, chunk_s):
    meter = SteadyRate()
    for batch in arrivals(backlog, rate, 2.0, chunk_s):
        meter.add(batch)
    assert meter.frames == backlog + int(rate * 2.0)
    assert meter.rate == pytest.approx(rate, rel=0.02)
    assert meter.span > 1.5


def test_sample_times_of_the_steady_stream_give_the_rate_where_a_batch_has_them():
    # A backlog drained at once, its sample times squeezed into the drain;
    # then 400 frames/s arriving every 10 ms, each with its sample time.
    meter = SteadyRate()
    meter.add(np.zeros(300), np.linspace(-0.001, 0.0, 300))
    sent = np.arange(1, 801) / 400.0
    for t in np.unique(np.ceil(sent / 0.01) * 0.01):
        meter.add(np.full(np.count_nonzero(np.ceil(sent / 0.01) * 0.01 == t), t),
                  sent[np.ceil(sent / 0.01) * 0.01 == t])
    assert meter.rate == pytest.approx(400.0, rel=1e-9)
    assert meter.span == pytest.approx(2.0 - 0.2525)   # from the first frame after 0.25 s


def test_no_rate_before_the_steady_stream_begins():
    meter = SteadyRate()
    assert meter.rate is None and meter.span == 0.0
    meter.add(np.zeros(50))
    meter.add(np.full(3, 0.1))
    assert meter.rate is None
