"""Publishing frames over Lab Streaming Layer: one outlet per channel count,
chunked pushes, timestamps on LSL's clock."""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from . import layout
from ._extras import require
from .rate import RATE_SPAN, SteadyRate
from .recorder import _versions, describe_source, offset_from_monotonic

# liblsl reads its settings when it loads: ours keep its start-up notes off
# stderr, unless the user points LSLAPICFG at settings of their own.
os.environ.setdefault("LSLAPICFG", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                "lsl_api.cfg"))

STREAM_TYPE = "Tactile"


def clock_offset(pylsl: Any) -> float:
    """LSL's clock minus CLOCK_MONOTONIC, in seconds: 0.0 where LSL's clock is
    CLOCK_MONOTONIC (Linux), else the offset measured across the tightest of
    a few readings."""
    offset, width = offset_from_monotonic(pylsl.local_clock)
    return 0.0 if abs(offset) <= max(1e-4, 2 * width) else offset


class Publisher:
    """An LSL outlet of every frame pushed to it (`push(batch)`).

    Raw values of the binary protocols go out as cf_int32 (LSL has no unsigned
    16-bit format), raw values of the text protocols and calibrated values as
    cf_double64. Each frame's timestamp is its sample_time (the estimate of its
    arrival; mono_time for a batch without one) on LSL's clock. The
    nominal rate is `rate`, or else measured over the first second of frames
    (which are held back until then), over the steady stream only
    (`SteadyRate`: a backlog drained at the start does not count). A change
    of channel count closes the outlet and opens a new one of the same name;
    `on_change(text)` is told. `description` adds values to the stream's
    description (the sensors of one hand share a `recording_id` there, so
    that tools group them).
    """

    def __init__(self, source: Any, name: str = "sorvanta", *, raw: bool = False,
                 rate: float | None = None, unit: str | None = None,
                 on_change: Callable[[str], object] | None = None,
                 description: dict[str, str] | None = None) -> None:
        self._lsl = require("pylsl", "lsl", "publishing")
        meta = describe_source(source)
        if rate is not None and not rate > 0:
            raise ValueError("rate must be greater than 0")
        if not isinstance(name, str) or not name:
            raise ValueError("the stream needs a name")
        self.name = name
        self.protocol = meta["protocol"]
        self.calibrated = not raw and meta["parameter_file"] is not None
        self.unit = unit or ("calibrated" if self.calibrated else "raw counts")
        self.port = meta["port"]
        self.rate = rate
        self.on_change = on_change
        self.description = dict(description or {})
        integer = not self.calibrated and self.protocol not in layout.TEXT_PROTOCOLS
        self._format = self._lsl.cf_int32 if integer else self._lsl.cf_double64
        self._dtype = np.int32 if integer else np.float64
        self._offset = clock_offset(self._lsl)
        self._outlet = None
        self._width = None
        self._held: list[tuple[np.ndarray, np.ndarray]] = []  # held while the rate is measured
        self._meter = SteadyRate()
        self.frames = 0
        self.outlets = 0
        width = meta["outputs"] if self.calibrated else meta["channels"]
        if rate is not None and width > 0:
            self._open(width)  # inlets can connect before the first frame

    def push(self, batch: Any) -> None:
        """Sends the frames of `batch` (an empty batch is ignored)."""
        values = batch.calibrated if self.calibrated else batch.raw
        if values is None:
            raise ValueError("batch has no calibrated values: publish raw values (raw=True)")
        values = np.asarray(values)
        if not values.shape[0]:
            return
        width = values.shape[1]
        sample = getattr(batch, "sample_time", None)
        stamps = np.asarray(batch.mono_time if sample is None else sample, dtype=np.float64) + self._offset
        if width != self._width:
            self._end_outlet(width)
        chunk = np.ascontiguousarray(values, dtype=self._dtype)
        if self._outlet is None:
            self._held.append((chunk, stamps))
            self._meter.add(batch.mono_time, sample)
            if self._meter.span < RATE_SPAN:
                return
            self._open(width)
            held, self._held = self._held, []
            for chunk, stamps in held:
                self._send(chunk, stamps)
            return
        self._send(chunk, stamps)

    def close(self) -> None:
        """Sends held frames and closes the outlet."""
        self._end_outlet(None)

    def __enter__(self) -> Publisher:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- outlets ----------------------------------------------------------------
    def _send(self, chunk, stamps):
        self._outlet.push_chunk(chunk, stamps.tolist())
        self.frames += len(stamps)

    def _end_outlet(self, width):
        if self._held:
            held, self._held = self._held, []
            self._open(self._width)
            for chunk, stamps in held:
                self._send(chunk, stamps)
        if self._outlet is not None:
            self._outlet = None   # liblsl closes the outlet when it is dropped
            if width is not None and self.on_change:
                self.on_change("channel count changed from %d to %d: new LSL stream %r"
                               % (self._width, width, self.name))
        self._width = width
        if width is not None and self.rate is not None:
            self._open(width)

    def _measured_rate(self):
        rate, self._meter = self._meter.rate, SteadyRate()
        return rate or 0.0

    def _open(self, width):
        lsl = self._lsl
        rate = self.rate if self.rate is not None else self._measured_rate()
        info = lsl.StreamInfo(self.name, STREAM_TYPE, width, rate, self._format,
                              "sorvanta:%s:%s" % (self.port, self.name))
        desc = info.desc()
        prefix = "cal" if self.calibrated else "raw"
        channels = desc.append_child("channels")
        for label in layout.value_labels(prefix, width):
            channel = channels.append_child("channel")
            channel.append_child_value("label", label)
            channel.append_child_value("unit", self.unit)
            channel.append_child_value("type", STREAM_TYPE)
        desc.append_child_value("unit", self.unit)
        desc.append_child_value("protocol", str(self.protocol))
        desc.append_child_value("package_version", _versions()[0])
        desc.append_child_value("port", self.port)
        for key, value in self.description.items():
            desc.append_child_value(key, str(value))
        self._outlet = lsl.StreamOutlet(info, chunk_size=0, max_buffered=60)
        self._width = width
        self.outlets += 1


def publish(cap: Any, name: str = "sorvanta", *, reader: Any = None, raw: bool = False,
            rate: float | None = None, unit: str | None = None,
            stop: threading.Event | None = None,
            on_change: Callable[[str], object] | None = None, interval: float = 0.0,
            timeout: float = 0.1) -> int:
    """Publishes every frame of the capture `cap` as the LSL stream `name`, until
    the capture is closed or `stop` (a threading.Event) is set, from a reader
    of its own (or `reader`, one of `cap.reader()`). Returns the number of
    frames published. An unplug of the sensor is raised (RuntimeError) after
    every frame before it went out.

    Frames go out as the capture delivers them (every couple of milliseconds);
    with `interval` (seconds) at most that often, in larger chunks: less CPU,
    up to `interval` more latency."""
    stop = stop or threading.Event()
    own = reader is None
    reader = cap.reader() if own else reader
    try:
        with Publisher(cap, name, raw=raw, rate=rate, unit=unit, on_change=on_change) as outlet:
            while not stop.is_set():
                try:
                    batch = reader.read(timeout=timeout)
                except ValueError:   # the capture was closed
                    break
                pushed = time.monotonic()
                outlet.push(batch)
                if interval > 0 and len(batch):
                    stop.wait(max(0.0, interval - (time.monotonic() - pushed)))
            return outlet.frames
    finally:
        if own:
            reader.close()
