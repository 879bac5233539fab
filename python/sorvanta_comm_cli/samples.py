"""Taking samples from a connected session, raw or calibrated."""

import math
import re
import time

from .errors import UserError

# The longest single wait in the module: between two waits the interpreter
# runs its signal handlers, so Ctrl-C ends a command within about this time
# even while the sensor is silent.
WAIT_SLICE_MS = 100

# A raw sample with every channel a frame can carry: calibrating it tells the
# size of the calibrated sample without taking one from the sensor.
FULL_RAW_SAMPLE = [0.0] * 1024


def calibrated_size(session):
    """How many values a calibrated sample has: what the parameter file's
    records map (the largest output index + 1), or None if it cannot be told."""
    try:
        return len(session.translate(FULL_RAW_SAMPLE))
    except (RuntimeError, ValueError, IndexError):
        return None


def disconnected(port, error, name=None):
    """The error of a sensor (of several: sensor `name`) unplugged on the way."""
    sensor = "sensor" if name is None else "sensor %s" % name
    return UserError("%s on %s disconnected (%s)" % (sensor, port, unplug_reason(error)))


def unplug_reason(error):
    """The serial layer's error at an unplug, said once and plainly: "the port
    returned no more data" (rather than its "device reports readiness to read
    but returned no data (device disconnected?)"), the system's text of an
    I/O error ("input/output error"), else its description without the
    exception's name. What a reconnecting capture adds ("; the sensor did not
    come back within S s") is kept."""
    text, sep, more = str(error).strip().partition("; the sensor did not come back")
    return _plain_reason(text) + sep + more


def _plain_reason(text):
    if "returned no data" in text:
        return "the port returned no more data"
    match = re.fullmatch(r"IO Exception(?: \(\d+\))?: (.*)", text)
    if match:
        text = match.group(1)
        return text[:1].lower() + text[1:]
    match = re.fullmatch(r"\w+Exception (.*) failed\.", text)
    return match.group(1) if match else text


class SampleReader:
    """Waits for fresh samples; a silent or unplugged sensor is an error the
    user sees, a stop request (Ctrl-C) ends the wait early."""

    def __init__(self, connection, calibrated, timeout_ms, stop=None):
        self.connection = connection
        self.calibrated = calibrated
        self.timeout_ms = timeout_ms
        self.stop = stop
        if calibrated and calibrated_size(connection.session) == 0:
            # The session would return an empty calibrated sample at once, forever.
            raise UserError("the parameter file maps no calibrated channels: use --raw")

    def next(self, timeout_ms=None):
        """The next sample, or None when a stop was requested or when
        `timeout_ms` (shorter than the normal timeout, for a run that is about
        to end) passes without one."""
        limit = self.timeout_ms if timeout_ms is None else max(1, min(timeout_ms, self.timeout_ms))
        deadline = time.monotonic() + limit / 1000.0
        # Looked up on every call: holding a bound method would keep the
        # session (and its port) alive after the connection is closed.
        session = self.connection.session
        take = session.read if self.calibrated else session.read_raw
        while not (self.stop is not None and self.stop.requested):
            left_ms = (deadline - time.monotonic()) * 1000.0
            if left_ms <= 0:
                break
            try:
                sample = take(min(WAIT_SLICE_MS, max(1, math.ceil(left_ms))))
                if sample:
                    return sample
                # A reader thread that failed (an unplugged sensor) reports its
                # error here instead of on the next sample, which never comes.
                connected = session.is_connected()
            except RuntimeError as e:
                raise disconnected(self.connection.port, e) from None
            if not connected:
                raise UserError("sensor on %s disconnected" % self.connection.port)
        return self._nothing_came(timeout_ms, limit)

    def _nothing_came(self, timeout_ms, limit):
        """None for a stop request or a shortened wait; else the error of a silent sensor."""
        if self.stop is not None and self.stop.requested:
            return None
        if timeout_ms is not None and limit < self.timeout_ms:
            return None
        raise no_sample_error(self.connection.port, self.timeout_ms, self.connection.protocol)


def no_sample_error(port, timeout_ms, protocol):
    """What a command says when the sensor sent nothing usable for `timeout_ms`."""
    return UserError("no sample from %s within %d ms (is the sensor streaming, and does it "
                     "speak %s?)" % (port, timeout_ms, describe_protocol(protocol)))


def describe_protocol(protocol):
    return "the parameter file's protocol" if protocol is None else "protocol %d" % protocol
