"""`sorvanta record`: every frame of a sensor into an HDF5 recording."""

import os
import select
import sys
import threading
import time

from . import sensors as several
from .capturing import CaptureConnection, add_reconnect_arguments
from .errors import UserError
from .samples import describe_protocol, disconnected, unplug_reason
from .extras import require_extra
from .output import check_output
from .options import add_duration_argument, add_value_arguments, positive_int, want_calibrated
from .sensor import Params, StopRequest, add_sensor_arguments

DESCRIPTION = """\
Record every frame of a sensor into an HDF5 file (see the README for its
layout): raw values, calibrated values when --params is a parameter file,
host and monotonic timestamps and frame numbers. Runs until --duration or
--count is reached, or until Ctrl-C; the file is readable while it grows and
keeps every frame up to its last flush (one every 0.4 s: a killed recorder
loses at most the last 0.5 s of frames). A change of channel count continues
in run-2.h5 (then -3, ...). With --publish the same frames also go out as an
LSL stream as they arrive; recording and publishing end at the same frame
(the later of the last recorded and the last published one).

Several sensors go into one file, on one clock: --sensor NAME=PORT for each
(-p NAME=PARAMS for its parameters; protocol 1 without), --hand hand.json, or
--simulate --sim-sensors N. All stop together; --count N stops once every
sensor has N frames. An unplug of one ends the recording (status 1) after
every frame of all is written, or with --keep-going only that sensor's part.
Lines typed on the terminal (an empty one: "mark N") and --marker-lsl
markers are written as events, as are unplugs and changes of channel count."""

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
    add_duration_argument(end)
    end.add_argument("-n", "--count", type=positive_int, metavar="N",
                     help="stop after N frames")
    add_value_arguments(parser)
    parser.add_argument("--overwrite", action="store_true", help="replace an existing file")
    parser.add_argument("--compress", choices=("lzf", "gzip"),
                        help="compress the datasets (default: none)")
    parser.add_argument("--publish", metavar="NAME",
                        help="also publish the frames as the LSL stream NAME")
    several.add_arguments(parser)
    parser.add_argument("--keep-going", action="store_true",
                        help="with several sensors: an unplugged one ends only its own frames")
    parser.add_argument("--marker-lsl", metavar="NAME",
                        help="write the markers of the LSL string stream NAME as events")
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


class Marks:
    """Lines typed on standard input (when it is a terminal), each an event
    timed when it is read; an empty line is "mark N"."""

    def __init__(self, recorder, say, stream=None):
        stream = sys.stdin if stream is None else stream
        self.recorder = recorder
        self.say = say
        self.count = 0
        self.pending = b""
        try:
            self.fd = stream.fileno() if stream is not None and stream.isatty() else None
        except (OSError, ValueError):
            self.fd = None

    def wait(self, seconds, fds=()):
        """Waits up to `seconds` until one of `fds` is readable, taking typed lines meanwhile."""
        deadline = time.monotonic() + max(0.0, seconds)
        while True:
            watched = list(fds) + ([self.fd] if self.fd is not None else [])
            left = max(0.0, deadline - time.monotonic())
            if not watched:
                if left > 0:
                    time.sleep(left)
                return
            try:
                ready, _, _ = select.select(watched, [], [], left)
            except InterruptedError:
                return
            if self.fd is not None and self.fd in ready:
                self._take_lines()
                ready.remove(self.fd)
            if ready or time.monotonic() >= deadline:
                return

    def _take_lines(self):
        when = time.monotonic()
        data = os.read(self.fd, 4096)
        if not data:
            self.fd = None  # end of input: no more marks, the recording goes on
            return
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            self.count += 1
            text = line.decode("utf-8", "replace").strip() or "mark %d" % self.count
            self.recorder.mark(text, when)
            self.say("event: %s" % text)


class LslMarkers:
    """The markers of an LSL string stream, each an event at its own timestamp
    (plus the inlet's time correction), read by a thread of its own."""

    def __init__(self, name, recorder, say, stop):
        from sorvanta_comm_record.publish import clock_offset

        self.pylsl = require_extra("lsl", "pylsl")
        self.offset = clock_offset(self.pylsl)
        self.name = name
        self.recorder = recorder
        self.say = say
        self.stop = stop
        self.markers = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, name="lsl-markers", daemon=True)
        self.thread.start()

    def _run(self):
        lsl = self.pylsl
        try:
            infos = []
            while not infos and not self.stop.is_set():
                infos = lsl.resolve_byprop("name", self.name, 1, 0.5)
            if not infos:
                return
            inlet = lsl.StreamInlet(infos[0])
            self.say("writing the markers of the LSL stream %r as events" % self.name)
            correction = inlet.time_correction(timeout=2.0)
            corrected = time.monotonic()
            while not self.stop.is_set():
                sample, stamp = inlet.pull_sample(timeout=0.2)
                if time.monotonic() - corrected > 5.0:
                    correction = inlet.time_correction(timeout=0.5)
                    corrected = time.monotonic()
                if sample is None:
                    continue
                text = " ".join(str(v) for v in sample)
                self.recorder.mark(text, stamp + correction - self.offset)
                self.markers += 1
        except Exception as e:  # reported by the command once it stops
            self.error = e

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5.0)


def run(args):
    require_extra("record", "h5py")
    entries = several.sensor_entries(args)
    if args.publish is not None and entries is not None:
        raise UserError("--publish takes one sensor; publish several with 'sorvanta publish "
                        "--sensor ...'", status=2)
    if args.publish is not None or args.marker_lsl is not None:
        import sorvanta_comm_record.publish  # noqa: F401 (before pylsl: sets liblsl up)
        require_extra("lsl", "pylsl")
    if args.keep_going and entries is None:
        raise UserError("--keep-going is for several sensors (--sensor, --hand, --sim-sensors)",
                        status=2)
    from sorvanta_comm_record import Recorder

    # Raw values are always recorded; calibrated ones beside them for each
    # sensor that has a parameter file, unless --raw.
    available = [entry.params.has_calibration for entry in entries] if entries is not None \
        else [Params(args.params).has_calibration]
    raw_only = not any([want_calibrated(args, each) for each in available])
    # Written in place as it grows (readable meanwhile, kept up to its last
    # flush if killed), so only the name is checked.
    check_output(args.output, "HDF5", overwrite=args.overwrite, command="record")
    status = Status(sys.stderr)
    opener = (lambda: several.open_captures(args, entries)) if entries is not None \
        else (lambda: CaptureConnection(args))
    with StopRequest() as stop, opener() as source:
        if entries is None:
            sources = {None: source}
            captures = {None: source.capture}
        else:
            sources = source.sensors
            captures = source.captures
        recording = RecordRun(args, raw_only, status, sources, captures, Recorder)
        recording.record(stop)
    return recording.report()


class RecordRun:
    """One run of the command: the recorder, the reading loop, the report."""

    def __init__(self, args, raw_only, status, sources, captures, recorder_class):
        self.args = args
        self.raw_only = raw_only
        self.status = status
        self.sources = sources
        self.captures = captures
        self.recorder_class = recorder_class
        self.several = None not in sources
        self.recorder = self.publisher = self.markers = None
        self.unplugged = None   # (name, error) of the unplug that ended the recording
        self.lost = {}          # name -> error of sensors unplugged under --keep-going
        self.last_seq = -1      # of the one sensor, for --publish to end at
        self.started = time.monotonic()

    def port(self, name):
        return self.sources[name].port

    def label(self, name):
        return self.port(name) if name is None else "%s (%s)" % (name, self.port(name))

    def write(self, name, batch):
        if name is None:
            self.recorder.write(batch)
        else:
            self.recorder.write(name, batch)

    def frames(self, name):
        return next(iter(self.recorder.sensors.values())).frames if name is None \
            else self.recorder.sensors[name].frames

    def record(self, stop):
        args, status = self.args, self.status
        source = self.captures if self.several else self.captures[None]
        try:
            self.recorder = self.recorder_class(args.output, source, raw_only=self.raw_only,
                                                compression=args.compress,
                                                overwrite=args.overwrite)
            if args.publish is not None:
                self.publisher = PublishThread(self.captures[None], args.publish, self.raw_only,
                                               status.say, args.count)
            if args.marker_lsl is not None:
                self.markers = LslMarkers(args.marker_lsl, self.recorder, status.say,
                                          threading.Event())
            what = "raw" if not self.recorder.calibrated else "raw and calibrated"
            if self.several:
                where = "%d sensors (%s)" % (len(self.sources), ", ".join(
                    "%s: %s" % (name, s.port) for name, s in self.sources.items()))
            else:
                where = self.port(None)
            print("recording %s frames from %s into %s (Ctrl-C to stop)"
                  % (what, where, args.output), file=sys.stderr, flush=True)
            marks = Marks(self.recorder, status.say)
            self._loop(stop, marks)
            if self.publisher is not None:
                finish_together(self.captures[None], self.recorder, self.publisher,
                                self.last_seq, args.count, self.unplugged is None)
        finally:
            status.end()
            try:
                if self.markers is not None:
                    self.markers.close()
                if self.publisher is not None:
                    self.publisher.close()
            finally:
                if self.recorder is not None:
                    self.recorder.close()

    def _loop(self, stop, marks):
        args, status, recorder = self.args, self.status, self.recorder
        from sorvanta_comm_record.rate import SteadyRate

        active = dict(self.captures)
        self.rates = {name: SteadyRate() for name in active}
        self.started = started = time.monotonic()
        end = started + args.duration if args.duration else None
        last_frame = {name: started for name in active}
        hinted = set()
        files = 1
        while not stop.requested and active:
            now = time.monotonic()
            timeout = READ_TIMEOUT if end is None else min(READ_TIMEOUT, end - now)
            if timeout <= 0:
                break
            if args.count is not None and all(self.frames(n) >= args.count
                                              for n in self.captures if n not in self.lost):
                break
            read_at = time.monotonic()
            # Waits for the first sensor with frames; then every one is taken as it stands.
            marks.wait(timeout, [cap.fileno() for cap in active.values()])
            got = False
            for name, cap in list(active.items()):
                left = None if args.count is None else args.count - self.frames(name)
                if left is not None and left <= 0:
                    continue
                try:
                    batch = cap.read(timeout=0.0, max_frames=left)
                except RuntimeError as e:
                    del active[name]
                    if not self.several or not args.keep_going:
                        self.unplugged = (name, e)
                        self._drain(active)
                        return
                    self.lost[name] = e
                    recorder.mark("sensor %s unplugged: %s" % (name, str(e).strip()))
                    status.say("sorvanta record: sensor %s disconnected (%s): recording the "
                               "others" % (self.label(name), unplug_reason(e)))
                    continue
                self.write(name, batch)
                self.rates[name].add(batch.mono_time, getattr(batch, "sample_time", None))
                now = time.monotonic()
                source = self.sources[name]
                if self._report_events(name, source):
                    last_frame[name] = now
                if len(batch.seq):
                    got = True
                    last_frame[name] = now
                    self.last_seq = int(batch.seq[-1])
                elif name not in hinted and not getattr(source, "away", False) \
                        and now - last_frame[name] > args.timeout / 1000.0:
                    hinted.add(name)
                    status.say("sorvanta record: warning: no frame from %s within %d ms (is the "
                               "sensor streaming, and does it speak %s?)"
                               % (self.label(name), args.timeout,
                                  describe_protocol(self.sources[name].params.protocol)))
                if len(recorder.paths) > files:
                    files = len(recorder.paths)
                    if name is None:
                        status.say("channel count changed to %d: continuing in %s"
                                   % (recorder.channels, recorder.path))
                    else:
                        status.say("channel count of %s changed to %d: continuing in %s"
                                   % (name, recorder.sensors[name].channels, recorder.path))
            now = time.monotonic()
            status.update(self._status_text(now - started))
            pause = READ_PERIOD - (time.monotonic() - read_at)
            if not got or stop.requested:
                pause = 0.0
            if end is not None:
                pause = min(pause, end - time.monotonic())
            marks.wait(pause)
        if not active and self.lost:
            name = next(reversed(self.lost))
            self.unplugged = (name, self.lost[name])

    def _report_events(self, name, source):
        """Says the sensor's unplugs and reconnections (with --reconnect) and
        writes them as events; the new ones."""
        events = source.report_events(self.status.say)
        for event in events:
            label = "sensor" if name is None else "sensor %s" % name
            self.recorder.mark("%s %s: %s" % (label, event["event"], event["text"]),
                               event.get("mono_time"))
        return events

    def _drain(self, active):
        """Writes what the sensors still running hold, before the recording ends."""
        for name, cap in active.items():
            left = None if self.args.count is None else self.args.count - self.frames(name)
            while left is None or left > 0:
                try:
                    batch = cap.read(timeout=0.0, max_frames=left)
                except RuntimeError:
                    break
                if not len(batch.seq):
                    break
                self.write(name, batch)
                left = None if left is None else left - len(batch.seq)

    def _status_text(self, elapsed):
        recorder = self.recorder
        rates = [r.rate for r in self.rates.values()]
        rate = "-" if None in rates else "%.1f" % sum(rates)
        if not self.several:
            return ("%6.1f s  %d frames  %s frames/s  %d dropped  %.1f MB"
                    % (elapsed, recorder.frames, rate, recorder.dropped,
                       megabytes(recorder.paths)))
        counts = "  ".join("%s %d" % (name, s.frames) for name, s in recorder.sensors.items())
        return ("%6.1f s  %s frames  %s frames/s  %d dropped  %.1f MB"
                % (elapsed, counts, rate, recorder.dropped, megabytes(recorder.paths)))

    def report(self):
        recorder, args = self.recorder, self.args
        elapsed = time.monotonic() - self.started
        detail = ""
        if self.several:
            detail = " of %d sensors (%s)" % (len(recorder.sensors), ", ".join(
                "%s %d" % (name, s.frames) for name, s in recorder.sensors.items()))
        print("recorded %d frame%s%s (%d dropped) in %.1f s into %s (%.1f MB)"
              % (recorder.frames, "" if recorder.frames == 1 else "s", detail, recorder.dropped,
                 elapsed, ", ".join(recorder.paths), megabytes(recorder.paths)),
              file=sys.stderr)
        if self.unplugged is not None:
            name, error = self.unplugged
            raise disconnected(self.port(name), error, name)
        if self.markers is not None and self.markers.error is not None:
            raise UserError("reading the LSL markers stopped: %s" % self.markers.error)
        if self.publisher is not None:
            if self.publisher.error is not None:
                raise UserError("publishing stopped: %s" % self.publisher.error)
            print("published %d frames as the LSL stream %r" % (self.publisher.frames,
                                                                args.publish), file=sys.stderr)
        return 0
