"""Frame encoders for the sensor's wire protocols, by protocol version."""

import struct

MAX_BINARY_VALUES = 1023


def encode_binary(values):
    """Version 1: FF FF, little-endian u16 count, count little-endian u16 values."""
    values = [int(v) & 0xFFFF for v in values]
    return b"\xff\xff" + struct.pack("<H%dH" % len(values), len(values), *values)


_ENCODERS = {1: encode_binary}


def encode_frame(version, values):
    """The bytes of one sample frame of `values` (integers 0..65535) in `version`."""
    try:
        encoder = _ENCODERS[version]
    except KeyError:
        raise ValueError("no frame encoder for protocol version %d" % version) from None
    return encoder(values)


def supported_versions():
    return sorted(_ENCODERS)
