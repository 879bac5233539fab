"""A stand-in capture for the live view's tests, until the real one is installed: frames of the simulator's patterns made in a thread, with
the capture's interface; SIGUSR1 unplugs the stand-in sensor.

Run as a program it serves the live view of a stand-in capture."""

import argparse
import signal
import threading
import time

import numpy as np

from sorvanta_comm_sim.patterns import pattern_values


class Batch:
    def __init__(self, raw, calibrated, host_time, mono_time, seq):
        self.raw, self.calibrated = raw, calibrated
        self.host_time, self.mono_time, self.seq = host_time, mono_time, seq


class Reader:
    def __init__(self, capture):
        self.capture = capture
        self.position = capture.produced
        self.raised = False
        self.closed = False
        self.stats = {"frames": 0, "dropped": 0, "malformed": 0, "empty": 0, "bytes": 0}

    def read(self, timeout=0.5, max_frames=None):
        cap = self.capture
        if self.closed:
            raise ValueError("capture is closed")
        with cap.changed:
            cap.changed.wait_for(lambda: cap.produced > self.position or cap.error or cap.closed,
                                 timeout)
            rows = cap.frames[self.position - cap.first:]
            self.position = cap.produced
            if not rows and cap.error and not self.raised:
                self.raised = True
                raise RuntimeError(cap.error)
        if not rows:
            return Batch(np.zeros((0, 0), "u2"), None, np.zeros(0), np.zeros(0),
                         np.zeros(0, "u8"))
        raw = np.array([r[0] for r in rows], "u2")
        calibrated = 2.0 * raw - cap.offsets if cap.calibrated else None
        return Batch(raw, calibrated, np.array([r[1] for r in rows]),
                     np.array([r[2] for r in rows]), np.array([r[3] for r in rows], "u8"))

    def close(self):
        self.closed = True


class Capture:
    protocol = 1

    def __init__(self, channels=16, rate=200.0, pattern="counter", calibrated=True):
        self.port = "/dev/standin"
        self.channels = channels
        self.calibrated = calibrated
        self.outputs = channels if calibrated else 0
        self.parameter_file = b"\x91\x01" if calibrated else None
        self.offsets = np.zeros(channels)
        self.rate, self.pattern = rate, pattern
        self.frames, self.first, self.produced = [], 0, 0
        self.error, self.closed = None, False
        self.changed = threading.Condition()
        self.main = Reader(self)
        self.stats = self.main.stats
        threading.Thread(target=self._produce, daemon=True).start()

    def _produce(self):
        start = time.monotonic()
        while not self.closed and not self.error:
            time.sleep(max(0.0, start + (self.produced + 1) / self.rate - time.monotonic()))
            with self.changed:
                self.frames.append((pattern_values(self.pattern, self.produced, self.channels),
                                    time.time(), time.monotonic(), self.produced))
                self.produced += 1
                self.stats["frames"] = self.produced
                if len(self.frames) > 20 * self.rate:
                    drop = len(self.frames) // 2
                    del self.frames[:drop]
                    self.first += drop
                self.changed.notify_all()

    def read(self, timeout=0.5, max_frames=None):
        return self.main.read(timeout, max_frames)

    def reader(self):
        return Reader(self)

    def zero(self, taxel_ids=()):
        reader = Reader(self)
        rows = []
        while len(rows) < 20:
            batch = reader.read(1.0)
            if not len(batch.seq):
                raise RuntimeError("no frames to zero with")
            rows.extend(batch.raw)
        self.offsets = 2.0 * np.mean(np.array(rows[:20], float), axis=0)

    def unplug(self, *_):
        with self.changed:
            self.error = "device reports readiness to read but returned no data"
            self.changed.notify_all()

    def close(self):
        self.closed = True


def main():
    import sorvanta_comm_web
    from sorvanta_comm_web.layout import load_layout

    parser = argparse.ArgumentParser()
    parser.add_argument("--channels", type=int, default=16)
    parser.add_argument("--rate", type=float, default=200.0)
    parser.add_argument("--pattern", default="counter")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--record-dir", default=".")
    parser.add_argument("--layout")
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--min", type=float, dest="low")
    parser.add_argument("--max", type=float, dest="high")
    args = parser.parse_args()
    capture = Capture(args.channels, args.rate, args.pattern, calibrated=not args.raw)
    signal.signal(signal.SIGUSR1, capture.unplug)
    status = sorvanta_comm_web.serve(
        capture, calibrated=not args.raw, port=0, fps=args.fps, record_dir=args.record_dir,
        layout=load_layout(args.layout) if args.layout else None,
        low=args.low, high=args.high)
    capture.close()
    raise SystemExit(status)


if __name__ == "__main__":
    main()
