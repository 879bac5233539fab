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


def require_extra(module, extra, purpose):
    """Imports an optional dependency, or fails with one line naming the extra."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise UserError("%s needs the Python package %s: pip install 'sorvanta_comm_py[%s]'"
                        % (purpose, module, extra)) from None
