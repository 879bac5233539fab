"""Sample patterns of the simulated sensor: frame number -> raw values."""

import math

PATTERNS = ("counter", "ramp", "sine", "constant")


def pattern_values(name, frame, channels, level=1000):
    """Raw values (0..65535) of frame number `frame`.

    Every pattern but "constant" puts the frame number (mod 65536) into the
    first value, so a reader can count delivered frames and spot gaps.
    """
    if name == "constant":
        return [level] * channels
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
