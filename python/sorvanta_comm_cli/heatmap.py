"""Drawing channel values as a heat map of terminal cells."""

import collections
import math

# xterm 256-colour indices from cold to hot: blue, cyan, green, yellow, red.
RAMP = (17, 18, 19, 20, 21, 27, 33, 39, 45, 51, 50, 49, 48, 47, 46,
        82, 118, 154, 190, 226, 220, 214, 208, 202, 196)
SHADES = " .:~=o*#%@"  # no sign characters: a shade stands right before a value
RESET = "\x1b[0m"


def compact(value, width):
    """`value` in at most `width` characters, as precise as fits."""
    if math.isnan(value):
        return "nan"[:width]
    for precision in range(width, 0, -1):
        text = "%.*g" % (precision, value)
        if len(text) <= width:
            return text
    return "#" * width


def level(value, low, high):
    """Position of `value` between `low` and `high`, clamped to 0..1."""
    if math.isnan(value):
        return 0.0
    if high <= low:
        return 0.5
    return min(1.0, max(0.0, (value - low) / (high - low)))


class Scale:
    """The value range the colours span: fixed, or that of the samples of the
    last `window` seconds, so that one spike does not wash out the map for good."""

    def __init__(self, low=None, high=None, window=10.0):
        self.fixed_low, self.fixed_high = low, high
        self.window = window
        self.recent = collections.deque()  # (time, lowest, highest) per sample

    def update(self, values, now):
        finite = [v for v in values if not math.isnan(v) and not math.isinf(v)]
        if finite:
            self.recent.append((now, min(finite), max(finite)))
        while self.recent and now - self.recent[0][0] > self.window:
            self.recent.popleft()

    @property
    def bounds(self):
        seen_low = min((r[1] for r in self.recent), default=0.0)
        seen_high = max((r[2] for r in self.recent), default=0.0)
        low = self.fixed_low if self.fixed_low is not None else seen_low
        high = self.fixed_high if self.fixed_high is not None else seen_high
        return low, high


def cell(value, low, high, width, color):
    position = level(value, low, high)
    if not color:
        # The shade takes the cell's first column, the value the rest.
        shade = SHADES[min(len(SHADES) - 1, int(position * len(SHADES)))]
        return shade + compact(value, width - 2).rjust(width - 2) + " "
    text = compact(value, width - 1).rjust(width - 1) + " "
    index = min(len(RAMP) - 1, int(position * len(RAMP)))
    foreground = 16 if 9 <= index <= 21 else 231  # dark text on the bright middle
    return "\x1b[48;5;%dm\x1b[38;5;%dm%s%s" % (RAMP[index], foreground, text, RESET)


def grid_lines(values, columns, low, high, color=True, width=7):
    """The map: `columns` cells per row, each row labelled with its first channel."""
    columns = max(1, columns)
    label = len(str(max(0, len(values) - 1)))
    lines = []
    for start in range(0, len(values), columns):
        row = values[start:start + columns]
        lines.append("%*d | %s" % (label, start,
                                   "".join(cell(v, low, high, width, color) for v in row)))
    return lines


def legend(low, high, color=True):
    if color:
        bar = "".join("\x1b[48;5;%dm \x1b[0m" % c for c in RAMP)
    else:
        bar = SHADES
    return "%s %s %s" % (compact(low, 9), bar, compact(high, 9))


def default_columns(count, terminal_columns, width=7):
    fit = max(1, (terminal_columns - 8) // width)
    return max(1, min(fit, int(math.ceil(math.sqrt(count))) if count else 1))
