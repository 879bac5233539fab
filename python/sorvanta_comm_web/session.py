"""The live session behind the page: the sensors' frames folded into updates
for every open page, the pages' requests (zero, record) and what each page is
told.

Messages on the WebSocket: binary updates (see updates.py; the sensor's place
in hello's "sensors" travels in each update) from the server; JSON texts both
ways for everything else:
    server -> page  {"type": "hello", ...}      what is shown and what may be done
                    {"type": "state", ...}      connection of a sensor
                    {"type": "recording", ...}  recording on the host
                    {"type": "zero", ...}       a zero (tare) started, done or failed
                    {"type": "error", "text"}   a request that was refused
    page -> server  {"op": "zero"}              every sensor; {"op": "zero", "sensor": NAME}
                    {"op": "record", "start": true|false}
A message that is no request at all (not a JSON object with a text "op", or
binary) closes the page's connection with 1007 or 1008, after an error.
"""

import asyncio
import collections
import datetime
import json
import os
import socket
import struct
import time

import websockets

from .page_recording import RECORD_EXTRA, PageRecording
from .updates import Folder

SILENT_AFTER = 1.0    # seconds without a frame before the page says so
RATE_WINDOW = 1.0     # seconds the frame rate is measured over
MAX_READS_PER_TICK = 64
SEND_TIMEOUT = 10.0   # seconds a page may leave a message untaken before it is dropped
MAX_TEXTS = 256       # texts kept for a page that is behind (the oldest go first)
ZERO_RAW = "zero needs calibrated values (not with --raw or a protocol number)"


class BadMessage(Exception):
    """A message that is no request: the connection is closed with `code`."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


def parse_request(message):
    """The request object of a page's message; BadMessage if it is none."""
    if not isinstance(message, str):
        raise BadMessage(1008, "the page sends JSON texts, not binary messages")
    try:
        request = json.loads(message)
    except (ValueError, RecursionError):
        raise BadMessage(1007, "not a request: not JSON") from None
    if not isinstance(request, dict) or not isinstance(request.get("op"), str):
        raise BadMessage(1007, 'not a request: expected an object with an "op"')
    return request


class Client:
    """One open page: the texts it still has to get and the update of each
    sensor it has not yet taken. A page that cannot keep up gets merged
    updates, never a queue; one that takes nothing for SEND_TIMEOUT is
    dropped."""

    def __init__(self, connection):
        self.connection = connection
        self.texts = collections.deque(maxlen=MAX_TEXTS)
        self.updates = {}
        self.wake = asyncio.Event()

    def post_text(self, message):
        self.texts.append(json.dumps(message))
        self.wake.set()

    def post_update(self, sensor, update):
        pending = self.updates.get(sensor)
        self.updates[sensor] = update if pending is None else pending.merged(update)
        self.wake.set()

    async def send_now(self, message):
        """Sends the text `message` ahead of what waits."""
        await self._send(json.dumps(message))

    async def _send(self, message):
        try:
            await asyncio.wait_for(self.connection.send(message), SEND_TIMEOUT)
        except asyncio.TimeoutError:
            # It holds the token but does not read: no close handshake can reach
            # it, and a plain close would leave the system retrying what it
            # holds. A reset frees both ends at once.
            transport = self.connection.transport
            sock = transport.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            transport.abort()
            raise websockets.ConnectionClosed(None, None) from None

    async def send_loop(self):
        while True:
            await self.wake.wait()
            self.wake.clear()
            while self.texts:
                await self._send(self.texts.popleft())
            while self.updates:
                sensor = next(iter(self.updates))
                await self._send(self.updates.pop(sensor).encode(sensor))


class SensorFeed:
    """One sensor on the page: its capture, the frames it folds for the next
    update, its frame rate and its connection."""

    def __init__(self, index, name, capture, layout=None, place=None):
        self.index, self.name, self.capture, self.layout = index, name, capture, layout
        self.place = place
        # The capture's own reader feeds the page; a recording's reader starts where it stands.
        self.reader = capture
        self.folder = Folder()
        self.arrivals = collections.deque()   # (mono_time, frames so far), per batch
        self.frames_seen = 0
        self.last_seq = None
        self.last_frame_at = time.monotonic()
        self.connection = "waiting"
        self.detail = "waiting for the first frame"
        self.disconnected = False
        self.away = False        # unplugged, and awaited (a capture that reconnects)
        self.events_seen = 0
        self.notes = []          # lines for the log: the capture's events
        self.zeroing = False

    def describe(self):
        cap = self.capture
        return {"name": self.name, "port": str(cap.port), "protocol": cap.protocol,
                "channels": cap.channels, "outputs": cap.outputs, "layout": self.layout,
                "place": self.place}

    def state(self):
        return {"type": "state", "sensor": self.name, "connection": self.connection,
                "detail": self.detail}

    def take(self, calibrated):
        """The update of the frames since the last call (None if none came),
        and the state message if the connection changed."""
        before = (self.connection, self.detail)
        update = None
        if not self.disconnected:
            update = self._fold(calibrated)
        changed = (self.connection, self.detail) != before
        return update, (self.state() if changed else None)

    def _follow_events(self):
        """The capture's new events (a capture that reconnects has them):
        unplugged and awaited, or back."""
        events = getattr(self.capture, "events", None)
        if not isinstance(events, list) or len(events) <= self.events_seen:
            return
        for event in events[self.events_seen:]:
            self.notes.append(event["text"])
            if event["event"] == "unplugged":
                self.away = True
                self.connection, self.detail = "reconnecting", event["text"]
                self.arrivals.clear()  # the rate starts again with the device
            elif event["event"] == "reconnected":
                self.away = False
                self.last_frame_at = time.monotonic()
                self.connection, self.detail = "streaming", event["text"]
        self.events_seen = len(events)

    def _fold(self, calibrated):
        values_of = (lambda b: b.calibrated) if calibrated else (lambda b: b.raw)
        self._follow_events()
        for _ in range(MAX_READS_PER_TICK):
            try:
                batch = self.reader.read(timeout=0)
            except RuntimeError as e:
                self.lost(str(e))
                break
            except ValueError:
                self.lost("the capture was closed")
                break
            count = len(batch.seq)
            if not count:
                break
            self.folder.add(values_of(batch), batch.seq, batch.host_time)
            self.frames_seen += count
            self.last_seq = int(batch.seq[-1])
            self.arrivals.append((float(batch.mono_time[-1]), self.frames_seen))
        now = time.monotonic()
        update = self.folder.take()
        if update is None:
            if not (self.disconnected or self.away) and now - self.last_frame_at > SILENT_AFTER:
                self.connection = "silent"
                self.detail = "no frames for %.0f s" % (now - self.last_frame_at)
            return None
        self.last_frame_at = now
        if not (self.disconnected or self.away) and self.connection != "streaming":
            self.connection, self.detail = "streaming", ""
        newest = self.arrivals[-1][0]
        while len(self.arrivals) > 2 and newest - self.arrivals[1][0] >= RATE_WINDOW:
            self.arrivals.popleft()
        first_time, first_count = self.arrivals[0]
        span = newest - first_time
        update.rate = (self.frames_seen - first_count) / span if span > 0 else 0.0
        stats = self.capture.stats
        update.dropped, update.malformed = stats["dropped"], stats["malformed"]
        update.captured, update.channels = stats["frames"], self.capture.channels
        return update

    def lost(self, why):
        self.disconnected = True
        self.connection, self.detail = "disconnected", why


class LiveSession:
    """The sensors shown, the open pages and what they ask for.

    `sensors`: [(name, capture, layout or None[, place])] in the page's
    order, `place` ({"row": R, "column": C}, from 1) where its map goes; a
    capture has read, reader, zero, stats, port, protocol, channels and
    outputs. `calibrated`: draw calibrated outputs rather than raw channels;
    `low`, `high`: fixed ends of the colour scale (None: the page's own);
    `open_recording`: what records from the page (see
    page_recording.load_recorder), None to disable it with `record_reason`.
    """

    def __init__(self, sensors, *, calibrated, fps=30.0, record_dir=".", low=None, high=None,
                 open_recording=None, record_reason=RECORD_EXTRA, log=None):
        self.feeds = [SensorFeed(i, *sensor) for i, sensor in enumerate(sensors)]
        self.by_name = {feed.name: feed for feed in self.feeds}
        self.calibrated = calibrated
        self.fps = fps
        self.interval = 1.0 / fps
        self.record_dir = os.path.abspath(record_dir)
        self.low, self.high = low, high
        self.open_recording = open_recording
        self.record_reason = None if open_recording else record_reason
        self.log = log or (lambda text: None)
        self.clients = set()
        self.recording = None
        self.last_recording = {}

    @property
    def disconnected(self):
        """Whether a sensor was unplugged on the way (and did not come back)."""
        return any(feed.disconnected for feed in self.feeds)

    def _away(self):
        return [feed for feed in self.feeds if feed.disconnected or feed.away]

    def _several(self):
        return len(self.feeds) > 1

    def _named(self, feed, text):
        return "sensor %s %s" % (feed.name, text) if self._several() else text

    # -- pages -------------------------------------------------------------------

    async def serve_page(self, connection):
        """Runs one page's connection until it closes."""
        client = Client(connection)
        self.clients.add(client)
        client.post_text(self._hello())
        for feed in self.feeds:
            client.post_text(feed.state())
        client.post_text(self._recording_state())
        sender = asyncio.create_task(client.send_loop())
        try:
            async for message in connection:
                try:
                    request = parse_request(message)
                except BadMessage as e:
                    await self._refuse(client, e)
                    break
                await self._request(client, request)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.discard(client)
            sender.cancel()
            try:
                await sender
            except (asyncio.CancelledError, websockets.ConnectionClosed):
                pass

    async def _refuse(self, client, error):
        await client.send_now({"type": "error", "text": error.text})
        await client.connection.close(error.code, error.text)

    def _broadcast(self, message):
        for client in self.clients:
            client.post_text(message)

    def _hello(self):
        zero_reason = None if self.calibrated else ZERO_RAW
        return {
            "type": "hello", "values": "calibrated" if self.calibrated else "raw",
            "fps": self.fps, "low": self.low, "high": self.high,
            "sensors": [feed.describe() for feed in self.feeds],
            "zero": {"enabled": zero_reason is None, "reason": zero_reason},
            "record": {"enabled": self.record_reason is None, "reason": self.record_reason},
        }

    def _recording_state(self):
        message = {"type": "recording", "active": self.recording is not None}
        if self.recording is not None:
            message.update(file=os.path.basename(self.recording.path),
                           frames=self.recording.frames, error=None)
        else:
            message.update(self.last_recording)
        return message

    # -- frames ----------------------------------------------------------------

    async def pump(self):
        """Takes every sensor's frames `fps` times a second for every page."""
        loop = asyncio.get_running_loop()
        next_tick = loop.time()
        ticks = 0
        while True:
            next_tick += self.interval
            delay = next_tick - loop.time()
            if delay < 0:  # fell behind (a suspended machine): no catching up
                next_tick, delay = loop.time(), 0
            await asyncio.sleep(delay)
            self.take_frames()
            ticks += 1
            if self.recording is not None and ticks % max(1, int(0.5 / self.interval)) == 0:
                self._broadcast(self._recording_state())

    def take_frames(self):
        for feed in self.feeds:
            was_connected = not feed.disconnected
            update, state = feed.take(self.calibrated)
            if was_connected and feed.disconnected:
                self.log("%s on %s disconnected: %s" % (
                    "sensor %s" % feed.name if self._several() else "sensor",
                    feed.capture.port, feed.detail))
            for note in feed.notes:
                self.log(note)
            feed.notes.clear()
            if state is not None:
                self._broadcast(state)
            if update is not None:
                for client in self.clients:
                    client.post_update(feed.index, update)

    # -- requests from a page --------------------------------------------------

    async def _request(self, client, request):
        op = request["op"]
        if op == "zero" and ("sensor" not in request or request["sensor"] in self.by_name):
            names = [request["sensor"]] if "sensor" in request else list(self.by_name)
            await self._zero(client, [self.by_name[name] for name in names])
        elif op == "record" and isinstance(request.get("start"), bool):
            if request["start"]:
                self._start_recording(client)
            else:
                await self.end_recording()
        else:
            client.post_text({"type": "error", "text": "unknown request"})

    async def _zero(self, client, feeds):
        if not self.calibrated:
            client.post_text({"type": "error", "text": ZERO_RAW})
            return
        lost = [feed for feed in feeds if feed.disconnected or feed.away]
        if lost:
            client.post_text({"type": "error", "text": "cannot zero: %s disconnected" % (
                "sensor %s is" % ", ".join(f.name for f in lost) if self._several()
                else "the sensor is")})
            return
        feeds = [feed for feed in feeds if not feed.zeroing]
        if not feeds:
            return
        await asyncio.gather(*(self._zero_one(feed) for feed in feeds))

    async def _zero_one(self, feed):
        feed.zeroing = True
        self._broadcast({"type": "zero", "sensor": feed.name, "state": "started"})
        try:
            # The capture's zero is bounded: with no frames it fails within about 1.5 s.
            await asyncio.to_thread(feed.capture.zero)
        except (RuntimeError, ValueError) as e:
            self._broadcast({"type": "zero", "sensor": feed.name, "state": "failed",
                             "text": self._named(feed, "zero failed: %s" % e)})
        else:
            self._broadcast({"type": "zero", "sensor": feed.name, "state": "done"})
        finally:
            feed.zeroing = False

    def _start_recording(self, client):
        if self.record_reason is not None:
            client.post_text({"type": "error", "text": self.record_reason})
            return
        if self.recording is not None:
            return
        if self._away():
            client.post_text({"type": "error",
                              "text": "cannot record: %s disconnected" % (
                                  "a sensor is" if self._several() else "the sensor is")})
            return
        loop = asyncio.get_running_loop()
        try:
            path = self._new_recording_path()
            self.recording = PageRecording(
                self.open_recording, {feed.name: feed.capture for feed in self.feeds}, path,
                {feed.name: feed.last_seq for feed in self.feeds},
                lambda r: loop.call_soon_threadsafe(self._recording_ended, r))
        except Exception as e:
            self.recording = None
            self.last_recording = {"error": "cannot record: %s" % (str(e) or type(e).__name__)}
            self._broadcast(self._recording_state())
            return
        self.log("recording into %s" % path)
        self._broadcast(self._recording_state())

    def _new_recording_path(self):
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        for number in range(1, 1000):
            name = "sorvanta-%s%s.h5" % (stamp, "" if number == 1 else "-%d" % number)
            path = os.path.join(self.record_dir, name)
            try:  # claim the name, so that two servers never share a file
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            except FileExistsError:
                continue
            os.unlink(path)
            return path
        raise OSError("no free file name in %s" % self.record_dir)

    async def end_recording(self):
        recording = self.recording
        if recording is None:
            return
        recording.stop()
        await asyncio.to_thread(recording.thread.join)
        self._recording_ended(recording)

    def _recording_ended(self, recording):
        if self.recording is not recording:
            return
        self.recording = None
        self.last_recording = {"file": os.path.basename(recording.path),
                               "frames": recording.frames, "error": recording.error}
        self.log("recorded %d frames into %s%s" % (
            recording.frames, recording.path, " (%s)" % recording.error if recording.error else ""))
        self._broadcast(self._recording_state())
