"""Lossless capture of a Sorvanta sensor skin: every frame, numbered and time
stamped, as NumPy batches, read without holding the interpreter lock.

    import sorvanta_comm_capture as capture

    with capture.Capture("/dev/ttyACM0", "skin_params.msgpack") as cap:
        for batch in cap:
            print(batch.seq[-1], batch.raw.shape, cap.stats["dropped"])
"""

from sorvanta_comm_capture._capture import Batch, Capture, Reader, wait
# The wire protocols' facts, as the library states them.
from sorvanta_comm_capture._capture import (
    BAUDRATE, DEFAULT_PROTOCOL, MAX_VALUES, PART_DEADLINE_MS, PROTOCOLS, REGISTER_PROTOCOLS,
    TEXT_PROTOCOLS, ZERO_FIRST_WAIT_MS, ZERO_NEXT_WAIT_MS, ZERO_SAMPLES)

__all__ = ["Batch", "Capture", "Reader", "wait", "BAUDRATE", "DEFAULT_PROTOCOL", "MAX_VALUES",
           "PART_DEADLINE_MS", "PROTOCOLS", "REGISTER_PROTOCOLS", "TEXT_PROTOCOLS",
           "ZERO_FIRST_WAIT_MS", "ZERO_NEXT_WAIT_MS", "ZERO_SAMPLES"]
