"""The simulated sensor keeps a sensor's timing: a full port drops frames, and
nothing missed is ever sent late in a burst."""

import time

import numpy as np

import sorvanta_comm_capture


def test_a_full_port_drops_frames_and_none_come_late_in_a_burst(sensor_factory):
    # 1023 values (2 KB) a frame: the pty's buffer is full after a few frames,
    # long before the capture connects a second later.
    rate = 100
    sensor = sensor_factory(protocol=1, channels=1023, rate=rate, pattern="counter")
    time.sleep(1.0)   # the idle port: what the sensor does meanwhile is under test
    opened = time.monotonic()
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
    # No burst: past what the port's buffer held, frame i cannot have arrived
    # before tick i after the opening (a loaded machine only makes it later).
    held = 20480 // (2 * 1023) + 2
    earliest = opened + (np.arange(len(mono)) - held) / rate - 0.02
    early = np.flatnonzero(mono < earliest)
    assert not len(early), "frame %d arrived %.3f s after the opening" % (
        early[0], mono[early[0]] - opened)
    # The frame numbers ran on over the frames the full port dropped; they
    # only jump where the port was full again (a starved reader).
    assert first[0] >= 50
    assert np.all(np.diff(first) >= 1)
