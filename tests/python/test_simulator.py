"""The simulated sensor keeps a sensor's timing: ticks missed while its port
was full are never sent late in a burst."""

import time

import numpy as np

import sorvanta_comm_capture


def test_a_full_port_drops_frames_and_none_come_late_in_a_burst(sensor_factory):
    # 1023 values (2 KB) a frame: the pty's buffer is full after a few frames,
    # long before the capture connects a second later.
    rate = 100
    sensor = sensor_factory(protocol=1, channels=1023, rate=rate, pattern="counter")
    time.sleep(1.0)   # the idle port: what the sensor does meanwhile is under test
    cap = sorvanta_comm_capture.Capture(sensor.path, "1")
    try:
        mono, first = [], []
        while len(mono) < 100:
            batch = cap.read(timeout=5.0)
            assert len(batch), "the simulator stopped sending"
            mono.extend(batch.mono_time.tolist())
            first.extend(batch.raw[:, 0].tolist())
    finally:
        cap.close()
    mono = np.array(mono)
    # At most one tick late (and the frame that waited for room): no burst.
    window = 0.1
    most = max(int(np.count_nonzero((mono >= t) & (mono < t + window))) for t in mono)
    assert most <= window * rate + 3, "%d frames arrived within %g s" % (most, window)
    assert np.all(np.diff(first) == 1)   # what waited for room was not dropped
