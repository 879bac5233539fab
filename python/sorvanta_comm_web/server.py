"""The live view's server: one asyncio server for the page, its files and its
WebSocket; the request gate (gate.py) answers or refuses each request, the
live session (session.py) runs each page that passes."""

import asyncio
import logging
import socket

try:
    from websockets.asyncio.server import serve
except ImportError:
    raise ImportError("the web view needs the websockets package: "
                      "pip install 'sorvanta_comm_py[web]'") from None

from .gate import RequestGate, join_host
from .session import LiveSession

MAX_MESSAGE = 4096     # bytes of a page's request; a larger one closes its connection (1009)
# Bytes the system may hold unsent for a page: beyond them the sender waits, so
# that a page that takes nothing is noticed (and dropped) rather than buffered for.
UNSENT_LIMIT = 128 * 1024
TCP_NOTSENT_LOWAT = getattr(socket, "TCP_NOTSENT_LOWAT", 25 if hasattr(socket, "TCP_INFO") else None)


def _quiet_logger():
    # Failed handshakes (a port scan, a refused page) are answered, not logged.
    logger = logging.getLogger("sorvanta_comm_web.connections")
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    return logger


class LiveView:
    """Serves the live view of a session (session.LiveSession) on `host`:`port`
    until `run` is told to stop."""

    def __init__(self, session, *, host="127.0.0.1", port=8765, token=None):
        self.session = session
        self.host, self.port = host, port
        self.gate = RequestGate(token)
        self.url = None
        self.loopback_only = host in ("127.0.0.1", "localhost", "::1") or host.startswith("127.")
        self._server = None

    async def start(self):
        try:
            self._server = await serve(
                self._serve_page, self.host, self.port, process_request=self.gate.check,
                compression=None, max_size=MAX_MESSAGE, server_header=None,
                logger=_quiet_logger())
        except OSError as e:
            raise OSError(e.errno, "cannot serve the page on %s: %s (choose another "
                          "--web-port or --web-host)" % (join_host(self.host, self.port),
                                                         e.strerror or e)) from None
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = self.gate.bound(self.host, self.port)
        return self.url

    async def _serve_page(self, connection):
        sock = connection.transport.get_extra_info("socket")
        if TCP_NOTSENT_LOWAT is not None and sock is not None \
                and sock.family in (socket.AF_INET, socket.AF_INET6):
            try:
                sock.setsockopt(socket.IPPROTO_TCP, TCP_NOTSENT_LOWAT, UNSENT_LIMIT)
            except OSError:
                pass  # a system without it buffers more, and still drops the page in time
        await self.session.serve_page(connection)

    async def run(self, stop):
        """Serves until the `stop` event is set, then ends every part cleanly."""
        if self._server is None:
            await self.start()
        pump = asyncio.create_task(self.session.pump())
        try:
            await stop.wait()
        finally:
            pump.cancel()
            try:
                await pump
            except asyncio.CancelledError:
                pass
            await self.session.end_recording()
            self._server.close()
            await self._server.wait_closed()
