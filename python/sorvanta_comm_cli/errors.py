"""Errors the user can fix: reported as one line, never with a traceback."""

import os

CANNOT_OPEN = "Cannot open serial port: "


class UserError(Exception):
    """A mistake in the command line, or a condition the user has to fix."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def one_line(error):
    """The text of an exception on a single line."""
    text = str(error).strip() or type(error).__name__
    return " ".join(part.strip() for part in text.splitlines() if part.strip())



def with_open_reason(text):
    """`text` with the reason found from the path added where it is the
    library's "Cannot open serial port: PORT" and says none: "(no such
    device)" or "(permission denied: see the README's serial-port
    permissions)"."""
    if not text.startswith(CANNOT_OPEN) or text.endswith(")"):
        return text
    port = text[len(CANNOT_OPEN):]
    if not port:
        return text
    if not os.path.exists(port):
        return text + " (no such device)"
    if not os.access(port, os.R_OK | os.W_OK):
        return text + " (permission denied: see the README's serial-port permissions)"
    return text
