"""Streaming throughput, latency and idle CPU of a session on a pseudo-terminal.

    .venv/bin/python bench/stream_bench.py [--seconds 3]

For 16-, 256- and 1023-value binary frames written as fast as possible by a
writer process, it prints the frames per second the session decodes and the
process CPU time per decoded frame, next to a plain Python reader (pyserial +
struct) decoding the same stream; then the latency from a frame's write to
read_raw() returning it, and the idle CPU of a connected session on a silent
sensor. Frame value 0 carries a sequence number, so decoded frames are counted
from the sequence numbers seen (the session keeps only the latest sample).
"""

import argparse
import os
import resource
import statistics
import struct
import subprocess
import sys
import textwrap
import time

import serial as pyserial

import sorvanta_comm_py

WRITER = textwrap.dedent(r"""
    import os, struct, sys, time, tty
    channels, seconds, rate = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    master, slave = os.openpty()
    tty.setraw(master); tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    sys.stdin.readline()                      # the reader is connected
    def frame(seq):
        values = [seq & 0xFFFF] + [1000 + c for c in range(1, channels)]
        return b"\xff\xff" + struct.pack("<H%dH" % channels, channels, *values)
    stamps = []
    end = time.monotonic() + seconds
    seq = 0
    if rate <= 0:
        block = 64
        while time.monotonic() < end:
            os.write(master, b"".join(frame(seq + i) for i in range(block)))
            seq += block
    else:
        next_t = time.monotonic()
        while time.monotonic() < end:
            stamps.append((seq, time.monotonic()))
            os.write(master, frame(seq))
            seq += 1
            next_t += 1.0 / rate
            time.sleep(max(0.0, next_t - time.monotonic()))
    for s, t in stamps:
        print(s, repr(t))
    print("end", seq, flush=True)
    sys.stdin.readline()
""")


class Writer:
    def __init__(self, channels, seconds, rate=0.0):
        self.proc = subprocess.Popen([sys.executable, "-c", WRITER, str(channels), str(seconds),
                                      str(rate)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.path = self.proc.stdout.readline().strip()

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def finish(self):
        stamps = {}
        for line in self.proc.stdout:
            if line.startswith("end"):
                break
            seq, t = line.split()
            stamps[int(seq)] = float(t)
        self.proc.stdin.write("bye\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=10)
        return stamps


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class SeqCounter:
    """Counts frames from 16-bit sequence numbers, unwrapping them."""

    def __init__(self):
        self.first = None
        self.last = None
        self.base = 0

    def see(self, seq):
        if self.last is not None and seq < self.last:
            self.base += 65536
        if self.first is None:
            self.first = seq
        self.last = seq
        self.total = self.base + seq

    def frames(self):
        return 0 if self.first is None else self.total - self.first + 1


def bench_session(channels, seconds):
    writer = Writer(channels, seconds)
    session = sorvanta_comm_py.SorvantaComms()
    session.init("1")
    session.connect(writer.path)
    counter = SeqCounter()
    writer.go()
    t0, c0 = time.monotonic(), cpu_seconds()
    deadline = t0 + seconds + 1.0
    while time.monotonic() < deadline:
        sample = session.read_raw(200)
        if not sample:
            if counter.first is not None:
                break
            continue
        counter.see(int(sample[0]))
    elapsed, cpu = time.monotonic() - t0, cpu_seconds() - c0
    writer.finish()
    del session
    return counter.frames(), elapsed, cpu


def bench_python_reader(channels, seconds):
    writer = Writer(channels, seconds)
    port = pyserial.Serial(writer.path, 115200, timeout=0.2)
    counter = SeqCounter()
    writer.go()
    t0, c0 = time.monotonic(), cpu_seconds()
    deadline = t0 + seconds + 1.0
    while time.monotonic() < deadline:
        head = port.read(2)
        if len(head) < 2:
            if counter.first is not None:
                break
            continue
        if head != b"\xff\xff":
            continue
        count = struct.unpack("<H", port.read(2))[0]
        if not 0 < count <= 1023:
            continue
        payload = port.read(2 * count)
        if len(payload) < 2 * count:
            continue
        values = [float(v) for v in struct.unpack("<%dH" % count, payload)]
        counter.see(int(values[0]))
    elapsed, cpu = time.monotonic() - t0, cpu_seconds() - c0
    writer.finish()
    port.close()
    return counter.frames(), elapsed, cpu


def bench_latency(seconds, rate=200.0):
    writer = Writer(16, seconds, rate)
    session = sorvanta_comm_py.SorvantaComms()
    session.init("1")
    session.connect(writer.path)
    writer.go()
    arrivals = {}
    deadline = time.monotonic() + seconds + 1.0
    while time.monotonic() < deadline:
        sample = session.read_raw(200)
        if sample:
            arrivals.setdefault(int(sample[0]), time.monotonic())
        elif arrivals:
            break
    stamps = writer.finish()
    del session
    latencies = sorted((arrivals[s] - stamps[s]) * 1000.0 for s in arrivals if s in stamps)
    return latencies, len(stamps)


def bench_idle(seconds):
    master, slave = os.openpty()
    session = sorvanta_comm_py.SorvantaComms()
    session.init("1")
    session.connect(os.ttyname(slave))
    c0, t0 = cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    cpu, elapsed = cpu_seconds() - c0, time.monotonic() - t0
    del session
    os.close(master)
    os.close(slave)
    return 100.0 * cpu / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    print("Streaming throughput (writer flat out, %.0f s per run)" % args.seconds)
    print("%8s  %12s %14s  %12s %14s  %10s" % ("values", "session f/s", "session us/f",
                                                 "python f/s", "python us/f", "f/CPU-s x"))
    for channels in (16, 256, 1023):
        s_frames, s_time, s_cpu = bench_session(channels, args.seconds)
        p_frames, p_time, p_cpu = bench_python_reader(channels, args.seconds)
        s_rate, p_rate = s_frames / s_time, p_frames / p_time
        s_us, p_us = 1e6 * s_cpu / max(s_frames, 1), 1e6 * p_cpu / max(p_frames, 1)
        print("%8d  %12.0f %14.2f  %12.0f %14.2f  %10.1f" % (channels, s_rate, s_us, p_rate,
                                                              p_us, p_us / max(s_us, 1e-9)))

    latencies, sent = bench_latency(args.seconds)
    if latencies:
        p50 = statistics.median(latencies)
        p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
        print("Latency write -> read_raw (200 frames/s, %d of %d frames seen): "
              "median %.3f ms, p99 %.3f ms" % (len(latencies), sent, p50, p99))
    print("Idle CPU of a connected session on a silent sensor: %.3f %% of a core"
          % bench_idle(5.0))


if __name__ == "__main__":
    main()
