"""Taking samples from a connected session, raw or calibrated."""

import time

from .errors import UserError


def add_mode_arguments(parser):
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--raw", dest="calibrated", action="store_false", default=None,
                      help="raw channel values, in wire order")
    mode.add_argument("--calibrated", dest="calibrated", action="store_true",
                      help="calibrated values (default when --params is a file)")


def want_calibrated(args, params):
    if args.calibrated is None:
        return params.has_calibration
    if args.calibrated and not params.has_calibration:
        raise UserError("calibrated values need a parameter file (a bare protocol number has "
                        "no calibration): use --params FILE, or --raw")
    return args.calibrated


class SampleReader:
    """Waits for fresh samples; a silent sensor is an error the user sees."""

    def __init__(self, connection, calibrated, timeout_ms):
        self.connection = connection
        self.calibrated = calibrated
        self.timeout_ms = timeout_ms

    def next(self, timeout_ms=None):
        """The next sample, or None when `timeout_ms` (shorter than the normal
        timeout, for a run that is about to end) passes without one."""
        limit = self.timeout_ms if timeout_ms is None else max(1, min(timeout_ms, self.timeout_ms))
        started = time.monotonic()
        # Looked up on every call: holding a bound method would keep the
        # session (and its port) alive after the connection is closed.
        session = self.connection.session
        sample = session.read(limit) if self.calibrated else session.read_raw(limit)
        if sample:
            return sample
        waited_ms = (time.monotonic() - started) * 1000.0
        if self.calibrated and limit >= 100 and waited_ms < limit / 2:
            # A fresh sample came back at once but empty: the file maps no
            # calibrated channels at all.
            raise UserError("the parameter file maps no calibrated channels: use --raw")
        if timeout_ms is not None and limit < self.timeout_ms:
            return None
        raise UserError("no sample from %s within %d ms (is the sensor streaming, and does it "
                        "speak %s?)" % (self.connection.port, self.timeout_ms,
                                        describe_protocol(self.connection.protocol)))


def describe_protocol(protocol):
    return "the parameter file's protocol" if protocol is None else "protocol %d" % protocol
