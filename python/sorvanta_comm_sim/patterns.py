"""Sample patterns of the simulated sensor: frame number -> raw values."""

import math

PATTERNS = ("counter", "ramp", "sine", "constant", "touch")

TOUCH_PRESS_FRAMES = 240   # one press and release
TOUCH_PATH_FRAMES = 1300   # one round of the path the fingertip follows


def pattern_values(name, frame, channels, level=1000):
    """Raw values (0..65535) of frame number `frame`.

    "counter", "ramp" and "sine" put the frame number (mod 65536) into the
    first value, so a reader can count delivered frames and spot gaps.
    "constant" sends `level` everywhere; "touch" looks like a fingertip:
    the channels, taken as a square grid row by row, rest at `level` while
    a pressure blob (up to 4 x `level` above it) presses, slides over the grid
    and lifts again, every value (the first too) a taxel like the others.
    """
    if name == "constant":
        return [level] * channels
    if name == "touch":
        return touch_values(frame, channels, level)
    if name == "ramp":
        rest = [(level + 10 * c + frame) & 0xFFFF for c in range(1, channels)]
    elif name == "sine":
        rest = [
            int(level + level * 0.5 * math.sin(frame / 20.0 + c)) & 0xFFFF
            for c in range(1, channels)
        ]
    elif name == "counter":
        rest = [(level + c) & 0xFFFF for c in range(1, channels)]
    else:
        raise ValueError("unknown pattern %r (choose from %s)" % (name, ", ".join(PATTERNS)))
    return ([frame & 0xFFFF] + rest)[:channels]


def touch_values(frame, channels, level):
    columns = max(1, math.ceil(math.sqrt(channels)))
    rows = max(1, math.ceil(channels / columns))
    # The fingertip follows a slow closed curve over the grid ...
    turn = 2 * math.pi * frame / TOUCH_PATH_FRAMES
    cx = (columns - 1) * (0.5 + 0.4 * math.sin(turn))
    cy = (rows - 1) * (0.5 + 0.4 * math.sin(2 * turn + 0.7))
    # ... pressing down and lifting off (a rest with no contact between presses).
    phase = (frame % TOUCH_PRESS_FRAMES) / TOUCH_PRESS_FRAMES
    press = math.sin(math.pi * phase / 0.8) ** 2 if phase < 0.8 else 0.0
    peak = 4.0 * level * press
    spread = 2.0 * max(0.8, min(columns, rows) / 5.0) ** 2
    values = []
    for c in range(channels):
        d2 = (c % columns - cx) ** 2 + (c // columns - cy) ** 2
        values.append(min(0xFFFF, int(level + peak * math.exp(-d2 / spread))))
    return values
