"""The frame rate of a stream, measured so that a backlog does not fool it."""

from __future__ import annotations

from typing import Any

import numpy as np

# Frames that arrive in the first SETTLE seconds may be a backlog (what a
# sensor or the port held before the reading began, drained in one go at
# the start); they are not measured.
SETTLE = 0.25
RATE_SPAN = 0.75    # seconds of the steady stream measured for a rate when none is given


class SteadyRate:
    """Frames per second of the frames given to `add`, over the steady stream.

    The steady stream is the frames that arrived (`mono_time`) more than
    SETTLE seconds after the first one, counted from the arrival just before
    them, so a burst of old frames at the start neither raises the count nor
    shortens the span. Where the frames carry sample times (`sample_time`),
    the rate is those frames over the span of their sample times; else over
    the span of their arrivals. `rate` is None until there is a span to
    measure; `span` is how many seconds it covers.
    """

    def __init__(self, settle: float = SETTLE) -> None:
        self.settle = settle
        self._first: float | None = None    # arrival of the first frame
        self._start: float | None = None    # the arrival the steady count starts after
        self._last: float | None = None     # the latest arrival
        self._count = 0                     # frames that arrived after _start
        self._sampled: list[float] = []     # first and last sample time of those
        self._sampled_count = 0
        self.frames = 0

    def add(self, mono_time: Any, sample_time: Any = None) -> None:
        """Takes the arrival times of some frames (a batch's `mono_time`) and,
        where there are any, their sample times."""
        stamps = np.asarray(mono_time, dtype=np.float64)
        if not len(stamps):
            return
        self.frames += len(stamps)
        if self._first is None:
            self._first = float(stamps[0])
        if self._start is None:
            late = stamps > self._first + self.settle
            if not late.any():
                self._last = float(stamps[-1])
                return
            index = int(np.argmax(late))
            # The steady count starts after the arrival before the first late one.
            before = stamps[index - 1] if index else self._last
            self._start = float(before if before is not None else self._first)
        steady = stamps > self._start
        self._count += int(np.count_nonzero(steady))
        self._last = float(stamps[-1])
        if sample_time is not None and len(sample_time) == len(stamps):
            sampled = np.asarray(sample_time, dtype=np.float64)[steady]
            sampled = sampled[np.isfinite(sampled)]
            if len(sampled):
                if not self._sampled:
                    self._sampled = [float(sampled[0]), float(sampled[0])]
                self._sampled[1] = float(sampled[-1])
                self._sampled_count += len(sampled)

    @property
    def span(self) -> float:
        if self._sampled_count > 1:
            return self._sampled[1] - self._sampled[0]
        if self._start is None or self._last is None:
            return 0.0
        return self._last - self._start

    @property
    def rate(self) -> float | None:
        if self._sampled_count > 1:
            span = self._sampled[1] - self._sampled[0]
            return (self._sampled_count - 1) / span if span > 0 else None
        span = self.span
        if self._count and span > 0:
            return self._count / span
        return None
