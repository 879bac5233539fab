"""The simulated sensor keeps a sensor's timing: ticks missed while its port
was full are never sent late in a burst."""

import time

import numpy as np

import sorvanta_comm_capture


def test_ticks_missed_while_the_port_was_full_never_come_in_a_burst(sensor_factory):
    # 1023 values (2 KB) a frame: the pty's buffer is full after a few frames,
    # long before the capture connects a second later.
    rate = 100
    sensor = sensor_factory(protocol=1, channels=1023, rate=rate, pattern="counter")
    time.sleep(1.0)   # the idle port: what the sensor does meanwhile is under test
    start = time.monotonic()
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
    # However late the host takes them, no more frames can have arrived than
    # ticks have passed since the capture began (and the one that waited for
    # room, and one tick late): a backlog of old frames would be far more.
    arrived = np.arange(1, len(mono) + 1)
    most = rate * (mono - start) + 3
    assert np.all(arrived <= most), "%d frames within %.3f s" % (
        arrived[np.argmax(arrived > most)], mono[np.argmax(arrived > most)] - start)
    assert np.all(np.diff(first) == 1)   # what waited for room was not dropped
