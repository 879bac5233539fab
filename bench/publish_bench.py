"""What publishing over Lab Streaming Layer costs, and how late frames arrive.

    .venv/bin/python bench/publish_bench.py [--seconds 20] [--channels 1023] [--rate 1000]

A simulated sensor (another process) streams --rate frames/s of --channels
values; this process captures them and publishes every frame, while an LSL
inlet in a third process receives them. Side by side, in one run:
  - the capture alone, read as frames come and every 10 ms (the floors);
  - the Publisher (one chunked push per batch), as frames come and every 10 ms
    (publish(..., interval=0.01));
  - the same frames pushed one sample per push (push_sample per frame).
For each: frames received by the inlet (of those captured while it was
connected), the publishing process's CPU per frame (capture, publisher and
liblsl's own threads), the publisher's share above the floor, the inlet
process's CPU per frame, and the latency from a frame's decoding (its
mono_time, the LSL timestamp) to its arrival at the inlet (p50, p99, max).
"""

import argparse
import json
import resource
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import numpy as np
import pylsl

import sorvanta_comm_capture as capture
from sorvanta_comm_record.publish import Publisher
from sorvanta_comm_sim import SensorProcess

INLET = textwrap.dedent(r"""
    import json, resource, sys, time
    import numpy as np
    import pylsl
    name, seconds = sys.argv[1], float(sys.argv[2])
    info = pylsl.resolve_byprop("name", name, timeout=30)[0]
    inlet = pylsl.StreamInlet(info, max_buflen=60, recover=False)
    inlet.open_stream(timeout=10)
    print("ready", flush=True)
    last = None
    lat, count, lost = [], 0, 0
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    end = time.monotonic() + seconds
    warm = time.monotonic() + 1.0
    buf = np.empty((4096, info.channel_count()), dtype=np.float64 if info.channel_format() ==
                   pylsl.cf_double64 else np.int32)
    while time.monotonic() < end:
        # Waits for one sample, then takes what else has come (a chunked pull
        # with a timeout would wait for a full chunk).
        sample, stamp = inlet.pull_sample(timeout=0.2)
        if sample is None:
            continue
        _, more = inlet.pull_chunk(timeout=0.0, max_samples=4095, dest_obj=buf[1:])
        now = pylsl.local_clock()
        buf[0] = sample
        stamps = [stamp] + list(more)
        if stamps:
            n = len(stamps)
            seq = buf[:n, 0].astype(np.int64)
            if last is not None:  # the sensor's 16-bit count: gaps modulo 65536
                lost += int(np.sum((np.diff(np.concatenate([[last], seq])) - 1) % 65536))
            last = int(seq[-1])
            count += n
            if time.monotonic() > warm:  # the first second may hold a connection's backlog
                lat.extend((now - np.asarray(stamps)).tolist())
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    print(json.dumps({"count": count, "lost": lost, "cpu": cpu,
                      "latency": np.percentile(lat, [50, 99, 100]).tolist() if lat else None}),
          flush=True)
""")


def cpu_now():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_capture(port, seconds, consume, interval=0.0):
    """Captures for `seconds`, giving every batch to `consume` (at most every
    `interval` seconds: the publish loop's pacing); returns (frames, CPU s)."""
    with capture.Capture(port, "1") as cap:
        cap.read(timeout=2.0)  # the stream runs
        start_cpu = cpu_now()
        frames = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            batch = cap.read(timeout=0.2)
            taken = time.monotonic()
            frames += len(batch)
            consume(cap, batch)
            if interval > 0:
                time.sleep(max(0.0, interval - (time.monotonic() - taken)))
        return frames, cpu_now() - start_cpu


class OnePerPush:
    """The peer: an outlet fed one sample per push."""

    def __init__(self, name, channels, rate):
        info = pylsl.StreamInfo(name, "Tactile", channels, rate, pylsl.cf_int32, name)
        self.outlet = pylsl.StreamOutlet(info)

    def push(self, batch):
        for row, stamp in zip(batch.raw.astype(np.int32), batch.mono_time.tolist()):
            self.outlet.push_sample(row, stamp)


def measure(label, port, seconds, channels, rate, make, interval=0.0):
    name = "bench-" + uuid.uuid4().hex[:8]
    holder = {}

    def consume(cap, batch):
        if "outlet" not in holder:
            holder["outlet"] = make(cap, name)
            holder["inlet"] = subprocess.Popen([sys.executable, "-c", INLET, name,
                                                str(seconds + 2)],
                                               stdout=subprocess.PIPE, text=True)
            holder["inlet"].stdout.readline()  # connected
        holder["outlet"].push(batch)

    frames, cpu = run_capture(port, seconds + 2, consume, interval)
    out, _ = holder["inlet"].communicate(timeout=120)
    if hasattr(holder["outlet"], "close"):
        holder["outlet"].close()
    got = json.loads(out.strip().splitlines()[-1])
    return label, frames, cpu, got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--channels", type=int, default=1023)
    parser.add_argument("--rate", type=float, default=1000.0)
    args = parser.parse_args()
    print("== Publishing %g frames/s of %d values for about %g s each, inlet in another process"
          % (args.rate, args.channels, args.seconds))
    with SensorProcess(protocol=1, channels=args.channels, rate=args.rate) as sensor:
        floors = {}
        for interval in (0.0, 0.01):
            frames, cpu = run_capture(sensor.path, args.seconds, lambda cap, b: None, interval)
            floors[interval] = cpu / max(1, frames)
        rows = [measure("Publisher, as they come", sensor.path, args.seconds, args.channels,
                        args.rate, lambda cap, name: Publisher(cap, name, rate=args.rate)),
                measure("Publisher, every 10 ms", sensor.path, args.seconds, args.channels,
                        args.rate, lambda cap, name: Publisher(cap, name, rate=args.rate), 0.01),
                measure("one sample per push", sensor.path, args.seconds, args.channels,
                        args.rate, lambda cap, name: OnePerPush(name, args.channels, args.rate))]
    print("%-22s %10s %12s %12s %12s %12s %28s" % ("", "received", "lost", "CPU/frame",
                                                   "publishing", "inlet CPU", "latency p50/p99/max"))
    print("%-22s %10s %12s %9.1f us %12s %12s %28s" % ("capture alone (floor)", "-", "-",
                                                       floors[0.0] * 1e6, "-", "-", "-"))
    print("%-22s %10s %12s %9.1f us %12s %12s %28s" % ("capture, every 10 ms", "-", "-",
                                                       floors[0.01] * 1e6, "-", "-", "-"))
    for (label, frames, cpu, got), floor in zip(rows, (floors[0.0], floors[0.01], floors[0.0])):
        lat = got["latency"] or [float("nan")] * 3
        per = cpu / max(1, frames)
        print("%-22s %10d %12d %9.1f us %9.1f us %9.1f us %28s"
              % (label, got["count"], got["lost"], per * 1e6, (per - floor) * 1e6,
                 got["cpu"] / max(1, got["count"]) * 1e6,
                 "%.2f / %.2f / %.2f ms" % tuple(v * 1e3 for v in lat)))


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
