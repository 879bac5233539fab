"""`sorvanta record`: every frame of a sensor into an HDF5 recording."""

import os
import sys
import threading
import time

from .capturing import CaptureConnection, add_reconnect_arguments
from .errors import UserError
from .samples import describe_protocol, disconnected
from .extras import require_extra
from .output import check_output
from .sensor import StopRequest, add_sensor_arguments, positive_float, positive_int

DESCRIPTION = """\
Record every frame of a sensor into an HDF5 file (see the README for its
layout): raw values, calibrated values when --params is a parameter file,
host and monotonic timestamps and frame numbers. Runs until --duration or
--count is reached, or until Ctrl-C; the file is readable while it grows and
keeps every frame up to its last flush (one every 0.4 s: a killed recorder
loses at most the last 0.5 s of frames). A change of channel count continues
in run-2.h5 (then -3, ...). With --publish the same frames also go out as an
LSL stream as they arrive; recording and publishing end at the same frame
(the later of the last recorded and the last published one)."""

STATUS_PERIOD_TTY = 0.25
STATUS_PERIOD_PLAIN = 5.0
READ_TIMEOUT = 0.2
# The capture keeps every frame while we sleep: taking them in batches of
# 0.1 s costs far less than waking for every few frames, and keeps the
# recorder's flushes (every 0.4 s) within 0.5 s.
READ_PERIOD = 0.1
# How long the end of a run waits for a frame that the capture already holds.
FINISH_TIMEOUT = 1.0


def add_parser(subparsers):
    parser = subparsers.add_parser("record", help="record every frame into an HDF5 file",
                                   description=DESCRIPTION)
    add_sensor_arguments(parser)
    add_reconnect_arguments(parser)
    parser.add_argument("-o", "--output", required=True, metavar="FILE",
                        help="the recording to write (e.g. run.h5)")
    end = parser.add_mutually_exclusive_group()
    end.add_argument("-d", "--duration", type=positive_float, metavar="SECONDS",
                     help="stop after this many seconds")
    end.add_argument("-n", "--count", type=positive_int, metavar="N",
                     help="stop after N frames")
    parser.add_argument("--raw", action="store_true",
                        help="record raw values only (no calibrated values)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing file")
    parser.add_argument("--compress", choices=("lzf", "gzip"),
                        help="compress the datasets (default: none)")
    parser.add_argument("--publish", metavar="NAME",
                        help="also publish the frames as the LSL stream NAME")
    parser.set_defaults(run=run)


def megabytes(paths):
    total = 0
    for path in paths:
        try:
            total += os.path.getsize(path)
        except OSError:
            pass
    return total / 1e6


class Status:
    """A status line rewritten in place on a terminal; plain lines now and then otherwise."""

    def __init__(self, stream):
        self.stream = stream
        self.tty = stream.isatty()
        self.period = STATUS_PERIOD_TTY if self.tty else STATUS_PERIOD_PLAIN
        self.next = time.monotonic() + self.period
        self.shown = False

    def update(self, text, force=False):
        now = time.monotonic()
        if not force and now < self.next:
            return
        self.next = now + self.period
        if self.tty:
            self.stream.write("\r\x1b[K" + text)
            self.shown = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def say(self, text):
        """A line of its own, above the status line."""
        self.end()
        self.stream.write(text + "\n")
        self.stream.flush()

    def end(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


class PublishThread:
    """Publishes the frames of its own reader of the capture, beside the
    recorder, as they arrive; `finish` ends it at a frame the recorder ends
    at too."""

    def __init__(self, capture, name, raw, say, count=None):
        require_extra("lsl", "pylsl")
        from sorvanta_comm_record.publish import Publisher

        self.reader = capture.reader()
        self.outlet = Publisher(capture, name, raw=raw, on_change=say)
        self.count = count
        self.stop = threading.Event()
        self.error = None
        self.last_seq = -1
        self.thread = threading.Thread(target=self._run, name="publish", daemon=True)
        self.thread.start()

    @property
    def frames(self):
        return self.outlet.frames

    def _take(self, timeout, up_to=None):
        """Reads and publishes the frames waiting (up to frame `up_to`, and
        never beyond --count); False once the reader has ended."""
        left = None if self.count is None else self.count - self.outlet.frames
        if up_to is not None:
            left = min(left, up_to - self.last_seq) if left is not None else up_to - self.last_seq
        if left is not None and left <= 0:
            return False
        try:
            batch = self.reader.read(timeout=timeout, max_frames=left)
        except (RuntimeError, ValueError):   # unplugged, or the capture closed
            return False
        self.outlet.push(batch)
        if len(batch.seq):
            self.last_seq = int(batch.seq[-1])
        return True

    def _run(self):
        try:
            while not self.stop.is_set() and self._take(0.1):
                pass
        except Exception as e:  # reported by the command once it stops
            self.error = e

    def pause(self):
        """Stops publishing as frames arrive; returns the last frame published."""
        self.stop.set()
        self.thread.join()
        return self.last_seq

    def finish(self, last_seq):
        """Publishes the frames up to `last_seq` (those the capture holds) and
        closes the stream."""
        try:
            while self.error is None and self.last_seq < last_seq:
                before = self.last_seq
                if not self._take(FINISH_TIMEOUT, up_to=last_seq) or self.last_seq == before:
                    break
        except Exception as e:
            self.error = e
        finally:
            self.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        try:
            self.outlet.close()
        finally:
            self.reader.close()


def finish_together(cap, recorder, publisher, last_seq, count, connected):
    """Ends recording and publishing at the same frame: the later of the
    last one recorded and the last one published (the capture holds every
    frame up to it for the one behind)."""
    end = max(last_seq, publisher.pause())
    while connected and last_seq < end:
        left = end - last_seq
        if count is not None:
            left = min(left, count - recorder.frames)
        if left <= 0:
            break
        try:
            batch = cap.read(timeout=FINISH_TIMEOUT, max_frames=left)
        except RuntimeError:
            break
        if not len(batch.seq):
            break
        recorder.write(batch)
        last_seq = int(batch.seq[-1])
    publisher.finish(last_seq)


def run(args):
    require_extra("record", "h5py")
    if args.publish is not None:
        import sorvanta_comm_record.publish  # noqa: F401 (before pylsl: sets liblsl up)
        require_extra("lsl", "pylsl")
    from sorvanta_comm_record import Recorder
    from sorvanta_comm_record.rate import SteadyRate

    # Written in place as it grows (readable meanwhile, kept up to its last
    # flush if killed), so only the name is checked.
    check_output(args.output, "HDF5", overwrite=args.overwrite, command="record")
    status = Status(sys.stderr)
    unplugged = None
    recorder = publisher = None
    started = time.monotonic()
    with StopRequest() as stop, CaptureConnection(args) as source:
        cap = source.capture
        try:
            recorder = Recorder(args.output, cap, raw_only=args.raw, compression=args.compress,
                                overwrite=args.overwrite)
            if args.publish is not None:
                publisher = PublishThread(cap, args.publish, args.raw, status.say, args.count)
            print("recording %s frames from %s into %s (Ctrl-C to stop)"
                  % ("raw" if not recorder.calibrated else "raw and calibrated", source.port,
                     args.output), file=sys.stderr, flush=True)
            started = time.monotonic()
            end = started + args.duration if args.duration else None
            last_frame = started
            last_seq = -1
            rate = SteadyRate()
            hinted = False
            files = 1
            while not stop.requested:
                now = time.monotonic()
                timeout = READ_TIMEOUT if end is None else min(READ_TIMEOUT, end - now)
                if timeout <= 0:
                    break
                left = None if args.count is None else args.count - recorder.frames
                if left is not None and left <= 0:
                    break
                try:
                    batch = cap.read(timeout=timeout, max_frames=left)
                except RuntimeError as e:
                    unplugged = e
                    break
                read_at = time.monotonic()
                recorder.write(batch)
                rate.add(batch.mono_time, getattr(batch, "sample_time", None))
                now = time.monotonic()
                if source.report_events(status.say):
                    last_frame = now
                if len(batch.seq):
                    last_frame = now
                    last_seq = int(batch.seq[-1])
                elif not hinted and not source.away and now - last_frame > args.timeout / 1000.0:
                    hinted = True
                    status.say("sorvanta record: warning: no frame from %s within %d ms (is the "
                               "sensor streaming, and does it speak %s?)"
                               % (source.port, args.timeout,
                                  describe_protocol(source.params.protocol)))
                if len(recorder.paths) > files:
                    files = len(recorder.paths)
                    status.say("channel count changed to %d: continuing in %s"
                               % (recorder.channels, recorder.path))
                status.update("%6.1f s  %d frames  %s frames/s  %d dropped  %.1f MB"
                              % (now - started, recorder.frames,
                                 "-" if rate.rate is None else "%.1f" % rate.rate,
                                 recorder.dropped, megabytes(recorder.paths)))
                pause = READ_PERIOD - (time.monotonic() - read_at)
                if len(batch.seq) and pause > 0 and not stop.requested:
                    if end is not None:
                        pause = min(pause, end - time.monotonic())
                    if pause > 0:
                        time.sleep(pause)
            if publisher is not None:
                finish_together(cap, recorder, publisher, last_seq, args.count,
                                unplugged is None)
        finally:
            status.end()
            try:
                if publisher is not None:
                    publisher.close()
            finally:
                if recorder is not None:
                    recorder.close()
    elapsed = time.monotonic() - started
    print("recorded %d frame%s (%d dropped) in %.1f s into %s (%.1f MB)"
          % (recorder.frames, "" if recorder.frames == 1 else "s", recorder.dropped, elapsed,
             ", ".join(recorder.paths), megabytes(recorder.paths)), file=sys.stderr)
    if unplugged is not None:
        raise disconnected(source.port, unplugged)
    if publisher is not None:
        if publisher.error is not None:
            raise UserError("publishing stopped: %s" % publisher.error)
        print("published %d frames as the LSL stream %r" % (publisher.frames, args.publish),
              file=sys.stderr)
    return 0
