"""Lossless capture of a Sorvanta sensor skin: every frame, numbered and time
stamped, as NumPy batches, read without holding the interpreter lock.

    import sorvanta_comm_capture as capture

    with capture.Capture("/dev/ttyACM0", "skin_params.msgpack") as cap:
        for batch in cap:
            print(batch.seq[-1], batch.raw.shape, cap.stats["dropped"])
"""

import collections.abc
import os
import typing

import numpy

class Batch:
    """Frames of one width from a capture, as NumPy arrays."""

    @property
    def raw(self) -> numpy.ndarray:
        """raw values (frames, channels): uint16, or float64 for the text protocols"""

    @property
    def calibrated(self) -> numpy.ndarray | None:
        """calibrated values (frames, outputs) as float64, or None without a parameter file"""

    @property
    def host_time(self) -> numpy.ndarray:
        """Unix time of decoding, seconds (float64)"""

    @property
    def mono_time(self) -> numpy.ndarray:
        """CLOCK_MONOTONIC time of decoding, seconds (float64)"""

    @property
    def sample_time(self) -> numpy.ndarray:
        """CLOCK_MONOTONIC time at which each frame arrived, estimated from the steady rate of the reads, seconds (float64)"""

    @property
    def seq(self) -> numpy.ndarray:
        """frame numbers since the capture started (uint64)"""

    def __len__(self) -> int:
        """The number of frames."""

    def __repr__(self) -> str:
        """Shows the batch's size."""

class Capture:
    """Every frame of a sensor, time stamped, in a bounded ring."""

    def __init__(self, port: str | os.PathLike[str] | typing.SupportsIndex, params: str | os.PathLike[str] | typing.SupportsIndex = '', *, capacity: typing.SupportsIndex = 10000, latency: typing.SupportsFloat = 0.002, clock_offset: typing.SupportsFloat | None = None, reconnect: bool = False, reconnect_timeout: typing.SupportsFloat | None = None) -> None:
        """Opens the port and starts capturing. params: a parameter file, a protocol number 0-4 (also as text), or "" for protocol 1. capacity counts frames; latency is in seconds. clock_offset: Unix time minus CLOCK_MONOTONIC for host_time (None: measured now), so that captures can share one. reconnect: after an unplug, wait for the device to come back (the same USB serial number on any path, else the same path) and go on, up to reconnect_timeout seconds (None: until closed); see events."""

    def read(self, timeout: typing.SupportsFloat | None = 0.5, max_frames: typing.SupportsIndex | None = None) -> Batch:
        """Every frame waiting since the previous read (at most max_frames, all of one width); waits up to timeout seconds (None: no limit) for the first when none is waiting."""

    def __iter__(self) -> Capture:
        """Iterates over non-empty batches until closed."""

    def __next__(self) -> Batch:
        """The next non-empty batch; ends when closed."""

    @property
    def stats(self) -> dict[str, int]:
        """frames, dropped, malformed, empty and bytes so far"""

    def fileno(self) -> int:
        """A descriptor that polls readable while frames are waiting (or the capture has ended)."""

    @property
    def closed(self) -> bool:
        """True once closed (or ended by a port failure that was reported)"""

    def __enter__(self) -> Capture:
        """Returns self."""

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        """Closes."""

    def close(self) -> None:
        """Stops capturing and releases the port; every reader ends."""

    def reader(self) -> Reader:
        """Another reader of the same frames; it starts where this capture's own reader stands."""

    @property
    def port(self) -> str | int:
        """the device path, or the USB file descriptor"""

    @property
    def events(self) -> list[dict[str, typing.Any]]:
        """what happened to the device so far, in order: dicts of event ("unplugged" or "reconnected"), text (a line for a person), reason (of an unplug: the port's error), port, host_time, mono_time and seq (the next frame's number); a read returns at once when one is new"""

    @property
    def protocol(self) -> int:
        """the wire protocol version, 0-4"""

    @property
    def channels(self) -> int:
        """raw values in the latest frame (0 before the first)"""

    @property
    def outputs(self) -> int:
        """calibrated values per frame (0 without a parameter file)"""

    @property
    def clock_offset(self) -> float:
        """Unix time minus CLOCK_MONOTONIC, seconds: host_time = mono_time + clock_offset"""

    @property
    def parameter_file(self) -> bytes | None:
        """the parameter file's bytes, or None"""

    def read_register(self, address: typing.SupportsIndex, id: typing.SupportsIndex, timeout: typing.SupportsFloat = 0.5) -> bytes:
        """Reads register data (protocols 3 and 4); timeout in seconds."""

    def write_register(self, address: typing.SupportsIndex, id: typing.SupportsIndex, data: bytes, timeout: typing.SupportsFloat = 0.5) -> None:
        """Writes register data (protocols 3 and 4); timeout in seconds."""

    def zero(self, taxel_ids: collections.abc.Iterable[typing.SupportsIndex] = ()) -> None:
        """Tares from the mean of the next 20 captured frames (every sensor, or those sending to taxel_ids)."""

class Reader:
    """Another reader of a capture's frames, with its own position and drop count."""

    def read(self, timeout: typing.SupportsFloat | None = 0.5, max_frames: typing.SupportsIndex | None = None) -> Batch:
        """Every frame waiting since the previous read (at most max_frames, all of one width); waits up to timeout seconds (None: no limit) for the first when none is waiting."""

    def __iter__(self) -> Reader:
        """Iterates over non-empty batches until closed."""

    def __next__(self) -> Batch:
        """The next non-empty batch; ends when closed."""

    @property
    def stats(self) -> dict[str, int]:
        """frames, dropped, malformed, empty and bytes so far"""

    def fileno(self) -> int:
        """A descriptor that polls readable while frames are waiting (or the capture has ended)."""

    @property
    def closed(self) -> bool:
        """True once closed (or ended by a port failure that was reported)"""

    def __enter__(self) -> Reader:
        """Returns self."""

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        """Closes."""

    def close(self) -> None:
        """Stops this reader; the capture goes on."""

def wait(captures: collections.abc.Iterable[Capture | Reader], timeout: typing.SupportsFloat | None = None) -> list[Capture | Reader]:
    """Waits up to timeout seconds (None: no limit) until some of the captures and readers have frames waiting; returns those."""
