"""The frame rate of a stream, measured so that a backlog does not fool it."""

from __future__ import annotations

from typing import Any

import numpy as np

# Frames that arrive in the first SETTLE seconds may be a backlog (what a
# sensor or the port held before the reading began, drained in one go at
# the start); they are not measured.
SETTLE = 0.25


class SteadyRate:
    """Frames per second of the frames given to `add`.

    Where the batches carry `sample_time` (the sensor's sample times) the rate
    is the frames over the span of their sample times. Otherwise it is
    measured from the arrival times (`mono_time`) of the steady stream: the
    frames that arrived more than SETTLE seconds after the first one, counted
    from the arrival just before them, so a burst of old frames at the start
    raises neither the count nor shortens the span. `rate` is None until
    there is a span to measure; `span` is how many seconds it covers.
    """

    def __init__(self, settle: float = SETTLE) -> None:
        self.settle = settle
        self._first: float | None = None    # arrival of the first frame
        self._start: float | None = None    # the arrival the steady count starts after
        self._last: float | None = None
        self._count = 0                     # frames that arrived after _start
        self._sampled: list[float] = []     # first and last sample time
        self._sampled_count = 0
        self.frames = 0

    def add(self, mono_time: Any, sample_time: Any = None) -> None:
        """Takes the arrival times of some frames (a batch's `mono_time`) and,
        where there are any, their sample times."""
        stamps = np.asarray(mono_time, dtype=np.float64)
        if not len(stamps):
            return
        self.frames += len(stamps)
        sampled = sample_time
        if sampled is not None and len(sampled) == len(stamps):
            sampled = np.asarray(sampled, dtype=np.float64)
            finite = sampled[np.isfinite(sampled)]
            if len(finite):
                if not self._sampled:
                    self._sampled = [float(finite[0]), float(finite[-1])]
                self._sampled[1] = float(finite[-1])
                self._sampled_count += len(finite)
        if self._first is None:
            self._first = float(stamps[0])
        if self._start is None:
            later = stamps > self._first + self.settle
            if not later.any():
                self._last = float(stamps[-1])
                return
            index = int(np.argmax(later))
            # The steady count starts after the arrival before the first late one.
            self._start = float(stamps[index - 1]) if index else self._last
            if self._start is None:
                self._start = self._first
            stamps = stamps[index:]
        self._count += int(np.count_nonzero(stamps > self._start))
        self._last = float(stamps[-1])

    @property
    def span(self) -> float:
        if self._sampled_count > 1:
            return self._sampled[1] - self._sampled[0]
        if self._start is None or self._last is None:
            return 0.0
        return self._last - self._start

    @property
    def rate(self) -> float | None:
        if self._sampled_count > 1 and self._sampled[1] > self._sampled[0]:
            return (self._sampled_count - 1) / (self._sampled[1] - self._sampled[0])
        span = self.span
        if self._count and span > 0:
            return self._count / span
        return None
