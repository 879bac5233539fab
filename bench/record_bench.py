"""What recording costs: the Recorder's CPU per frame beside plain h5py writers,
and frames lost while recording a real capture under CPU stress.

    .venv/bin/python bench/record_bench.py [--seconds 10] [--stress-minutes 10]

The first run feeds 1000 frames/s of 1023 uint16 values (with timestamps and frame
numbers) to each writer for --seconds, in batches as a capture's consumer
gets them (every 10 ms and every 100 ms), and prints the writer's CPU per
frame (thread CPU time spent in its calls) side by side:
  - a consumer that only looks at each batch (the cost of waking up: the floor);
  - the Recorder (frames gathered, written and flushed every 0.4 s);
  - plain h5py in single-writer/multiple-reader mode appending every batch to
    every dataset and flushing every 0.4 s (what a hand-written recorder does);
  - plain h5py as above without single-writer/multiple-reader mode.

The second run (needs sorvanta_comm_capture) runs `sorvanta record` on a simulated
sensor in another process at 1000 frames/s of 1023 values for
--stress-minutes while a busy loop runs on every core, and prints the frames
recorded, the frames lost (gaps in seq and the capture's dropped count) and
the recorder's CPU per frame.

The third run records simulated sensors (each in a process of its own) at
1000 frames/s of 256 values for --sensors-seconds with `sorvanta record`: one
sensor, then three into one file (`--sim-sensors 3`), and prints the record
process's CPU (goal: three sensors below three times one sensor's).
"""

import argparse
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

import h5py
import numpy as np

from sorvanta_comm_record import Recorder, open_recording

RATE = 1000
CHANNELS = 1023


def batches(seconds, period):
    """Batches of `period` seconds of frames, as a consumer reading every `period` gets them."""
    per = max(1, int(round(RATE * period)))
    row = np.arange(CHANNELS, dtype=np.uint16)
    total = int(seconds * RATE)
    out = []
    for start in range(0, total, per):
        seq = np.arange(start, min(total, start + per), dtype=np.uint64)
        raw = np.empty((len(seq), CHANNELS), np.uint16)
        raw[:] = row
        raw[:, 0] = seq % 65536
        mono = 100.0 + seq / RATE
        out.append(SimpleNamespace(raw=raw, calibrated=None, seq=seq, mono_time=mono,
                                   host_time=mono + 1.7e9))
    return out


class Glance:
    """The floor: waking up for each batch and touching it costs this much alone."""

    def write(self, batch):
        return batch.raw.shape, batch.seq[0], batch.host_time, batch.mono_time, time.monotonic()

    def close(self):
        pass


class PlainH5:
    """A recorder written the plain way: every batch appended to every dataset."""

    def __init__(self, path, swmr):
        self.f = h5py.File(path, "w", libver="latest")
        self.ds = {
            "raw": self.f.create_dataset("raw", (0, CHANNELS), np.uint16,
                                         maxshape=(None, CHANNELS), chunks=(128, CHANNELS)),
            "host_time": self.f.create_dataset("host_time", (0,), np.float64, maxshape=(None,),
                                               chunks=(16384,)),
            "mono_time": self.f.create_dataset("mono_time", (0,), np.float64, maxshape=(None,),
                                               chunks=(16384,)),
            "seq": self.f.create_dataset("seq", (0,), np.uint64, maxshape=(None,),
                                         chunks=(16384,)),
        }
        if swmr:
            self.f.swmr_mode = True
        self.n = 0
        self.last_flush = time.monotonic()

    def write(self, batch):
        k = len(batch.seq)
        for name, ds in self.ds.items():
            ds.resize(self.n + k, axis=0)
            ds[self.n:self.n + k] = getattr(batch, name)
        self.n += k
        if time.monotonic() - self.last_flush >= 0.4:
            self.f.flush()
            self.last_flush = time.monotonic()

    def close(self):
        self.f.close()


def feed(writer, stream, period):
    """Gives the batches at their real pace; returns CPU seconds spent in the writer."""
    spent = 0.0
    start = time.monotonic()
    for i, batch in enumerate(stream):
        due = start + (i + 1) * period
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = time.thread_time()
        writer.write(batch)
        spent += time.thread_time() - t
    t = time.thread_time()
    writer.close()
    return spent + time.thread_time() - t


def writer_costs(seconds, directory):
    print("== Writer CPU per frame, %d frames/s of %d uint16 values, %g s each"
          % (RATE, CHANNELS, seconds))
    print("%-44s %14s %14s" % ("writer", "reads / 10 ms", "reads / 100 ms"))
    writers = [
        ("a consumer that only looks at the batch", lambda p: Glance()),
        ("Recorder", lambda p: Recorder(p, {"protocol": 1, "channels": CHANNELS})),
        ("plain h5py, SWMR, append per batch", lambda p: PlainH5(p, True)),
        ("plain h5py, no SWMR, append per batch", lambda p: PlainH5(p, False)),
    ]
    streams = {period: batches(seconds, period) for period in (0.01, 0.1)}
    for name, make in writers:
        cells = []
        for period, stream in streams.items():
            path = os.path.join(directory, "w.h5")
            if os.path.exists(path):
                os.unlink(path)
            cpu = feed(make(path), stream, period)
            cells.append("%9.2f us" % (cpu / (seconds * RATE) * 1e6))
        print("%-44s %14s %14s" % (name, cells[0], cells[1]), flush=True)


def burn(stop, niceness):
    os.nice(niceness)
    x = 0
    while not stop.is_set():
        for _ in range(100000):
            x += 1


def stress_recording(minutes, directory, niceness):
    try:
        from sorvanta_comm_sim import SensorProcess
        import sorvanta_comm_capture  # noqa: F401
    except ImportError:
        print("\n== Recording under CPU stress: skipped (no sorvanta_comm_capture)")
        return
    seconds = minutes * 60
    print("\n== `sorvanta record` of %d frames/s x %d values for %g min, every core busy "
          "(stress at nice %d)" % (RATE, CHANNELS, minutes, niceness), flush=True)
    path = os.path.join(directory, "stress.h5")
    stop = multiprocessing.Event()
    burners = [multiprocessing.Process(target=burn, args=(stop, niceness), daemon=True)
               for _ in range(os.cpu_count() or 2)]
    for b in burners:
        b.start()
    try:
        with SensorProcess(protocol=1, channels=CHANNELS, rate=RATE) as sensor:
            proc = subprocess.Popen(
                [sys.executable, "-m", "sorvanta_comm_cli", "record", sensor.path, "-p", "1",
                 "--duration", str(seconds), "-o", path, "--overwrite"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            err = proc.stderr.read()
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
    finally:
        stop.set()
        for b in burners:
            b.join()
    if proc.returncode != 0:
        print("record failed: %s" % err.strip().splitlines()[-1:])
        return
    with open_recording(path) as rec:
        n = len(rec)
        seq = rec.seq[:n]
        gaps = int(seq[-1] - seq[0] + 1 - n) if n else 0
        counter = rec.raw[:n, 0].astype(np.int64)
        wire_gaps = int(np.sum((np.diff(counter) - 1) % 65536))
        stats = rec.stats
    cpu = usage.ru_utime + usage.ru_stime
    print("frames recorded %d (%.1f s), lost %d (gaps in seq: dropped by the capture), "
          "%d missing in the sensor's own count (lost on the wire), malformed %d"
          % (n, seconds, gaps, wire_gaps, stats["malformed"]))
    print("CPU of the record process (capture, recorder, status line): %.1f us per frame, "
          "%.1f%% of a core" % (cpu / max(1, n) * 1e6, 100.0 * cpu / seconds))


MULTI_CHANNELS = 256


def record_cpu(sensors, seconds, directory):
    """CPU seconds of `sorvanta record` of `sensors` simulated sensors, and the frames recorded."""
    from sorvanta_comm_sim import SensorProcess

    path = os.path.join(directory, "sensors.h5")
    # The simulators run beside the recorder, not as its children: the CPU
    # measured (the record process's, with its reaped children) is its own.
    simulators = [SensorProcess(protocol=1, channels=MULTI_CHANNELS, rate=RATE)
                  for _ in range(sensors)]
    try:
        if sensors == 1:
            ports = [simulators[0].path]
        else:
            ports = []
            for number, simulator in enumerate(simulators, start=1):
                ports += ["--sensor", "s%d=%s" % (number, simulator.path)]
        proc = subprocess.Popen(
            [sys.executable, "-m", "sorvanta_comm_cli", "record", *ports,
             "--duration", str(seconds), "-o", path, "--overwrite"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        for simulator in simulators:
            simulator.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("record failed: %s" % err.strip().splitlines()[-1:])
    with open_recording(path) as rec:
        frames = rec.frames
    return usage.ru_utime + usage.ru_stime, frames


def several_sensors(seconds, directory):
    try:
        import sorvanta_comm_capture  # noqa: F401
    except ImportError:
        print("\n== Several sensors: skipped (no sorvanta_comm_capture)")
        return
    print("\n== `sorvanta record` of simulated sensors at %d frames/s x %d values, %g s each"
          % (RATE, MULTI_CHANNELS, seconds), flush=True)
    print("%-24s %10s %12s %14s %12s" % ("sensors", "frames", "CPU s", "CPU/frame", "of a core"))
    results = {}
    for count in (1, 3):
        cpu, frames = record_cpu(count, seconds, directory)
        results[count] = cpu
        print("%-24s %10d %12.2f %11.1f us %11.1f%%" % (count, frames, cpu,
                                                       cpu / max(1, frames) * 1e6,
                                                       100.0 * cpu / seconds), flush=True)
    print("three sensors cost %.2f times one sensor's CPU (goal: below 3)"
          % (results[3] / results[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--stress-minutes", type=float, default=10.0)
    parser.add_argument("--stress-nice", type=int, default=0,
                        help="niceness of the stress load (on a shared machine: 19)")
    parser.add_argument("--sensors-seconds", type=float, default=20.0)
    parser.add_argument("--skip-writers", action="store_true", help="no writer run")
    parser.add_argument("--skip-stress", action="store_true", help="no stress run")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        if not args.skip_writers:
            writer_costs(args.seconds, directory)
        if not args.skip_stress:
            stress_recording(args.stress_minutes, directory, args.stress_nice)
        several_sensors(args.sensors_seconds, directory)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.current_thread().name = "bench"
    main()
