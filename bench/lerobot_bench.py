"""What a LeRobot dataset export costs: time against the recording's length and
the exporting process's peak memory.

    .venv/bin/python bench/lerobot_bench.py [--minutes 10] [--channels 256] [--fps 30]

Writes a recording of --minutes at 1000 frames/s of --channels values (raw
uint16 as protocol 1 sends them, and a second one that also holds calibrated
float64 values), then exports each in a process of its own with
`sorvanta export --lerobot --fps N` and its default window, and prints the wall
time, how many times faster than real time that is, the dataset's size and
the export's peak resident memory (its process's ru_maxrss). The first row
exports one minute, so that memory that grows with the recording would show
as a difference between the rows.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

import numpy as np

from sorvanta_comm_record import Recorder

RATE = 1000


def make_recording(path, minutes, channels, calibrated):
    rng = np.random.default_rng(1)
    meta = {"protocol": 1, "channels": channels, "outputs": channels if calibrated else 0,
            "parameter_file": b"\x90" if calibrated else None, "port": "bench"}
    total = int(minutes * 60 * RATE)
    phase = np.arange(channels)[None, :] / channels * 2 * np.pi
    with Recorder(path, meta, flush_interval=5.0) as recorder:
        for first in range(0, total, 10000):
            seq = np.arange(first, min(total, first + 10000), dtype=np.uint64)
            mono = 100.0 + seq / RATE + rng.uniform(-2e-4, 2e-4, len(seq))
            wave = 2000 + 1500 * np.sin(2 * np.pi * 0.5 * mono[:, None] + phase)
            raw = (wave + rng.normal(0, 20, wave.shape)).astype(np.uint16)
            recorder.write(SimpleNamespace(raw=raw, seq=seq, mono_time=mono, host_time=1.7e9 + mono,
                                           calibrated=raw * 0.01 if calibrated else None))


def export(recording, out, fps):
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", "export", recording,
                              "--lerobot", out, "--fps", str(fps)], stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        raise SystemExit("the export failed (status %d)" % child.returncode)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(out) for f in files)
    shutil.rmtree(out)
    return seconds, size, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--channels", type=int, default=256)
    parser.add_argument("--fps", type=int, default=30)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="lerobot-bench-")
    try:
        print("%-34s %9s %9s %11s %12s" % ("recording", "export s", "x real", "dataset MB",
                                          "peak RSS MB"))
        for minutes, calibrated in ((1.0, False), (args.minutes, False), (args.minutes, True)):
            path = os.path.join(work, "run.h5")
            make_recording(path, minutes, args.channels, calibrated)
            seconds, size, peak = export(path, os.path.join(work, "ds"), args.fps)
            label = "%g min x %d %s" % (minutes, args.channels,
                                        "calibrated" if calibrated else "raw uint16")
            print("%-34s %9.2f %9.1f %11.1f %12.0f" % (label, seconds, minutes * 60 / seconds,
                                                       size / 1e6, peak / 1024))
            os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
