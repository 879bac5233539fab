"""The recording file: names, types and attributes, in one place.

A recording is one HDF5 file (plus follow-on files after a change of channel
count). A sensor's frames are chunked datasets that grow along their first
axis, one row per frame:

    raw          (n, channels)  uint16 (binary protocols 1, 2, 4) or float64 (text protocols 0, 3)
    host_time    (n,)           float64, Unix seconds at decoding
    mono_time    (n,)           float64, CLOCK_MONOTONIC seconds at decoding
    sample_time  (n,)           float64, CLOCK_MONOTONIC seconds: the best estimate of when
                                the frame reached the host (older files: read mono_time)
    seq          (n,)           uint64, the frame's number since the capture started
    calibrated   (n, outputs)   float64; only when calibrated values are recorded
    stats        (4,)           int64: frames, dropped, malformed, empty (updated at every flush)

Version 1 (one sensor) holds them in the root group, with the sensor's
attributes (protocol, channels, outputs, parameter_file, port, identity; name
when it was given one). Version 2 (several sensors) holds one group
/sensors/NAME per sensor with those datasets and attributes, and the root's
attributes list the sensors in order (`sensors`). Both have a root `events`
dataset growing like the frames: (mono_time, unix_time float64, text UTF-8).
"""

import os
import re

from sorvanta_comm_capture import PROTOCOLS, TEXT_PROTOCOLS

FORMAT = "sorvanta-recording"
FORMAT_VERSION = 2          # the highest version this package reads
SINGLE_VERSION = 1          # one sensor
SEVERAL_VERSION = 2         # several sensors
SENSORS_GROUP = "sensors"
EVENTS = "events"
SENSOR_NAME = re.compile(r"[A-Za-z0-9_-]+")
DEFAULT_SENSOR_NAME = "skin"  # a version-1 recording's sensor without a `name` attribute

STATS = ("frames", "dropped", "malformed", "empty")


def events_dtype():
    """Rows of the events dataset."""
    import h5py
    import numpy as np

    return np.dtype([("mono_time", np.float64), ("unix_time", np.float64),
                     ("text", h5py.string_dtype("utf-8"))])


def raw_dtype(protocol):
    """Raw values: the wire's unsigned 16-bit words, or the text protocols' doubles."""
    import numpy as np

    return np.dtype(np.float64 if protocol in TEXT_PROTOCOLS else np.uint16)


def segment_path(path, segment):
    """The file of segment `segment` (1 is `path` itself): run.h5, run-2.h5, run-3.h5, ..."""
    path = os.fspath(path)
    if segment == 1:
        return path
    stem, ext = os.path.splitext(path)
    return "%s-%d%s" % (stem, segment, ext)


def chunk_rows(row_bytes, target=256 * 1024):
    """Rows per chunk: about `target` bytes, at least 64 rows, at most 16384."""
    return int(min(16384, max(64, target // max(1, row_bytes))))


def value_labels(prefix, count):
    """Column names of the values, as `sorvanta stream --csv` writes them."""
    return ["%s%d" % (prefix, i) for i in range(count)]


def format_value(value):
    """A value as CSV text: the shortest that reads back as the same double
    ("1000", not "1000.0")."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text

