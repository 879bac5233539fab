"""What ROS 2 publishing costs, how late frames reach a subscriber, and how fast
recordings export to MCAP and rosbag2.

    .venv/bin/python bench/ros_bench.py [--seconds 5] [--rounds 3] [--channels 1023] [--rate 1000]
                                        [--export-seconds 60] [--skip-live] [--skip-export]

Live: a simulated sensor (another process) streams --rate frames/s of
--channels values; this process captures them and publishes every frame over
DDS (loopback only) while a cyclonedds subscriber in a third process takes
them. Side by side, in one run:
  - the capture alone (the floor);
  - RosPublisher with both topics (TactileState and Image), and TactileState
    alone: payloads built as bytes from the NumPy rows;
  - the peer way: the binding's own message objects (a TactileState object
    per frame, serialised by cyclonedds in DataWriter.write), stamped as
    RosPublisher stamps them.
The four run in turn, --rounds times over (so that a change of the machine's
load touches them alike), and each figure is the median over the rounds:
frames published and received (every frame captured while the subscriber
was there), the publishing process's CPU per frame (capture, publisher and
the DDS library's threads), its share above the floor of the same round
(a difference of two noisy figures), and the publishing work's own CPU,
measured directly: push() (the calling thread's CPU around each call) and
the threads the publisher started (the DDS library's: their run time from
/proc/self/task/*/schedstat), per frame. The delay runs from a frame's stamp (its sample time on the Unix
clock: when it reached the host) to its arrival at the subscriber, p50 / p99
/ max over every round; "capture" is how long frames waited in the capture
before a read handed them over (host_time, the decoding time, minus the
stamp: p50 / p99), part of every row's delay. The load average of the
machine is printed with them.

Export: a recording of --export-seconds of the simulator's sine pattern (and
of random values) at --rate x --channels, written to MCAP (with and without
the image topic) and to rosbag2 (MCAP storage with zstd chunks; sqlite3): the
time taken, and how many times faster than real time that is.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

import numpy as np

LOOPBACK = ('<CycloneDDS><Domain><General><Interfaces><NetworkInterface name="lo"/></Interfaces>'
            '<AllowMulticast>false</AllowMulticast></General><Discovery><Peers>'
            '<Peer address="127.0.0.1"/></Peers><ParticipantIndex>auto</ParticipantIndex>'
            '</Discovery></Domain></CycloneDDS>')
os.environ["CYCLONEDDS_URI"] = LOOPBACK
DOMAIN = 201

import sorvanta_comm_capture as capture  # noqa: E402
from sorvanta_comm_record import Recorder, ros  # noqa: E402
from sorvanta_comm_sim import SensorProcess  # noqa: E402

SUBSCRIBER = textwrap.dedent(r"""
    import json, resource, sys, time
    import numpy as np
    from cyclonedds.core import DDSStatus, Policy, Qos, WaitSet
    from cyclonedds.domain import DomainParticipant
    from cyclonedds.sub import DataReader
    from cyclonedds.topic import Topic
    from cyclonedds.util import duration
    from sorvanta_comm_record import _ros_dds as dds
    domain, topic, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    dp = DomainParticipant(domain)
    qos = dds.qos(False)
    reader = DataReader(dp, Topic(dp, dds.dds_topic(topic), dds.TactileState, qos=qos),
                        qos=Qos(Policy.Reliability.Reliable(duration(milliseconds=100)),
                                Policy.History.KeepAll))
    print("ready", flush=True)
    reader.set_status_mask(DDSStatus.SubscriptionMatched)
    waitset = WaitSet(dp)
    waitset.attach(reader)
    while reader.get_subscription_matched_status().current_count < 1:
        waitset.wait(duration(milliseconds=100))
    print("matched", flush=True)
    lat, count, lost, last = [], 0, 0, None
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    end = time.monotonic() + seconds
    warm = time.monotonic() + 1.0
    while time.monotonic() < end:
        for msg in reader.take_iter(timeout=duration(milliseconds=200)):
            now = time.time()
            first = int(msg.sensors[0].values[0])
            if last is not None:
                lost += (first - last - 1) % 65536
            last = first
            count += 1
            if time.monotonic() > warm:
                lat.append(now - (msg.header.stamp.sec + msg.header.stamp.nanosec * 1e-9))
            if time.monotonic() >= end:
                break
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"count": count, "lost": lost,
                      "cpu": (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime),
                      "latency": lat}), flush=True)
""")


def thread_cpu():
    """{thread id: CPU seconds} of this process's threads (the kernel's
    schedstat: nanoseconds on a CPU, native threads included)."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/schedstat" % tid) as f:
                out[tid] = int(f.read().split()[0]) * 1e-9
        except OSError:
            pass   # a thread that ended
    return out


def cpu_now():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class ObjectPublisher:
    """The peer way: one message object of the binding per frame, serialised by it."""

    def __init__(self, cap, topic):
        from sorvanta_comm_record import _ros_dds as dds
        self.dds = dds
        self.participant = dds.Participant(DOMAIN)
        self.writer = self.participant.writer(topic, dds.TactileState, False)
        self.offset = cap.clock_offset

    def push(self, batch):
        dds = self.dds
        times = ros.unix_times(batch, self.offset).tolist()
        for row, t in zip(batch.raw.astype(np.float32), times):
            sec = int(t)
            msg = dds.TactileState(
                header=dds.Header(stamp=dds.Time(sec=sec, nanosec=int((t - sec) * 1e9)),
                                  frame_id="tactile_skin"),
                sensors=[dds.ChannelFloat32(name="skin", values=row.tolist())])
            self.writer.write(msg)

    def close(self):
        self.participant.close()


VARIANTS = [
    ("capture alone (floor)", None),
    ("RosPublisher, both topics", lambda cap, t: ros.RosPublisher(cap, t, domain=DOMAIN)),
    ("RosPublisher, TactileState", lambda cap, t: ros.RosPublisher(cap, t, domain=DOMAIN,
                                                                   image=False)),
    ("message objects (peer)", ObjectPublisher),
]


def measure_live(port, seconds, make):
    """(frames, process CPU, publishing CPU, the subscriber's report, capture waits).
    Publishing CPU is push()'s (the calling thread's, around each call) and that
    of the threads that the publisher started (the DDS library's)."""
    topic = "/bench_" + uuid.uuid4().hex[:8]
    with capture.Capture(port, "1") as cap:
        cap.read(timeout=2.0)   # the stream runs
        before = set(thread_cpu())
        publisher = make(cap, topic) if make else None
        started = set(thread_cpu()) - before
        sub = None
        if publisher is not None:
            sub = subprocess.Popen([sys.executable, "-c", SUBSCRIBER, str(DOMAIN), topic,
                                    str(seconds + 1)], stdout=subprocess.PIPE, text=True)
            sub.stdout.readline()
            sub.stdout.readline()   # the subscriber has met the writer
        cap.read(timeout=0.0)
        waits = []
        threads = thread_cpu()
        start, pushing = cpu_now(), 0.0
        frames = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            batch = cap.read(timeout=0.2)
            frames += len(batch)
            if len(batch):
                waits.append(np.asarray(batch.host_time)
                             - ros.unix_times(batch, cap.clock_offset))
            if publisher is not None:
                before = time.thread_time()
                publisher.push(batch)
                pushing += time.thread_time() - before
        cpu = cpu_now() - start
        now = thread_cpu()
        pushing += sum(now.get(t, 0.0) - threads.get(t, 0.0) for t in started)
        got = None
        if sub is not None:
            out, _ = sub.communicate(timeout=120)
            got = json.loads(out.strip().splitlines()[-1])
            publisher.close()
    return frames, cpu, pushing, got, np.concatenate(waits)


def live(args):
    print("== Publishing %g frames/s of %d values, %g s for each of 4 ways in turn, %d rounds; "
          "subscriber in another process" % (args.rate, args.channels, args.seconds, args.rounds))
    runs = {label: [] for label, _ in VARIANTS}
    load = []
    with SensorProcess(protocol=1, channels=args.channels, rate=args.rate) as sensor:
        for _ in range(args.rounds):
            for label, make in VARIANTS:
                runs[label].append(measure_live(sensor.path, args.seconds, make))
            load.append(os.getloadavg()[0])
    print("load average %.1f to %.1f (%d cores)" % (min(load), max(load), os.cpu_count()))
    floors = [cpu / max(1, frames) for frames, cpu, _, _, _ in runs[VARIANTS[0][0]]]
    waits = np.concatenate([w for r in runs.values() for *_, w in r]) * 1e3
    print("%-28s %9s %9s %11s %12s %11s %26s" % ("", "published", "received", "CPU/frame",
                                                "above floor", "publishing",
                                                "delay p50 / p99 / max"))
    for label, _ in VARIANTS:
        rows = runs[label]
        per = [cpu / max(1, frames) for frames, cpu, _, _, _ in rows]
        frames = np.median([r[0] for r in rows])
        if label == VARIANTS[0][0]:
            print("%-28s %9d %9s %8.1f us %12s %11s %26s"
                  % (label, frames, "-", np.median(per) * 1e6, "-", "-", "-"))
            continue
        above = [p - f for p, f in zip(per, floors)]
        pushing = [r[2] / max(1, r[0]) for r in rows]
        received = np.median([r[3]["count"] for r in rows])
        lat = np.concatenate([r[3]["latency"] for r in rows]) * 1e3
        print("%-28s %9d %9d %8.1f us %9.1f us %8.1f us %26s"
              % (label, frames, received, np.median(per) * 1e6, np.median(above) * 1e6,
                 np.median(pushing) * 1e6,
                 "%.2f / %.2f / %.2f ms" % tuple(np.percentile(lat, [50, 99, 100]))))
    print("publishing CPU, each round: %s" % "; ".join(
        "%s %s" % (label.split(",")[-1].strip(), ", ".join(
            "%.1f" % (r[2] / max(1, r[0]) * 1e6) for r in runs[label]))
        for label, _ in VARIANTS[1:]))
    print("above floor, each round: %s" % "; ".join(
        "%s %s" % (label.split(",")[-1].strip(), ", ".join(
            "%.1f" % ((cpu / max(1, frames) - f) * 1e6)
            for (frames, cpu, *_), f in zip(runs[label], floors)))
        for label, _ in VARIANTS[1:]))
    print("capture: frames waited %.2f / %.2f ms (p50 / p99) in the capture before a read "
          "took them" % tuple(np.percentile(waits, [50, 99])))


def make_recording(path, seconds, rate, channels, pattern):
    """A recording as the simulator's pattern would fill it (sine: its formula,
    computed a block at a time), or random values."""
    frames = int(seconds * rate)
    meta = {"protocol": 1, "channels": channels, "outputs": 0, "parameter_file": None,
            "port": "bench"}
    rng = np.random.default_rng(0)
    start = time.time()
    with Recorder(path, meta) as recorder:
        for first in range(0, frames, 4096):
            seq = np.arange(first, min(frames, first + 4096), dtype=np.uint64)
            if pattern == "sine":
                c = np.arange(channels)[None, :]
                raw = (1000 + 1000 * 0.5 * np.sin(seq[:, None] / 20.0 + c)).astype(np.int64)
                raw = (raw & 0xFFFF).astype(np.uint16)
            else:
                raw = rng.integers(0, 65536, size=(len(seq), channels), dtype=np.uint16)
            raw[:, 0] = seq & 0xFFFF
            mono = 1000.0 + seq / rate
            recorder.write(type("Batch", (), {"raw": raw, "calibrated": None, "seq": seq,
                                              "mono_time": mono,
                                              "host_time": start + seq / rate})())


def export(args):
    print("\n== Export of %g s recordings at %g frames/s x %d values (zstd chunks; load average "
          "%.1f)" % (args.export_seconds, args.rate, args.channels, os.getloadavg()[0]))
    print("%-8s %-34s %9s %11s %12s" % ("values", "to", "seconds", "x real time", "size"))
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for pattern in ("sine", "noise"):
            path = os.path.join(work, "%s.h5" % pattern)
            make_recording(path, args.export_seconds, args.rate, args.channels, pattern)
            runs = [("MCAP", lambda out: ros.export_mcap(path, out)),
                    ("MCAP with image", lambda out: ros.export_mcap(path, out, image=True)),
                    ("rosbag2, mcap storage", lambda out: ros.export_rosbag(path, out)),
                    ("rosbag2, sqlite3 (uncompressed)",
                     lambda out: ros.export_rosbag(path, out, storage="sqlite3"))]
            for label, run in runs:
                out = os.path.join(work, "out-" + uuid.uuid4().hex[:6])
                start = time.perf_counter()
                run(out)
                took = time.perf_counter() - start
                size = (os.path.getsize(out) if os.path.isfile(out) else
                        sum(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out)))
                print("%-8s %-34s %9.2f %10.1fx %9.1f MB" % (pattern, label, took,
                                                            args.export_seconds / took, size / 1e6))
            print("%-8s %-34s %9s %11s %9.1f MB" % (pattern, "(the HDF5 recording)", "", "",
                                                   os.path.getsize(path) / 1e6))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--channels", type=int, default=1023)
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--export-seconds", type=float, default=60.0)
    parser.add_argument("--dir", help="where the recordings are made (default: the temp dir)")
    parser.add_argument("--skip-live", action="store_true")
    parser.add_argument("--skip-export", action="store_true")
    args = parser.parse_args()
    if not args.skip_live:
        live(args)
    if not args.skip_export:
        export(args)


if __name__ == "__main__":
    main()
