"""Progress bar for flashing: pages done of total, rate and time left.

The flash tool reports (done, total) in flash pages, first while writing and
then again from 0 while verifying; a report lower than the one before starts
the next phase.
"""

import sys
import time

PHASES = ("writing", "verifying")


def format_duration(seconds):
    seconds = int(round(max(0.0, seconds)))
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return "%d:%02d:%02d" % (hours, minutes, seconds) if hours else "%d:%02d" % (minutes, seconds)


def render(phase, done, total, rate, elapsed, width=30):
    fraction = 1.0 if total <= 0 else min(1.0, done / total)
    filled = int(round(fraction * width))
    bar = "#" * filled + "-" * (width - filled)
    rate_text = "%6.1f pages/s" % rate if rate is not None else "    -- pages/s"
    if total > 0 and done >= total:
        tail = "done in %s" % format_duration(elapsed)
    elif rate:
        tail = "%s left" % format_duration((total - done) / rate)
    else:
        tail = "-:-- left"
    digits = len(str(total))
    return "%-9s [%s] %*d/%d pages  %s  %s" % (phase, bar, digits, done, total, rate_text, tail)


class FlashProgress:
    """A progress callable for FlashTool: redraws one line on a terminal, and
    prints a line per tenth of the way when the output is a file or pipe."""

    def __init__(self, stream=None, clock=time.monotonic, phases=PHASES):
        self.stream = stream if stream is not None else sys.stderr
        self.phases = tuple(phases)
        self.clock = clock
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.phase = -1
        self.last_done = None
        self.total = 0
        self.phase_start = None
        self.phase_start_done = 0
        self.printed_step = None
        self.open_line = False

    def __call__(self, done, total):
        now = self.clock()
        done, total = int(done), int(total)
        if self.last_done is None or done < self.last_done:
            self._end_line()
            self.phase += 1
            self.phase_start = now
            self.phase_start_done = done
            self.printed_step = None
        self.last_done = done
        self.total = total
        elapsed = now - self.phase_start
        rate = (done - self.phase_start_done) / elapsed if elapsed > 0 else None
        name = (self.phases[self.phase] if self.phase < len(self.phases)
                else "pass %d" % (self.phase + 1))
        line = render(name, done, total, rate, elapsed)
        finished = total <= 0 or done >= total
        if self.tty:
            self.stream.write("\r" + line + "\x1b[K")
            self.open_line = True
            if finished:
                self._end_line()
        else:
            step = 10 if finished else (done * 10 // total)
            if step != self.printed_step:
                self.printed_step = step
                self.stream.write(line + "\n")
        self.stream.flush()

    def _end_line(self):
        if self.open_line:
            self.stream.write("\n")
            self.stream.flush()
            self.open_line = False

    def finish(self):
        """Ends an unfinished line, e.g. when flashing failed half way."""
        self._end_line()
