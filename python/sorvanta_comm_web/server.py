"""The live view's server: one asyncio server for the page, its files and its
WebSocket, fed by a reader of a capture.

Every request must carry the run's token (printed with the address), come for
one of the addresses the server answers to, and, if the browser names an Origin
(it always does for a WebSocket), come from the page itself: any other web page
open in the user's browser could otherwise reach a local WebSocket.

Messages on the WebSocket: binary updates (see updates.py) from the server;
JSON texts both ways for everything else:
    server -> page  {"type": "hello", ...}      what is shown and what may be done
                    {"type": "state", ...}      connection of the sensor
                    {"type": "recording", ...}  recording on the host
                    {"type": "zero", ...}       a zero (tare) started, done or failed
                    {"type": "error", "text"}   a request that was refused
    page -> server  {"op": "zero"}
                    {"op": "record", "start": true|false}
"""

import asyncio
import collections
import datetime
import functools
import hmac
import json
import logging
import os
import secrets
import threading
import time
import urllib.parse
from importlib import resources

try:
    import websockets
    from websockets.asyncio.server import serve
except ImportError:
    raise ImportError("the web view needs the websockets package: "
                      "pip install 'sorvanta_comm_py[web]'") from None

from .updates import Folder

PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/view.css": ("view.css", "text/css; charset=utf-8"),
}
SECURITY_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": ("default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self' data:; "
                                "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"),
}
WILDCARD_HOSTS = ("", "0.0.0.0", "::")
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
RECORD_EXTRA = "recording needs the [record] extra: pip install 'sorvanta_comm_py[record]'"
SILENT_AFTER = 1.0    # seconds without a frame before the page says so
RATE_WINDOW = 1.0     # seconds the frame rate is measured over
MAX_READS_PER_TICK = 64


def load_recorder(raw_only=False):
    """(what makes a Recorder for a path and a capture, None), or (None, why
    recording is unavailable)."""
    try:
        import h5py  # noqa: F401  (the recorder needs it only when it opens a file)
        from sorvanta_comm_record import Recorder
    except ImportError:
        return None, RECORD_EXTRA
    return functools.partial(Recorder, raw_only=raw_only), None


def _quiet_logger():
    # Failed handshakes (a port scan, a refused page) are answered, not logged.
    logger = logging.getLogger("sorvanta_comm_web.connections")
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    return logger


class Client:
    """One open page: the texts it still has to get and the update it has not
    yet taken. A page that cannot keep up gets merged updates, never a queue."""

    def __init__(self, connection):
        self.connection = connection
        self.texts = collections.deque(maxlen=256)
        self.update = None
        self.wake = asyncio.Event()

    def post_text(self, message):
        self.texts.append(json.dumps(message))
        self.wake.set()

    def post_update(self, update):
        self.update = update if self.update is None else self.update.merged(update)
        self.wake.set()

    async def send_loop(self):
        while True:
            await self.wake.wait()
            self.wake.clear()
            while self.texts:
                await self.connection.send(self.texts.popleft())
            update, self.update = self.update, None
            if update is not None:
                await self.connection.send(update.encode())


class Recording:
    """A recording on the host from a reader of its own, on a thread of its own
    (the capture and the writer release the interpreter lock where they wait)."""

    def __init__(self, recorder_class, capture, path, after_seq, on_end):
        self.path = path
        self.frames = 0
        self.error = None
        self._after_seq = after_seq
        self._on_end = on_end
        self._stop = threading.Event()
        self.reader = capture.reader()
        try:
            self.recorder = recorder_class(str(path), capture)
        except BaseException:
            self.reader.close()
            raise
        self.thread = threading.Thread(target=self._run, name="sorvanta-web-recording",
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self._stop.set()

    def _write(self, batch):
        seq = batch.seq
        if self._after_seq is not None and len(seq) and seq[0] <= self._after_seq:
            # A new reader may start with frames from before the button was pressed.
            keep = int((seq > self._after_seq).sum())
            if keep == 0:
                return
            batch = _Tail(batch, keep)
        self._after_seq = None
        self.recorder.write(batch)
        self.frames += len(batch.seq)

    def _run(self):
        try:
            while not self._stop.is_set():
                batch = self.reader.read(timeout=0.1)
                if len(batch.seq):
                    self._write(batch)
            while True:  # what was captured up to the stop
                batch = self.reader.read(timeout=0)
                if not len(batch.seq):
                    break
                self._write(batch)
        except RuntimeError as e:
            self.error = "sensor disconnected: %s" % e
        except ValueError:
            pass  # the capture was closed: the file holds every frame up to it
        except Exception as e:  # a full disk, a write error
            self.error = "recording stopped: %s" % (str(e) or type(e).__name__)
        finally:
            try:
                self.recorder.close()
            except Exception as e:
                self.error = self.error or "recording could not be closed: %s" % e
            self.reader.close()
            self._on_end(self)


class _Tail:
    """The last frames of a batch, with the attributes a recorder reads."""

    def __init__(self, batch, keep):
        for name in ("raw", "host_time", "mono_time", "seq"):
            setattr(self, name, getattr(batch, name)[-keep:])
        calibrated = getattr(batch, "calibrated", None)
        self.calibrated = None if calibrated is None else calibrated[-keep:]

    def __len__(self):
        return len(self.seq)


class LiveView:
    """Serves the live view of one capture until `run` is told to stop.

    `capture`: an open capture (read, reader, zero, stats, port, protocol,
    channels, outputs); `calibrated`: draw calibrated outputs rather than raw
    channels; `layout`: a parsed layout (layout.load_layout) or None for a grid;
    `low`, `high`: fixed ends of the colour scale (None: the range of the last
    10 s); `recorder_class`: what records from the page, None to disable it
    with `record_reason`.
    """

    def __init__(self, capture, *, calibrated, fps=30.0, host="127.0.0.1", port=8765,
                 record_dir=".", layout=None, low=None, high=None, recorder_class=None,
                 record_reason=RECORD_EXTRA, log=None, token=None):
        self.capture = capture
        self.calibrated = calibrated
        self.interval = 1.0 / fps
        self.fps = fps
        self.host, self.port = host, port
        self.record_dir = os.path.abspath(record_dir)
        self.layout, self.low, self.high = layout, low, high
        self.recorder_class = recorder_class
        self.record_reason = None if recorder_class else record_reason
        self.log = log or (lambda text: None)
        self.token = token or secrets.token_urlsafe(18)
        self.url = None
        self.clients = set()
        # The capture's own reader feeds the page; a recording's reader starts where it stands.
        self.reader = capture
        self.folder = Folder()
        self.arrivals = collections.deque()   # (mono_time, frames so far), per batch
        self.frames_seen = 0
        self.last_seq = None
        self.last_frame_at = time.monotonic()
        self.connection = "waiting"
        self.connection_detail = "waiting for the first frame"
        self.disconnected = False
        self.recording = None
        self.last_recording = {}
        self.zeroing = False
        self._server = None
        self._files = {}

    # -- serving ---------------------------------------------------------------

    async def start(self):
        package = resources.files(__package__).joinpath("page")
        for path, (name, content_type) in PAGE_FILES.items():
            body = package.joinpath(name).read_bytes()
            if name == "index.html":
                body = body.replace(b"{{TOKEN}}", self.token.encode("ascii"))
            self._files[path] = (body, content_type)
        try:
            self._server = await serve(
                self._handle, self.host, self.port, process_request=self._check_request,
                compression=None, max_size=4096, server_header=None, logger=_quiet_logger())
        except OSError as e:
            raise OSError(e.errno, "cannot serve the page on %s: %s (choose another "
                          "--web-port or --web-host)" % (_join(self.host, self.port),
                                                         e.strerror or e)) from None
        self.port = self._server.sockets[0].getsockname()[1]
        shown = "127.0.0.1" if self.host in WILDCARD_HOSTS else self.host
        self.url = "http://%s/?token=%s" % (_join(shown, self.port), self.token)
        self.loopback_only = self.host in ("127.0.0.1", "localhost", "::1") \
            or self.host.startswith("127.")
        if self.host in WILDCARD_HOSTS:
            self.allowed_hosts = None
        else:
            self.allowed_hosts = {_join(self.host, self.port).lower()}
            self.allowed_hosts.update("%s:%d" % (name, self.port) for name in LOOPBACK_NAMES)
        return self.url

    async def run(self, stop):
        """Serves until the `stop` event is set, then ends every part cleanly."""
        if self._server is None:
            await self.start()
        pump = asyncio.create_task(self._pump())
        try:
            await stop.wait()
        finally:
            pump.cancel()
            try:
                await pump
            except asyncio.CancelledError:
                pass
            await self._end_recording()
            self._server.close()
            await self._server.wait_closed()

    def _respond(self, connection, status, body, content_type="text/plain; charset=utf-8"):
        response = connection.respond(status, "")
        del response.headers["Content-Type"]
        del response.headers["Content-Length"]
        response.headers["Content-Type"] = content_type
        response.headers["Content-Length"] = str(len(body))
        for name, value in SECURITY_HEADERS.items():
            response.headers[name] = value
        response.body = body
        return response

    def _check_request(self, connection, request):
        url = urllib.parse.urlsplit(request.path)
        hosts, origins = request.headers.get_all("Host"), request.headers.get_all("Origin")
        if len(hosts) != 1 or len(origins) > 1:
            return self._respond(connection, 400, b"bad request\n")
        host = hosts[0].lower()
        if self.allowed_hosts is not None and host not in self.allowed_hosts:
            return self._respond(connection, 403, b"forbidden: unknown host name\n")
        origin = origins[0] if origins else None
        if url.path == "/ws" and origin is None:
            return self._respond(connection, 403, b"forbidden: no origin\n")
        if origin is not None and origin.lower() != "http://" + host:
            return self._respond(connection, 403, b"forbidden: request from another origin\n")
        token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        if not hmac.compare_digest(token.encode("utf-8", "replace"), self.token.encode()):
            return self._respond(connection, 403, b"forbidden: open the address the server "
                                                  b"printed, with its token\n")
        if url.path == "/ws":
            return None  # on to the WebSocket handshake
        if url.path in self._files:
            body, content_type = self._files[url.path]
            return self._respond(connection, 200, body, content_type)
        return self._respond(connection, 404, b"not found\n")

    async def _handle(self, connection):
        client = Client(connection)
        self.clients.add(client)
        client.post_text(self._hello())
        client.post_text(self._state())
        client.post_text(self._recording_state())
        sender = asyncio.create_task(client.send_loop())
        try:
            async for message in connection:
                if isinstance(message, str):
                    await self._request(client, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.discard(client)
            sender.cancel()
            try:
                await sender
            except (asyncio.CancelledError, websockets.ConnectionClosed):
                pass

    def _broadcast(self, message):
        for client in self.clients:
            client.post_text(message)

    # -- what the page is told -------------------------------------------------

    def _hello(self):
        cap = self.capture
        zero_reason = None
        if not self.calibrated:
            zero_reason = "zero needs calibrated values (not with --raw or a protocol number)"
        return {
            "type": "hello", "port": str(cap.port), "protocol": cap.protocol,
            "channels": cap.channels, "outputs": cap.outputs,
            "values": "calibrated" if self.calibrated else "raw",
            "fps": self.fps, "layout": self.layout, "low": self.low, "high": self.high,
            "zero": {"enabled": zero_reason is None, "reason": zero_reason},
            "record": {"enabled": self.record_reason is None, "reason": self.record_reason},
        }

    def _state(self):
        return {"type": "state", "connection": self.connection,
                "detail": self.connection_detail}

    def _set_state(self, connection, detail):
        if (connection, detail) != (self.connection, self.connection_detail):
            self.connection, self.connection_detail = connection, detail
            self._broadcast(self._state())

    def _recording_state(self):
        message = {"type": "recording", "active": self.recording is not None}
        if self.recording is not None:
            message.update(file=os.path.basename(self.recording.path),
                           frames=self.recording.frames, error=None)
        else:
            message.update(self.last_recording)
        return message

    # -- frames ----------------------------------------------------------------

    async def _pump(self):
        loop = asyncio.get_running_loop()
        next_tick = loop.time()
        ticks = 0
        while True:
            next_tick += self.interval
            delay = next_tick - loop.time()
            if delay < 0:  # fell behind (a suspended machine): no catching up
                next_tick, delay = loop.time(), 0
            await asyncio.sleep(delay)
            self._take_frames()
            ticks += 1
            if self.recording is not None and ticks % max(1, int(0.5 / self.interval)) == 0:
                self._broadcast(self._recording_state())

    def _take_frames(self):
        if self.disconnected:
            return
        values_of = (lambda b: b.calibrated) if self.calibrated else (lambda b: b.raw)
        for _ in range(MAX_READS_PER_TICK):
            try:
                batch = self.reader.read(timeout=0)
            except RuntimeError as e:
                self._lost(str(e))
                break
            except ValueError:
                self._lost("the capture was closed")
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
            if not self.disconnected and now - self.last_frame_at > SILENT_AFTER:
                self._set_state("silent", "no frames for %.0f s" % (now - self.last_frame_at))
            return
        self.last_frame_at = now
        if not self.disconnected:
            self._set_state("streaming", "")
        newest = self.arrivals[-1][0]
        while len(self.arrivals) > 2 and newest - self.arrivals[1][0] >= RATE_WINDOW:
            self.arrivals.popleft()
        first_time, first_count = self.arrivals[0]
        span = newest - first_time
        update.rate = (self.frames_seen - first_count) / span if span > 0 else 0.0
        stats = self.capture.stats
        update.dropped, update.malformed = stats["dropped"], stats["malformed"]
        update.captured, update.channels = stats["frames"], self.capture.channels
        for client in self.clients:
            client.post_update(update)

    def _lost(self, why):
        self.disconnected = True
        self.log("sensor on %s disconnected: %s" % (self.capture.port, why))
        self._set_state("disconnected", why)

    # -- requests from a page --------------------------------------------------

    async def _request(self, client, text):
        try:
            request = json.loads(text)
            op = request["op"]
        except (ValueError, TypeError, KeyError):
            client.post_text({"type": "error", "text": "unknown request"})
            return
        if op == "zero":
            await self._zero(client)
        elif op == "record" and isinstance(request.get("start"), bool):
            if request["start"]:
                self._start_recording(client)
            else:
                await self._end_recording()
        else:
            client.post_text({"type": "error", "text": "unknown request"})

    async def _zero(self, client):
        if not self.calibrated:
            client.post_text({"type": "error", "text": self._hello()["zero"]["reason"]})
            return
        if self.disconnected:
            client.post_text({"type": "error", "text": "cannot zero: the sensor is disconnected"})
            return
        if self.zeroing:
            return
        self.zeroing = True
        self._broadcast({"type": "zero", "state": "started"})
        try:
            await _in_thread(self.capture.zero)
        except (RuntimeError, ValueError) as e:
            self._broadcast({"type": "zero", "state": "failed", "text": "zero failed: %s" % e})
        else:
            self._broadcast({"type": "zero", "state": "done"})
        finally:
            self.zeroing = False

    def _start_recording(self, client):
        if self.record_reason is not None:
            client.post_text({"type": "error", "text": self.record_reason})
            return
        if self.recording is not None:
            return
        if self.disconnected:
            client.post_text({"type": "error",
                              "text": "cannot record: the sensor is disconnected"})
            return
        loop = asyncio.get_running_loop()
        try:
            path = self._new_recording_path()
            self.recording = Recording(self.recorder_class, self.capture, path, self.last_seq,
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

    async def _end_recording(self):
        recording = self.recording
        if recording is None:
            return
        recording.stop()
        await asyncio.get_running_loop().run_in_executor(None, recording.thread.join)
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


async def _in_thread(function):
    """Runs `function` on a thread of its own that nothing waits for at exit: a
    zero that waits for frames from a silent sensor must not hold up Ctrl-C (the
    capture's close ends it)."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def settle(result, error):
        if not done.done():
            done.set_exception(error) if error is not None else done.set_result(result)

    def run():
        try:
            result, error = function(), None
        except BaseException as e:
            result, error = None, e
        try:
            loop.call_soon_threadsafe(settle, result, error)
        except RuntimeError:
            pass  # the loop has ended

    threading.Thread(target=run, name="sorvanta-web-zero", daemon=True).start()
    return await done


def _join(host, port):
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
