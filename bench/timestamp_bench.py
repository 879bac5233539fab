"""How close a capture's frame times come to the moments the frames were
written, with the read's time (`mono_time`) beside the estimated arrival
(`sample_time`), in one run.

    .venv/bin/python bench/timestamp_bench.py [--quick]

A C writer process (bench/timestamp_writer.c) plays a sensor at 1000
frames/s on a pseudo-terminal: it writes each frame on its own schedule and
notes CLOCK_MONOTONIC after each write; the first value of a frame numbers
it, so that every captured frame is matched with its write. The consumer is
a Capture read every 100 ms. Errors are |time - write time|; the first 0.5 s
of each run are left out (the first 500 frames are reported apart). The
writer's own scatter around the best straight line through its write times
is what no estimate from the frame numbers can beat. "shared" is the share
of frames whose time another frame has too. Also: a pause of 300 ms (errors
from 200 ms after the stream resumes, and in those first 200 ms) and a writer
that is late by a random 0-1 ms on every frame.

The C program is compiled with the system's cc into a temporary folder.
Figures are printed, never asserted.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import sorvanta_comm_capture as capture

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 1000.0
PERIOD = 0.1       # the consumer reads every 100 ms
SETTLE = 0.5       # seconds left out at the start of each run
PAUSE = 0.3
AFTER_PAUSE = 0.2


def build_writer(tmp):
    exe = os.path.join(tmp, "timestamp_writer")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "timestamp_writer.c")], check=True)
    return exe


def capture_run(exe, tmp, channels, latency, frames, pause_at=None, jitter=0.0):
    """Every frame's write time, mono_time and sample_time, by frame number."""
    stamps = os.path.join(tmp, "stamps.bin")
    args = [exe, str(RATE), str(channels), str(frames), stamps]
    if pause_at is not None or jitter:
        args += [str(pause_at if pause_at is not None else -1), str(PAUSE if pause_at is not None else 0)]
    if jitter:
        args.append(str(jitter))
    writer = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        path = writer.stdout.readline().strip()
        numbers, mono, sample = [], [], []
        with capture.Capture(path, "1", latency=latency) as cap:
            writer.stdin.write("go\n")
            writer.stdin.flush()
            got = 0
            deadline = time.monotonic() + frames / RATE + PAUSE + 10.0
            while got < frames and time.monotonic() < deadline:
                time.sleep(PERIOD)
                batch = cap.read(timeout=0)
                if len(batch):
                    numbers.append(batch.raw[:, 0].astype(np.int64))
                    mono.append(batch.mono_time)
                    sample.append(batch.sample_time)
                    got += len(batch)
            dropped = cap.stats["dropped"]
        if writer.stdout.readline().strip() != "done":
            raise RuntimeError("the writer did not finish")
        writer.stdin.write("bye\n")
        writer.stdin.flush()
        writer.wait(timeout=10)
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    writes = np.fromfile(stamps, dtype=np.float64)
    numbers = np.concatenate(numbers)
    if dropped or len(numbers) != frames or np.any(numbers != np.arange(frames)):
        raise RuntimeError("frames were lost: %d of %d captured" % (len(numbers), frames))
    return writes, np.concatenate(mono), np.concatenate(sample)


def percentiles(values):
    values = np.abs(values) * 1e3
    return np.percentile(values, 50), np.percentile(values, 99)


def shared(times):
    _, counts = np.unique(times, return_counts=True)
    return 100.0 * counts[counts > 1].sum() / len(times)


def scatter(writes, index):
    """The writes' scatter around their least-squares line, over `index`."""
    k = index.astype(np.float64)
    slope, offset = np.polyfit(k - k[0], writes[index], 1)
    return percentiles(writes[index] - (offset + slope * (k - k[0])))


def pair(p):
    return "%6.3f / %6.3f" % p


def steady(exe, tmp, seconds):
    print("Steady stream, 1000 frames/s, %g s per run (errors from 0.5 s on; ms, p50 / p99)" % seconds)
    print("%-6s %-7s %-15s | %-15s %6s | %-15s %6s | %s" % (
        "values", "latency", "writer scatter", "mono_time", "shared", "sample_time", "shared",
        "sample_time, first 500 frames"))
    frames = int(seconds * RATE)
    for channels in (64, 256):
        for latency in (0.002, 0.01, 0.03):
            writes, mono, sample = capture_run(exe, tmp, channels, latency, frames)
            settled = np.nonzero(writes >= writes[0] + SETTLE)[0]
            first = np.arange(500)
            print("%-6d %-7g %-15s | %-15s %5.0f%% | %-15s %5.0f%% | %s" % (
                channels, latency, pair(scatter(writes, settled)),
                pair(percentiles(mono[settled] - writes[settled])), shared(mono[settled]),
                pair(percentiles(sample[settled] - writes[settled])), shared(sample[settled]),
                pair(percentiles(sample[first] - writes[first]))), flush=True)
    print()


def paused(exe, tmp, seconds):
    print("A pause of 300 ms after %g s, 256 values (ms, p50 / p99)" % (seconds / 2))
    print("%-7s %-15s | %-28s | %-28s" % ("latency", "writer scatter", "from 200 ms after: mono_time",
                                          "sample_time  (first 200 ms: sample_time)"))
    frames = int(seconds * RATE)
    pause_at = frames // 2
    for latency in (0.002, 0.03):
        writes, mono, sample = capture_run(exe, tmp, 256, latency, frames, pause_at=pause_at)
        resumed = writes[pause_at]
        after = np.nonzero(writes >= resumed + AFTER_PAUSE)[0]
        early = np.nonzero((writes >= resumed) & (writes < resumed + AFTER_PAUSE))[0]
        print("%-7g %-15s | %-28s | %s  (%s)" % (
            latency, pair(scatter(writes, after)), pair(percentiles(mono[after] - writes[after])),
            pair(percentiles(sample[after] - writes[after])),
            pair(percentiles(sample[early] - writes[early]))), flush=True)
    print()


def jittered(exe, tmp, seconds):
    print("A writer late by a random 0-1 ms on every frame, 256 values (errors from 0.5 s on; ms, p50 / p99)")
    print("%-7s %-15s | %-15s | %-15s" % ("latency", "writer scatter", "mono_time", "sample_time"))
    frames = int(seconds * RATE)
    for latency in (0.002, 0.03):
        writes, mono, sample = capture_run(exe, tmp, 256, latency, frames, jitter=1e-3)
        settled = np.nonzero(writes >= writes[0] + SETTLE)[0]
        print("%-7g %-15s | %-15s | %-15s" % (
            latency, pair(scatter(writes, settled)), pair(percentiles(mono[settled] - writes[settled])),
            pair(percentiles(sample[settled] - writes[settled]))), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter runs")
    args = parser.parse_args()
    seconds = 2.0 if args.quick else 6.0
    print("load average %.1f, %d cores" % (os.getloadavg()[0], os.cpu_count()))
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_writer(tmp)
        steady(exe, tmp, seconds)
        paused(exe, tmp, seconds)
        jittered(exe, tmp, seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
