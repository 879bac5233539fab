"""Keeping and sharing what a capture reads: recordings in HDF5 files (`Recorder`,
`open_recording`), their export to CSV or NumPy files, their replay as a
simulated sensor, and publishing over Lab Streaming Layer (`publish`).

Recording needs the `[record]` extra (h5py), publishing the `[lsl]` extra (pylsl).
ROS 2 topics, rosbag2 bags and MCAP files are in `sorvanta_comm_record.ros` (the `[ros]` extra).
"""

import importlib

# Each name of the package and the module that defines it. They are imported
# when first used, so that a program reaching for one light module (the
# layout's names, say) does not load NumPy and the rest.
_NAMES = {"MissingExtra": "_extras", "export_csv": "export", "export_npz": "export",
          "Recorder": "recorder", "RecordingError": "recorder", "Recording": "recording",
          "Segment": "recording", "open_recording": "recording"}

__all__ = list(_NAMES)


def __getattr__(name):
    if name in _NAMES:
        value = getattr(importlib.import_module("." + _NAMES[name], __name__), name)
    elif not name.startswith("__"):
        try:
            value = importlib.import_module("." + name, __name__)
        except ModuleNotFoundError as error:
            if error.name != "%s.%s" % (__name__, name):
                raise
            raise AttributeError("module %r has no attribute %r" % (__name__, name)) from None
    else:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_NAMES))
