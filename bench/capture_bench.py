"""The lossless capture beside the session, two pyserial readers and a minimal
C reader, on pseudo-terminals, in one run.

    .venv/bin/python bench/capture_bench.py [--quick]

A C writer process (bench/c_writer.c) plays the sensor on a fixed schedule
and records how late each write completes: a reader that lets the terminal's
20,480-byte buffer fill makes its writer late, which on a real sensor means
lost or delayed frames. Each reader runs in a process of its own and stores
the number and decode time of every frame it got; from those the bench
counts lost frames and the latency from a frame's write to its decoding (a
frame decoded while its write call is still in progress shows a latency just
below 0). "writer late" is the time from a write's schedule to its end, the
writer's own wake-up delays on a loaded machine included; "blocked" is the
time spent inside the write, the reader's share alone. CPU
is each reader process's own user + system time (every thread's, from the
moment it is ready until it stops reading) per frame received, less the
consumer's simulated work where there is some and less the bench's own record
of each frame's number and time where it is kept batch by batch (capture and
C floor, measured around it as thread CPU time; "record" shows it). Readers:

- capture:  sorvanta_comm_capture.Capture, read by a consumer every PERIOD
- session:  sorvanta_comm_py.SorvantaComms.read_raw in a tight loop (the best
            it can do: it keeps only the latest sample)
- field:    pyserial, field by field (2 + 2 + 2N bytes per frame, as sensor
            SDKs read), in a tight loop
- bulk:     pyserial draining the port until empty every PERIOD and parsing
            the buffer
- C floor:  bench/c_reader.c, the capture's wake-up pattern in plain C: a reader thread
            that drains as often as the capture's, and a consumer thread that takes the
            frames as often as the capture's consumer (or, where named, one thread alone)

The C programs are compiled with the system's cc into a temporary folder.
Figures are printed, never asserted.
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

READER = textwrap.dedent(r"""
    import json, os, resource, struct, sys, threading, time
    import numpy as np

    mode, ports, seconds, period, out = sys.argv[1], sys.argv[2].split(","), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    latency, work = float(sys.argv[6]), float(sys.argv[7])

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    # Reads until the bench says so (a line on stdin), once every frame was written.
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), done.set()), daemon=True).start()

    def busy(duration):
        # The consumer's own work: its CPU is taken out of the reader's.
        start_cpu, end = time.thread_time(), time.monotonic() + duration
        while time.monotonic() < end:
            pass
        return time.thread_time() - start_cpu

    seqs, times, worked = [], [], 0.0
    if mode in ("capture", "capture2"):
        import sorvanta_comm_capture as capture
        caps = [capture.Capture(p, "1", latency=latency) for p in ports]
        per_cap = [([], []) for _ in caps]
        recorded = [0.0]
        def consume(cap, store):
            global worked
            while not done.is_set():
                # No period: a consumer that waits for frames (as an idle one does).
                batch = cap.read(timeout=0 if period else 0.5)
                if len(batch):
                    # The bench's own record of the frames, taken out of the reader's CPU.
                    started = time.thread_time()
                    store[0].append(batch.raw[:, 0].copy())
                    store[1].append(batch.mono_time.copy())
                    recorded[0] += time.thread_time() - started
                if work:
                    worked += busy(work)
                if period:
                    time.sleep(period)
        print("ready", flush=True)
        start_cpu = cpu()
        threads = [threading.Thread(target=consume, args=(c, s)) for c, s in zip(caps, per_cap)]
        for t in threads: t.start()
        for t in threads: t.join()
        used = cpu() - start_cpu
        for i, (s, t, *rest) in enumerate(per_cap):
            np.save(out + ".%d.npy" % i, np.stack([np.concatenate(s or [np.zeros(0)]).astype(np.float64),
                                                   np.concatenate(t or [np.zeros(0)])]))
        for c in caps: c.close()
        print(json.dumps({"cpu": used - worked - recorded[0], "record": recorded[0], "files": len(caps)}),
              flush=True)
        sys.exit(0)

    port = ports[0]
    if mode == "session":
        import sorvanta_comm_py
        s = sorvanta_comm_py.SorvantaComms()
        s.init("1")
        s.connect(port)
        print("ready", flush=True)
        start_cpu = cpu()
        while not done.is_set():
            sample = s.read_raw(100)
            if sample:
                seqs.append(sample[0]); times.append(time.monotonic())
        used = cpu() - start_cpu
        del s
    else:
        import serial
        ser = serial.Serial(port, 115200, timeout=0.1)
        print("ready", flush=True)
        start_cpu = cpu()
        if mode == "field":
            while not done.is_set():
                if ser.read(1) != b"\xff" or ser.read(1) != b"\xff":
                    continue
                head = ser.read(2)
                if len(head) < 2:
                    continue
                (count,) = struct.unpack("<H", head)
                body = ser.read(2 * count)
                if len(body) < 2 * count:
                    continue
                seqs.append(body[0] | body[1] << 8); times.append(time.monotonic())
        else:  # bulk
            buf = bytearray()
            while not done.is_set():
                time.sleep(period)
                while True:
                    waiting = ser.in_waiting
                    if not waiting:
                        break
                    buf += ser.read(waiting)
                now, at = time.monotonic(), 0
                while len(buf) - at >= 4:
                    if buf[at] != 0xFF or buf[at + 1] != 0xFF:
                        at += 1
                        continue
                    count = buf[at + 2] | buf[at + 3] << 8
                    if len(buf) - at < 4 + 2 * count:
                        break
                    seqs.append(buf[at + 4] | buf[at + 5] << 8); times.append(now)
                    at += 4 + 2 * count
                del buf[:at]
        used = cpu() - start_cpu
        ser.close()
    np.save(out + ".0.npy", np.array([seqs, times], dtype=np.float64).reshape(2, -1))
    print(json.dumps({"cpu": used, "record": 0.0, "files": 1}), flush=True)
""")


READ_COST = textwrap.dedent(r"""
    import json, sys, time
    import numpy as np
    import sorvanta_comm_capture as capture
    port, seconds = sys.argv[1], float(sys.argv[2])
    cap = capture.Capture(port, "1", capacity=100000, latency=0.01)
    streaming = cap.reader()  # the capture's own reader keeps every frame for the idle reads
    print("ready", flush=True)
    sys.stdin.readline()
    def read(reader, **args):
        # A read and every array of its batch, as a recorder takes them.
        batch = reader.read(timeout=0, **args)
        batch.raw, batch.host_time, batch.mono_time, batch.sample_time, batch.seq
        return batch
    end, costs = time.monotonic() + seconds, []
    while time.monotonic() < end:
        time.sleep(0.09)
        start = time.perf_counter()
        batch = read(streaming)
        costs.append(((time.perf_counter() - start) * 1e6, len(batch)))
    time.sleep(1.0)  # the stream has ended: the ring is idle
    idle = []
    while True:
        start = time.perf_counter()
        batch = read(cap, max_frames=90)
        if len(batch) < 90:
            break
        idle.append((time.perf_counter() - start) * 1e6)
    print(json.dumps({"streaming": [c for c, n in costs[2:] if n >= 80], "idle": idle[1:]}), flush=True)
""")


def read_cost(programs, tmp, seconds):
    """Microseconds per read of about 90 frames of 256 values, its batch's arrays
    included: while streaming at 1000 frames/s after the consumer slept 90 ms, and
    from an idle ring."""
    writer = Writer(programs["c_writer"], 1000, 256, seconds, tmp)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, "-c", READ_COST, writer.path, str(seconds)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("the read-cost reader did not start")
    writer.go()
    proc.stdin.write("go\n")
    proc.stdin.flush()
    writer.finish(proc, seconds + 30)
    result = json.loads(proc.stdout.readline())
    proc.wait(30)
    writer.close()
    return {k: (float(np.median(v)), float(np.percentile(v, 90))) for k, v in result.items()}


def build_c(tmp):
    programs = {}
    for name in ("c_writer", "c_reader"):
        exe = os.path.join(tmp, name)
        subprocess.run(["cc", "-O2", "-pthread", "-o", exe, os.path.join(HERE, name + ".c")], check=True)
        programs[name] = exe
    return programs


class Writer:
    def __init__(self, exe, rate, channels, seconds, tmp, index=0):
        self.stamps = os.path.join(tmp, "stamps%d.bin" % index)
        self.proc = subprocess.Popen([exe, str(rate), str(channels), str(seconds), self.stamps],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def finish(self, reader, limit):
        # A reader that died leaves the writer blocked on a full terminal.
        end = time.monotonic() + limit
        while not select.select([self.proc.stdout], [], [], 0.5)[0]:
            if reader.poll() is not None or time.monotonic() > end:
                self.proc.kill()
                raise RuntimeError("the writer is stuck: its reader %s"
                                   % ("ended with status %s" % reader.returncode
                                      if reader.returncode is not None else "stopped reading"))
        late = [float(x) for x in self.proc.stdout.readline().split()[1:]]
        blocked = [float(x) for x in self.proc.stdout.readline().split()[1:]]
        total = int(self.proc.stdout.readline().split()[1])
        return late + blocked, total

    def close(self):
        try:
            self.proc.stdin.write("end\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        self.proc.wait(10)


def start_reader(mode, ports, seconds, period, out, latency=0.002, work=0.0, c_reader=None, consumer=0.0):
    if mode == "c":
        cmd = [c_reader, ports[0], str(period * 1000.0), str(seconds + 600), out + ".0.bin",
               str(consumer * 1000.0)]
    else:
        cmd = [sys.executable, "-c", READER, mode, ",".join(ports), str(seconds), str(period), out,
               str(latency), str(work)]
    # One thread for NumPy's BLAS: its idle pool would otherwise spin on every
    # core after the import and be counted as the reader's CPU.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise RuntimeError("reader %s did not start: %r" % (mode, line))
    return proc


def reader_result(proc, mode, out):
    time.sleep(0.3)  # the last frames reach the reader
    proc.stdin.write("stop\n")
    proc.stdin.flush()
    text = proc.stdout.read()
    proc.wait(30)
    if mode == "c":
        fields = text.split()  # ready, "cpu", seconds, "record", seconds
        pairs = np.fromfile(out + ".0.bin", dtype=np.float64).reshape(-1, 2).T
        return float(fields[fields.index("cpu") + 1]), float(fields[fields.index("record") + 1]), [pairs]
    result = json.loads(text.strip().splitlines()[-1])
    return result["cpu"], result["record"], [np.load(out + ".%d.npy" % i) for i in range(result["files"])]


def frame_indices(seq16):
    """Full frame numbers from the 16-bit numbers, in order of receipt."""
    if len(seq16) == 0:
        return np.zeros(0, dtype=np.int64)
    steps = np.diff(seq16.astype(np.int64)) % 65536
    return np.concatenate([[int(seq16[0])], int(seq16[0]) + np.cumsum(steps)])


def measure(mode, rate, channels, seconds, programs, tmp, period=0.1, latency=0.002, work=0.0,
            streams=1, consumer=0.0):
    """One reader against `streams` writers: the figures of one table row. `consumer`: the C
    floor's consumer thread takes the frames this often (0: one thread)."""
    writers = [Writer(programs["c_writer"], rate, channels, seconds, tmp, i) for i in range(streams)]
    out = os.path.join(tmp, "frames")
    reader = start_reader(mode, [w.path for w in writers], seconds, period, out, latency, work,
                          programs["c_reader"], consumer)
    for w in writers:
        w.go()
    finished = [w.finish(reader, seconds + 30) for w in writers]
    cpu, record, arrays = reader_result(reader, mode, out)
    lost = received = 0
    latencies, lateness = [], []
    for w, (late, total), pairs in zip(writers, finished, arrays):
        stamps = np.fromfile(w.stamps, dtype=np.float64)
        index = frame_indices(pairs[0])
        ok = (index >= 0) & (index < total)
        got = np.unique(index[ok])
        received += len(got)
        lost += total - len(got)
        latencies.append((pairs[1][ok] - stamps[index[ok]]) * 1e3)
        lateness.append(late)
        w.close()
    latency_ms = np.concatenate(latencies) if latencies else np.zeros(0)
    return {
        "lost": lost,
        "late_p99": max(l[1] for l in lateness),
        "late_max": max(l[2] for l in lateness),
        "blocked_p99": max(l[4] for l in lateness),
        "cpu_us": cpu / received * 1e6 if received else float("nan"),
        "record_us": record / received * 1e6 if received else float("nan"),
        "lat_p50": float(np.percentile(latency_ms, 50)) if len(latency_ms) else float("nan"),
        "lat_p99": float(np.percentile(latency_ms, 99)) if len(latency_ms) else float("nan"),
    }


HEADER = "%-38s %6s %16s %8s %12s %7s %16s" % ("reader", "lost", "writer late ms", "blocked",
                                               "CPU us/frame", "record", "latency ms")
SUBHEADER = "%-38s %6s %16s %8s %12s %7s %16s" % ("", "frames", "p99 / max", "p99 ms", "",
                                                  "us", "p50 / p99")


def row(name, r):
    return "%-38s %6d %7.2f / %6.1f %8.2f %12.1f %7.2f %7.2f / %6.2f" % (
        name, r["lost"], r["late_p99"], r["late_max"], r["blocked_p99"], r["cpu_us"],
        r["record_us"], r["lat_p50"], r["lat_p99"])


def table(title, rows):
    print("\n" + title)
    print(HEADER)
    print(SUBHEADER)
    for name, result in rows:
        print(row(name, result), flush=True)


class Stress:
    """Every core kept busy by a spinning process."""

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(os.cpu_count() or 2)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
            p.wait()


def idle_cpu(mode, seconds, programs, tmp):
    """CPU share of a core of a reader on a silent terminal."""
    master, slave = os.openpty()
    import tty
    tty.setraw(master)
    tty.setraw(slave)
    path = os.ttyname(slave)
    out = os.path.join(tmp, "idle")
    period = 0.1 if mode == "c" else 0.0
    reader = start_reader(mode, [path], seconds, period, out, 0.002, 0.0, programs["c_reader"])
    time.sleep(seconds)
    cpu, _, _ = reader_result(reader, mode, out)
    os.close(master)
    os.close(slave)
    return cpu / seconds * 100.0


# What the capture's drain rule lets arrive between two drains: three quarters of a
# pseudo-terminal's 20,480-byte buffer.
PTY_BUDGET = 20480 * 3 // 4


def latency_rows(seconds, programs, tmp, repeat=1):
    """The capture at latencies 0.01 and 0.03 (256 values at 1000 frames/s, consumer every
    100 ms) beside C floors that drain exactly as often (at most every `latency`, and before
    PTY_BUDGET bytes have arrived: every 29.8 ms at 0.03), with a consumer thread taking the
    frames every 100 ms as the capture's does, and in one thread. With `repeat`, the rows run
    that many times in turn and each figure is the median of its runs (lost frames and the
    worst lateness: the most of any run)."""
    runs = []
    for latency in (0.01, 0.03):
        every = min(latency, PTY_BUDGET / (1000 * (4 + 2 * 256)))
        runs += [
            ("capture (latency %g)" % latency, ("capture", 0.1, latency, 0.0)),
            ("C floor (%.1f ms, consumer 100 ms)" % (every * 1e3), ("c", every, latency, 0.1)),
            ("C floor (%.1f ms, one thread)" % (every * 1e3), ("c", every, latency, 0.0)),
        ]
    results = {name: [] for name, _ in runs}
    for _ in range(repeat):
        for name, (mode, period, latency, consumer) in runs:
            results[name].append(measure(mode, 1000, 256, seconds, programs, tmp, period, latency,
                                         consumer=consumer))
    def combined(key, values):  # a loss or a worst case in any run shows
        return max(values) if key in ("lost", "late_max") else float(np.median(values))
    return [(name, {key: combined(key, [r[key] for r in results[name]]) for key in results[name][0]})
            for name, _ in runs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short runs (a few seconds each)")
    parser.add_argument("--stress-seconds", type=float, default=60.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each row of the latency table, in turn (figures: medians)")
    parser.add_argument("--only", choices=("latency", "read"),
                        help="only the table of the capture against the C reader at latencies 0.01 "
                             "and 0.03, or only the consumer's read cost")
    args = parser.parse_args()
    if args.quick:
        args.stress_seconds, args.seconds = 5.0, 3.0
    s, long_s = args.seconds, args.stress_seconds
    with tempfile.TemporaryDirectory() as tmp:
        programs = build_c(tmp)
        print("cores: %d; every figure from one run of this script" % (os.cpu_count() or 0))

        if args.only != "latency":
            cost = read_cost(programs, tmp, s)
            print("\nConsumer read of about 90 frames x 256 values (us, median / p90): streaming at "
                  "1000 frames/s after a 90 ms sleep %.1f / %.1f; from an idle ring %.1f / %.1f"
                  % (cost["streaming"] + cost["idle"]), flush=True)
        if args.only == "read":
            return
        if args.only == "latency":
            table("1000 frames/s of 256 values for %g s; the capture's consumer reads every 100 ms%s"
                  % (s, "; medians of %d runs each" % args.repeat if args.repeat > 1 else ""),
                  latency_rows(s, programs, tmp, args.repeat))
            return

        with Stress():
            table("1000 frames/s of 1023 values for %g s, every core busy with a CPU stress load; "
                  "the capture's consumer reads every 100 ms, then works 50 ms" % long_s, [
                      ("capture (latency 0.002)",
                       measure("capture", 1000, 1023, long_s, programs, tmp, 0.05, 0.002, 0.05)),
                      ("C floor (2 ms, consumer 100 ms)",
                       measure("c", 1000, 1023, long_s, programs, tmp, 0.002, consumer=0.1)),
                      ("bulk pyserial (drains every 10 ms)",
                       measure("bulk", 1000, 1023, long_s, programs, tmp, 0.01)),
                      ("field-by-field pyserial",
                       measure("field", 1000, 1023, long_s, programs, tmp)),
                      ("session (read_raw loop)",
                       measure("session", 1000, 1023, long_s, programs, tmp)),
                  ])

        table("1000 frames/s of 256 values for %g s; the capture's consumer reads every 100 ms%s"
              % (s, "; medians of %d runs each" % args.repeat if args.repeat > 1 else ""),
              latency_rows(s, programs, tmp, args.repeat) + [
                  ("bulk pyserial (drains every 10 ms)",
                   measure("bulk", 1000, 256, s, programs, tmp, 0.01)),
                  ("bulk pyserial (drains every 30 ms)",
                   measure("bulk", 1000, 256, s, programs, tmp, 0.03)),
                  ("field-by-field pyserial", measure("field", 1000, 256, s, programs, tmp)),
                  ("session (read_raw loop)", measure("session", 1000, 256, s, programs, tmp)),
              ])

        table("1000 frames/s of 256 values for %g s; default latency, the capture's consumer "
              "reads every 10 ms" % s, [
                  ("capture (latency 0.002)", measure("capture", 1000, 256, s, programs, tmp, 0.01)),
                  ("C floor (2 ms, consumer 10 ms)",
                   measure("c", 1000, 256, s, programs, tmp, 0.002, consumer=0.01)),
                  ("bulk pyserial (drains every 10 ms)",
                   measure("bulk", 1000, 256, s, programs, tmp, 0.01)),
                  ("field-by-field pyserial", measure("field", 1000, 256, s, programs, tmp)),
              ])

        rates = [1000, 2000, 4000, 8000, 12000, 16000, 24000]
        rate_s = min(s, 3.0)
        rows, best = [], {}
        for rate in rates:
            for mode, name, period in (("capture", "capture (latency 0.002)", 0.1),
                                       ("c", "C floor (2 ms, consumer 100 ms)", 0.002)):
                r = measure(mode, rate, 1023, rate_s, programs, tmp, period, consumer=0.1)
                rows.append(("%s @ %d/s" % (name, rate), r))
                if r["lost"] == 0 and r["blocked_p99"] < 5.0:
                    best[name] = max(best.get(name, 0), rate)
        table("Highest rate of 1023-value frames (%g s each; lossless: 0 lost and the writer "
              "blocked below 5 ms at p99)" % rate_s, rows)
        for name, rate in best.items():
            print("  highest lossless rate, %s: %d frames/s" % (name, rate))

        table("Two captures on two ports at 1000 frames/s of 1023 values each, read from two "
              "Python threads every 100 ms, %g s" % s, [
                  ("2 captures, 2 threads",
                   measure("capture2", 1000, 1023, s, programs, tmp, 0.1, streams=2)),
              ])

        print("\nIdle CPU on a silent sensor (%% of one core, %g s)" % s)
        for mode, name in (("capture", "capture (latency 0.002)"), ("session", "session"),
                           ("c", "C floor (wakes every 100 ms)")):
            print("  %-34s %.3f%%" % (name, idle_cpu(mode, s, programs, tmp)), flush=True)


if __name__ == "__main__":
    main()
