"""ROS 2 messages of the skin's frames as CDR bytes, built from NumPy blocks.

A frame becomes a `tactile_msgs/msg/TactileState` (and, when asked, a
`sensor_msgs/msg/Image`) serialised as ROS 2 sends it: the 4-byte
encapsulation header of little-endian plain CDR (00 01 00 00), then the
fields in order, each aligned to its size counted from after that header.
Every field around the values has a fixed size for a given frame id, skin
names and width, so a message is a few pieces joined: the header, the
stamp, the fixed bytes, and the NumPy row as little-endian float32 (or
uint16 for a mono16 image), converted a batch at a time.
"""

from __future__ import annotations

import math
import re
import struct
from collections.abc import Sequence
from typing import Any

import numpy as np

TACTILE_TYPE = "tactile_msgs/msg/TactileState"
IMAGE_TYPE = "sensor_msgs/msg/Image"
DEFAULT_TOPIC = "/tactile"
DEFAULT_FRAME_ID = "tactile_skin"
DEFAULT_NAME = "skin"

# The message definitions as ROS 2 ships them (comments left out).
TACTILE_MSG = "std_msgs/Header header\nsensor_msgs/ChannelFloat32[] sensors\n"

ENCAPSULATION = b"\x00\x01\x00\x00"   # CDR, little-endian, no options
MONO16 = "mono16"
FLOAT32 = "32FC1"
_U32 = struct.Struct("<I")
_STAMP = struct.Struct("<iI")   # builtin_interfaces/Time: int32 sec, uint32 nanosec

TOPIC_NAME = re.compile(r"/?[A-Za-z][A-Za-z0-9_]*(/[A-Za-z][A-Za-z0-9_]*)*")


def check_topic(topic: str) -> str:
    """The topic as a fully qualified ROS 2 name ("/tactile"); refuses names that
    ROS 2 does not accept (each token a letter, then letters, digits or _)."""
    if not isinstance(topic, str) or not TOPIC_NAME.fullmatch(topic) or "__" in topic:
        raise ValueError("not a ROS 2 topic name: %r (e.g. /tactile or /hand/skin)" % (topic,))
    return topic if topic.startswith("/") else "/" + topic


def image_topic(topic: str) -> str:
    return topic.rstrip("/") + "/image"


def parse_grid(text: str) -> tuple[int, int]:
    """"RxC" -> (rows, columns)."""
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text or "")
    if not match or not int(match.group(1)) or not int(match.group(2)):
        raise ValueError("grid must be ROWSxCOLUMNS with both at least 1, e.g. 8x16, not %r"
                         % (text,))
    return int(match.group(1)), int(match.group(2))


def stamps(unix_times: Any) -> list[tuple[int, int]]:
    """(sec, nanosec) of Unix times in seconds: sec = floor(t), nanosec =
    round((t - sec) * 1e9), carried into sec at 1e9."""
    out = []
    for t in np.asarray(unix_times, dtype=np.float64).tolist():
        if not -2.0 ** 31 <= t < 2.0 ** 31 - 1:   # NaN too
            raise ValueError("a frame's time %r is no ROS 2 stamp (int32 seconds since 1970)" % t)
        sec = math.floor(t)
        nsec = round((t - sec) * 1e9)
        if nsec >= 1_000_000_000:
            sec, nsec = sec + 1, nsec - 1_000_000_000
        out.append((sec, nsec))
    return out


def stamp_ns(stamp: tuple[int, int]) -> int:
    """A stamp as integer nanoseconds since the Unix epoch (bag and MCAP times)."""
    return stamp[0] * 1_000_000_000 + stamp[1]


def _string(text: str, offset: int) -> bytes:
    """A CDR string at `offset` (counted after the encapsulation header), aligned to 4."""
    data = text.encode("utf-8")
    if b"\x00" in data:
        raise ValueError("names and frame ids cannot hold NUL characters: %r" % text)
    return _pad(offset) + _U32.pack(len(data) + 1) + data + b"\x00"


def _pad(offset: int, align: int = 4) -> bytes:
    return b"\x00" * (-offset % align)


class _Layout:
    """A message of one size as pieces: the encapsulation header, the stamp,
    then fixed bytes and value runs in turn."""

    def __init__(self, frame_id: str) -> None:
        self.fixed: list[bytes] = [b""]   # fixed bytes before each value run, and after the last
        self.size = 8                     # after the encapsulation header: the stamp
        self.add(_string(frame_id, self.size))

    def add(self, data: bytes) -> None:
        self.fixed[-1] += data
        self.size += len(data)

    def run(self, nbytes: int) -> None:
        self.fixed.append(b"")
        self.size += nbytes

    def finish(self, pad_to: int) -> None:
        """Pads the message to a multiple of `pad_to` bytes; the encapsulation
        options count the padding, as DDS-XTypes says."""
        total = len(ENCAPSULATION) + self.size
        padding = -total % pad_to
        self.fixed[-1] += b"\x00" * padding
        self.head = ENCAPSULATION[:3] + bytes([padding])

    def payloads(self, stamps: list[tuple[int, int]], runs: list[np.ndarray]) -> list[bytes]:
        head, pack, fixed = self.head, _STAMP.pack, self.fixed
        if len(runs) == 1:
            first, last = fixed
            return [b"".join((head, pack(*stamp), first, row.tobytes(), last))
                    for stamp, row in zip(stamps, runs[0])]
        out = []
        for i, stamp in enumerate(stamps):
            parts = [head, pack(*stamp), fixed[0]]
            for run, after in zip(runs, fixed[1:]):
                parts.append(run[i].tobytes())
                parts.append(after)
            out.append(b"".join(parts))
        return out


class TactileEncoder:
    """TactileState payloads: one ChannelFloat32 per skin (`names`), each with
    the skin's values of the frame as float32."""

    def __init__(self, frame_id: str, names: Sequence[str], widths: Sequence[int],
                 pad_to: int = 1) -> None:
        if len(names) != len(widths) or not names:
            raise ValueError("one width per skin name")
        self.widths = tuple(int(w) for w in widths)
        layout = _Layout(frame_id)
        layout.add(_pad(layout.size) + _U32.pack(len(names)))
        for name, width in zip(names, self.widths):
            layout.add(_string(name, layout.size))
            layout.add(_pad(layout.size) + _U32.pack(width))
            layout.run(4 * width)
        layout.finish(pad_to)
        self.layout = layout

    def payloads(self, stamps: list[tuple[int, int]], values: Sequence[np.ndarray]) -> list[bytes]:
        """One payload per frame; `values` holds one (frames, width) array per skin."""
        return self.layout.payloads(stamps, [np.ascontiguousarray(v, dtype="<f4")
                                             for v in values])


class ImageEncoder:
    """sensor_msgs/Image payloads: the frame's values as a rows x columns image,
    mono16 (the raw 16-bit words) or 32FC1 (float32)."""

    def __init__(self, frame_id: str, rows: int, columns: int, encoding: str,
                 pad_to: int = 1) -> None:
        if encoding not in (MONO16, FLOAT32):
            raise ValueError("image encoding must be %s or %s" % (MONO16, FLOAT32))
        self.rows, self.columns, self.encoding = rows, columns, encoding
        self.dtype = np.dtype("<u2" if encoding == MONO16 else "<f4")
        step = columns * self.dtype.itemsize
        layout = _Layout(frame_id)
        layout.add(_pad(layout.size) + struct.pack("<II", rows, columns))
        layout.add(_string(encoding, layout.size))
        layout.add(b"\x00")   # is_bigendian
        layout.add(_pad(layout.size) + struct.pack("<II", step, rows * step))
        layout.run(rows * step)
        layout.finish(pad_to)
        self.layout = layout

    @property
    def width(self) -> int:
        return self.rows * self.columns

    def payloads(self, stamps: list[tuple[int, int]], values: np.ndarray) -> list[bytes]:
        return self.layout.payloads(stamps, [np.ascontiguousarray(values, dtype=self.dtype)])


def image_encoding(protocol: int, calibrated: bool) -> str:
    """mono16 for raw values of the binary protocols (1, 2, 4: 16-bit words),
    else 32FC1."""
    return MONO16 if not calibrated and protocol in (1, 2, 4) else FLOAT32


def image_shape(width: int, grid: tuple[int, int] | None) -> tuple[int, int]:
    """(rows, columns) of a frame of `width` values: the grid, else 1 x width."""
    if grid is None:
        return 1, width
    if grid[0] * grid[1] != width:
        raise ValueError("grid %dx%d holds %d values, but a frame has %d"
                         % (grid[0], grid[1], grid[0] * grid[1], width))
    return grid
