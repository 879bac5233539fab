"""Frame encoders for the sensor's wire protocols, by protocol version."""

import math
import os
import re
import struct

from sorvanta_comm_capture import MAX_VALUES as MAX_BINARY_VALUES

# The AES-128 key the firmware enciphers version 2 with: the module's default
# build setting. A module built with another key (SORVANTA_COMM_AES_KEY) is
# matched by setting the same variable in the simulator's environment.
DEFAULT_AES_KEY_HEX = "2B7E151628AED2A6ABF7158809CF4F3C"


def encode_binary(values):
    """Version 1 (and 4): FF FF, little-endian u16 count, count little-endian u16 values."""
    values = [int(v) & 0xFFFF for v in values]
    return b"\xff\xff" + struct.pack("<H%dH" % len(values), len(values), *values)


def encode_text(values):
    """Version 0 (and 3): the values in decimal, separated by commas, ended by a line feed.

    Whole numbers are written as integers; any other double (a fraction, -0.0,
    an infinity, NaN) in the shortest form that reads back as the same double.
    """
    return (",".join(map(_decimal, values)) + "\n").encode("ascii")


def _decimal(value):
    if isinstance(value, int):
        return str(value)
    value = float(value)
    if value.is_integer() and abs(value) < 1e16 and (value or math.copysign(1.0, value) > 0):
        return str(int(value))
    return repr(value)


def aes_key():
    """The key for version 2 frames: SORVANTA_COMM_AES_KEY if set, else the default.

    Raises ValueError for a variable that is not 32 hexadecimal digits, as the
    module's build setting of the same name refuses them.
    """
    text = os.environ.get("SORVANTA_COMM_AES_KEY") or DEFAULT_AES_KEY_HEX
    if not re.fullmatch(r"[0-9A-Fa-f]{32}", text):
        raise ValueError("SORVANTA_COMM_AES_KEY must be 32 hexadecimal digits (the 16 key "
                         "bytes, first byte first), not %r" % text)
    return bytes.fromhex(text)


def ciphertext_length(count):
    """Ciphertext bytes after a count of `count`: 16 * (count // 16 + 1)."""
    return 16 * (count // 16 + 1)


_encryptors = {}


def _encryptor(key):
    # ECB carries nothing from block to block, so one encryptor serves every frame.
    if key not in _encryptors:
        try:
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        except ImportError:
            raise RuntimeError("version 2 frames need the Python package 'cryptography' (the [sim] "
                               "extra)") from None
        _encryptors[key] = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return _encryptors[key]


def encode_encrypted(values, key=None):
    """Version 2: FF FF, count, then the values (u16 little-endian) enciphered
    with AES-128 ECB, 16 * (count // 16 + 1) bytes.

    The firmware's ciphertext length holds all values only for counts up to 8
    and for 16; for other counts the values past it are not sent.
    """
    values = [int(v) & 0xFFFF for v in values]
    length = ciphertext_length(len(values))
    plain = struct.pack("<%dH" % len(values), *values)[:length].ljust(length, b"\0")
    return (b"\xff\xff" + struct.pack("<H", len(values)) +
            _encryptor(key or aes_key()).update(plain))


_ENCODERS = {0: encode_text, 1: encode_binary, 2: encode_encrypted, 3: encode_text,
             4: encode_binary}


def encode_frame(version, values):
    """The bytes of one sample frame of `values` (integers 0..65535) in `version`."""
    try:
        encoder = _ENCODERS[version]
    except KeyError:
        raise ValueError("no frame encoder for protocol version %d" % version) from None
    return encoder(values)


def supported_versions():
    return sorted(_ENCODERS)
