"""Register-request responders of the simulated sensor, by protocol version."""


def make_responder(version, options=None):
    """A responder for `version`, or None when the protocol has no registers.

    A responder has `feed(data: bytes) -> list[bytes]`: it takes the bytes the
    host wrote and returns the replies to send back, in order.
    """
    return None
