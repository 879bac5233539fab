"""What the page receives: frames folded into updates, and their encoding.

The capture hands the host every frame; the page draws at most a few dozen
times a second. Between two drawings every frame is folded into one update:
the latest frame, and each value's lowest and highest since the previous
update, so that a tap shorter than a drawing interval still shows.

Binary message of one update (the page's private encoding, read only by
page/view.js; other programs take the data over LSL). Little-endian:

    offset  type      field
     0      uint8     kind: 1 (update)
     1      uint8     value type: 1 uint16, 2 float64
     2      uint16    sensor: its place in hello's "sensors"
     4      uint32    n: values per array
     8      uint32    frames folded into this update
    12      uint32    raw channels of the latest frame
    16      float64   number of the latest frame since the capture started
    24      float64   host time of the latest frame (Unix seconds)
    32      float64   frames per second, over the last second
    40      float64   frames the view missed (pushed out of its ring)
    48      float64   frames and lines discarded on the wire
    56      float64   frames captured
    64      n values  latest frame
            n values  lowest of each value since the previous update
            n values  highest of each value since the previous update

Counters travel as float64 (exact up to 2**53) so that the page needs no
64-bit integers. The header keeps the arrays aligned for typed-array views.
"""

import struct

import numpy as np

KIND_UPDATE = 1
VALUE_TYPES = {np.dtype("<u2"): 1, np.dtype("<f8"): 2}
HEADER = struct.Struct("<BBHIII6d")
assert HEADER.size == 64


class Update:
    """The latest frame and each value's range over the frames it folds."""

    __slots__ = ("latest", "low", "high", "frames", "seq", "host_time", "rate", "dropped",
                 "malformed", "captured", "channels", "_encoded")

    def __init__(self, latest, low, high, frames, seq, host_time):
        self.latest, self.low, self.high = latest, low, high
        self.frames, self.seq, self.host_time = frames, seq, host_time
        self.rate = self.dropped = self.malformed = self.captured = self.channels = 0
        self._encoded = None

    @property
    def width(self):
        return self.latest.shape[0]

    def merged(self, newer):
        """One update covering this one and the `newer` that follows it (for a
        page that could not take this one in time). A change of width keeps
        only the newer."""
        if newer.width != self.width or newer.latest.dtype != self.latest.dtype:
            return newer
        merged = Update(newer.latest, np.fmin(self.low, newer.low),
                        np.fmax(self.high, newer.high), self.frames + newer.frames,
                        newer.seq, newer.host_time)
        merged.rate, merged.dropped = newer.rate, newer.dropped
        merged.malformed, merged.captured = newer.malformed, newer.captured
        merged.channels = newer.channels
        return merged

    def encode(self, sensor=0):
        """The message of this update for the sensor at place `sensor`."""
        if self._encoded is None or self._encoded[0] != sensor:
            dtype = self.latest.dtype
            header = HEADER.pack(KIND_UPDATE, VALUE_TYPES[dtype], sensor, self.width,
                                 min(self.frames, 0xFFFFFFFF), self.channels, float(self.seq),
                                 float(self.host_time), float(self.rate), float(self.dropped),
                                 float(self.malformed), float(self.captured))
            self._encoded = sensor, b"".join((header, self.latest.tobytes(), self.low.tobytes(),
                                              self.high.tobytes()))
        return self._encoded[1]


def decode(message):
    """The fields of an encoded update (for tests and tools that check the page's feed)."""
    kind, value_type, sensor, n, frames, channels, seq, host_time, rate, dropped, malformed, \
        captured = HEADER.unpack_from(message)
    if kind != KIND_UPDATE:
        raise ValueError("not an update message")
    dtype = {code: dt for dt, code in VALUE_TYPES.items()}[value_type]
    arrays = np.frombuffer(message, dtype, 3 * n, HEADER.size).reshape(3, n)
    return dict(sensor=sensor, frames=frames, channels=channels, seq=seq, host_time=host_time, rate=rate, dropped=dropped,
                malformed=malformed, captured=captured, latest=arrays[0], low=arrays[1],
                high=arrays[2])


class Folder:
    """Folds batches of frames (rows) into the pending update."""

    def __init__(self):
        self.pending = None

    def add(self, values, seq, host_time):
        """`values`: (n, width) array of n >= 1 frames; `seq`, `host_time` of each."""
        if values.dtype not in VALUE_TYPES:
            values = values.astype("<f8")
        values = values.astype(values.dtype.newbyteorder("<"), copy=False)
        update = Update(values[-1].copy(), np.fmin.reduce(values, axis=0),
                        np.fmax.reduce(values, axis=0), values.shape[0], int(seq[-1]),
                        float(host_time[-1]))
        self.pending = update if self.pending is None else self.pending.merged(update)

    def take(self):
        update, self.pending = self.pending, None
        return update
