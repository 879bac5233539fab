"""ROS 2 messages of the skin's frames as CDR bytes, built from NumPy blocks.

A frame becomes a `tactile_msgs/msg/TactileState` (and, when asked, a
`sensor_msgs/msg/Image`) serialised as ROS 2 sends it: the 4-byte
encapsulation header of little-endian plain CDR (00 01 00 00), then the
fields in order, each aligned to its size counted from after that header.
Every field in front of the values has a fixed size for a given frame id,
skin names and width, so a block of frames is one uint8 array (frames x
message bytes) whose columns are filled at once: the fixed bytes, the
stamps, and the values as little-endian float32 (or uint16 for a mono16
image). A message is then one row's bytes.
"""

from __future__ import annotations

import re
import struct
from collections.abc import Sequence

import numpy as np

TACTILE_TYPE = "tactile_msgs/msg/TactileState"
IMAGE_TYPE = "sensor_msgs/msg/Image"
DEFAULT_TOPIC = "/tactile"
DEFAULT_FRAME_ID = "tactile_skin"
DEFAULT_NAME = "skin"

# The message definitions as ROS 2 ships them (comments left out).
TACTILE_MSG = "std_msgs/Header header\nsensor_msgs/ChannelFloat32[] sensors\n"
CHANNEL_MSG = "string name\nfloat32[] values\n"

ENCAPSULATION = b"\x00\x01\x00\x00"   # CDR, little-endian, no options
MONO16 = "mono16"
FLOAT32 = "32FC1"
_U32 = struct.Struct("<I")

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


def stamps(unix_times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(sec, nanosec) of Unix times in seconds: sec = floor(t), nanosec =
    round((t - sec) * 1e9), carried into sec at 1e9."""
    t = np.asarray(unix_times, dtype=np.float64)
    sec = np.floor(t)
    nsec = np.rint((t - sec) * 1e9).astype(np.int64)
    sec = sec.astype(np.int64)
    carry = nsec >= 1_000_000_000
    sec += carry
    nsec -= carry * 1_000_000_000
    return sec, nsec


def stamp_ns(sec: np.ndarray, nsec: np.ndarray) -> np.ndarray:
    """The stamps as integer nanoseconds since the Unix epoch (bag and MCAP times)."""
    return sec.astype(np.int64) * 1_000_000_000 + nsec


def _string(text: str, offset: int) -> bytes:
    """A CDR string at `offset` (counted after the encapsulation header), padded to 4."""
    data = text.encode("utf-8")
    if b"\x00" in data:
        raise ValueError("names and frame ids cannot hold NUL characters: %r" % text)
    out = bytes(_pad(offset)) + _U32.pack(len(data) + 1) + data + b"\x00"
    return out


def _pad(offset: int, align: int = 4) -> bytes:
    return b"\x00" * (-offset % align)


class _Layout:
    """A message of one size: fixed bytes, the stamp at offset 4 and value runs."""

    def __init__(self) -> None:
        self.fixed: list[tuple[int, bytes]] = []   # (offset, bytes), offsets in the payload
        self.runs: list[tuple[int, int]] = []      # (offset, count) of value runs
        self.size = len(ENCAPSULATION) + 8          # header and stamp
        self.fixed.append((0, ENCAPSULATION))

    def add(self, data: bytes) -> None:
        self.fixed.append((self.size, data))
        self.size += len(data)

    def body(self) -> int:
        return self.size - len(ENCAPSULATION)

    def block(self, sec: np.ndarray, nsec: np.ndarray, pad_to: int = 1) -> np.ndarray:
        n = len(sec)
        size = self.size + (-self.size % pad_to)
        out = np.zeros((n, size), dtype=np.uint8)
        for offset, data in self.fixed:
            out[:, offset:offset + len(data)] = np.frombuffer(data, dtype=np.uint8)
        if size != self.size:   # the encapsulation options count the padding bytes
            out[:, 3] = size - self.size
        out[:, 4:8].view("<i4")[:, 0] = sec
        out[:, 8:12].view("<u4")[:, 0] = nsec
        return out


def _header(layout: _Layout, frame_id: str) -> None:
    layout.add(_string(frame_id, layout.body()))


class TactileEncoder:
    """TactileState payloads: one ChannelFloat32 per skin (`names`), each with
    the skin's values of the frame as float32."""

    def __init__(self, frame_id: str, names: Sequence[str], widths: Sequence[int]) -> None:
        if len(names) != len(widths) or not names:
            raise ValueError("one width per skin name")
        self.widths = tuple(int(w) for w in widths)
        layout = _Layout()
        _header(layout, frame_id)
        layout.add(_pad(layout.body()) + _U32.pack(len(names)))
        for name, width in zip(names, self.widths):
            layout.add(_string(name, layout.body()))
            layout.add(_pad(layout.body()) + _U32.pack(width))
            layout.runs.append((layout.size, width))
            layout.size += 4 * width
        self.layout = layout

    def block(self, sec: np.ndarray, nsec: np.ndarray, values: Sequence[np.ndarray],
              pad_to: int = 1) -> np.ndarray:
        """Frames x payload bytes; `values` holds one (frames, width) array per skin."""
        out = self.layout.block(sec, nsec, pad_to)
        for (offset, width), part in zip(self.layout.runs, values):
            out[:, offset:offset + 4 * width].view("<f4")[:] = part
        return out


class ImageEncoder:
    """sensor_msgs/Image payloads: the frame's values as a rows x columns image,
    mono16 (the raw 16-bit words) or 32FC1 (float32)."""

    def __init__(self, frame_id: str, rows: int, columns: int, encoding: str) -> None:
        if encoding not in (MONO16, FLOAT32):
            raise ValueError("image encoding must be %s or %s" % (MONO16, FLOAT32))
        self.rows, self.columns, self.encoding = rows, columns, encoding
        self.dtype = np.dtype("<u2" if encoding == MONO16 else "<f4")
        step = columns * self.dtype.itemsize
        layout = _Layout()
        _header(layout, frame_id)
        layout.add(_pad(layout.body()) + struct.pack("<II", rows, columns))
        layout.add(_string(encoding, layout.body()))
        layout.add(b"\x00")   # is_bigendian
        layout.add(_pad(layout.body()) + struct.pack("<II", step, rows * step))
        layout.runs.append((layout.size, rows * columns))
        layout.size += rows * step
        self.layout = layout

    @property
    def width(self) -> int:
        return self.rows * self.columns

    def block(self, sec: np.ndarray, nsec: np.ndarray, values: np.ndarray,
              pad_to: int = 1) -> np.ndarray:
        out = self.layout.block(sec, nsec, pad_to)
        offset, count = self.layout.runs[0]
        out[:, offset:offset + count * self.dtype.itemsize].view(self.dtype)[:] = values
        return out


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
