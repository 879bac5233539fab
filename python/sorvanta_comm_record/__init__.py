"""Keeping and sharing what a capture reads: recordings in HDF5 files (`Recorder`,
`open_recording`), their export to CSV or NumPy files, their replay as a
simulated sensor, and publishing over Lab Streaming Layer (`publish`).

Recording needs the `[record]` extra (h5py), publishing the `[lsl]` extra (pylsl).
ROS 2 topics, rosbag2 bags and MCAP files are in `sorvanta_comm_record.ros` (the `[ros]` extra).
"""

from ._extras import MissingExtra
from .export import export_csv, export_npz
from .recorder import Recorder, RecordingError
from .recording import Recording, Segment, open_recording

__all__ = ["MissingExtra", "export_csv", "export_npz", "Recorder", "Recording", "RecordingError", "Segment",
           "open_recording"]
