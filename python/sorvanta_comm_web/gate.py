"""The request gate of the live view: what an HTTP request must carry to be
answered, and the page's files.

Every request must carry the run's token (printed with the address), come for
one of the addresses the server answers to, and, if the browser names an Origin
(it always does for a WebSocket), come from the page itself: any other web page
open in the user's browser could otherwise reach a local WebSocket.
"""

import hmac
import secrets
import urllib.parse
from importlib import resources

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
SOCKET_PATH = "/ws"


def join_host(host, port):
    """host:port, with an IPv6 address in brackets."""
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


class RequestGate:
    """Answers the page's files and refuses every request that lacks the
    token, names another host or comes from another origin; a request for the
    WebSocket that passes goes on to the handshake."""

    def __init__(self, token=None):
        self.token = token or secrets.token_urlsafe(18)
        self.allowed_hosts = None
        package = resources.files(__package__).joinpath("page")
        self._files = {}
        for path, (name, content_type) in PAGE_FILES.items():
            body = package.joinpath(name).read_bytes()
            if name == "index.html":
                body = body.replace(b"{{TOKEN}}", self.token.encode("ascii"))
            self._files[path] = (body, content_type)

    def bound(self, host, port):
        """Fixes the host names answered to, once the server listens on
        `host`:`port`; returns the page's address with the token."""
        if host in WILDCARD_HOSTS:
            self.allowed_hosts = None
        else:
            self.allowed_hosts = {join_host(host, port).lower()}
            self.allowed_hosts.update("%s:%d" % (name, port) for name in LOOPBACK_NAMES)
        shown = "127.0.0.1" if host in WILDCARD_HOSTS else host
        return "http://%s/?token=%s" % (join_host(shown, port), self.token)

    def check(self, connection, request):
        """The response to send instead of the WebSocket handshake, or None to go on."""
        url = urllib.parse.urlsplit(request.path)
        hosts, origins = request.headers.get_all("Host"), request.headers.get_all("Origin")
        if len(hosts) != 1 or len(origins) > 1:
            return respond(connection, 400, b"bad request\n")
        host = hosts[0].lower()
        if self.allowed_hosts is not None and host not in self.allowed_hosts:
            return respond(connection, 403, b"forbidden: unknown host name\n")
        origin = origins[0] if origins else None
        if url.path == SOCKET_PATH and origin is None:
            return respond(connection, 403, b"forbidden: no origin\n")
        if origin is not None and origin.lower() != "http://" + host:
            return respond(connection, 403, b"forbidden: request from another origin\n")
        token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        if not hmac.compare_digest(token.encode("utf-8", "replace"), self.token.encode()):
            return respond(connection, 403, b"forbidden: open the address the server "
                                            b"printed, with its token\n")
        if url.path == SOCKET_PATH:
            return None
        if url.path in self._files:
            body, content_type = self._files[url.path]
            return respond(connection, 200, body, content_type)
        return respond(connection, 404, b"not found\n")


def respond(connection, status, body, content_type="text/plain; charset=utf-8"):
    response = connection.respond(status, "")
    del response.headers["Content-Type"]
    del response.headers["Content-Length"]
    response.headers["Content-Type"] = content_type
    response.headers["Content-Length"] = str(len(body))
    for name, value in SECURITY_HEADERS.items():
        response.headers[name] = value
    response.body = body
    return response
