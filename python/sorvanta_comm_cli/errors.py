"""Errors the user can fix: reported as one line, never with a traceback."""


class UserError(Exception):
    """A mistake in the command line, or a condition the user has to fix."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def one_line(error):
    """The text of an exception on a single line."""
    text = str(error).strip() or type(error).__name__
    return " ".join(part.strip() for part in text.splitlines() if part.strip())

