"""Firmware images: raw binary, Intel HEX and ELF, recognised by content.

A raw image is placed at the start of the usable flash (`app_start`). A HEX
or ELF image carries its own addresses: it must lie inside the usable flash,
and the gaps between its parts are filled with 0xFF (erased flash).
"""

from __future__ import annotations

import io
import os
import re
from typing import List, Tuple, Union

ImageSource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"]

EXTRA = "pip install 'sorvanta_comm_py[board]'"
_HEX_RECORD = re.compile(rb"^:[0-9A-Fa-f]{10,}$")


class ImageError(ValueError):
    """An image that cannot be placed into the board's usable flash."""


def read_source(source: ImageSource) -> bytes:
    """The bytes of an image given as bytes or as a path."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return f.read()
    raise TypeError("an image is bytes or a path, not %s" % type(source).__name__)


def kind_of(data: bytes) -> str:
    """"elf", "hex" or "raw", by content."""
    if data[:4] == b"\x7fELF":
        return "elf"
    lines = [line.strip() for line in data.splitlines() if line.strip()]
    if lines and all(_HEX_RECORD.match(line) for line in lines):
        return "hex"
    return "raw"


def require_reader(data: bytes) -> None:
    """Raises ImageError naming the extra when the package that reads this
    kind of image is missing (nothing is needed for a raw image)."""
    kind = kind_of(data)
    try:
        if kind == "hex":
            import intelhex  # noqa: F401
        elif kind == "elf":
            import elftools.elf.elffile  # noqa: F401
    except ImportError:
        raise ImageError("reading %s images needs the Python package %s: %s" % (
            "Intel HEX" if kind == "hex" else "ELF",
            "intelhex" if kind == "hex" else "pyelftools", EXTRA)) from None


def _parts_of_hex(data: bytes) -> List[Tuple[int, bytes]]:
    try:
        from intelhex import IntelHex, IntelHexError
    except ImportError:
        raise ImageError("reading Intel HEX images needs the Python package intelhex: %s"
                         % EXTRA) from None
    hex_file = IntelHex()
    try:
        hex_file.loadhex(io.StringIO(data.decode("ascii")))
    except (IntelHexError, UnicodeDecodeError, ValueError) as error:
        raise ImageError("not a valid Intel HEX image: %s" % error) from None
    return [(start, hex_file.tobinstr(start=start, end=end - 1))
            for start, end in hex_file.segments()]


def _parts_of_elf(data: bytes) -> List[Tuple[int, bytes]]:
    try:
        from elftools.common.exceptions import ELFError
        from elftools.elf.elffile import ELFFile
    except ImportError:
        raise ImageError("reading ELF images needs the Python package pyelftools: %s"
                         % EXTRA) from None
    try:
        elf = ELFFile(io.BytesIO(data))
        parts = []
        for segment in elf.iter_segments():
            # What the loader puts into memory from the file, at its physical
            # (load) address; the zero-filled rest of a segment is RAM.
            if segment["p_type"] == "PT_LOAD" and segment["p_filesz"] > 0:
                parts.append((segment["p_paddr"], segment.data()[:segment["p_filesz"]]))
    except (ELFError, ValueError, KeyError) as error:
        raise ImageError("not a valid ELF image: %s" % error) from None
    if not parts:
        raise ImageError("the ELF image has no loadable segment with contents")
    return parts


def place(data: bytes, app_start: int, usable: int) -> bytes:
    """The raw image for `app_start` of an image of any kind; a HEX or ELF
    image with data outside the usable flash is refused with its addresses."""
    kind = kind_of(data)
    if kind == "raw":
        return data
    parts = _parts_of_hex(data) if kind == "hex" else _parts_of_elf(data)
    parts = [(address, chunk) for address, chunk in parts if chunk]
    if not parts:
        raise ImageError("the %s image holds no data" % ("HEX" if kind == "hex" else "ELF"))
    end_of_flash = app_start + usable
    for address, chunk in sorted(parts):
        last = address + len(chunk) - 1
        if address < app_start or last >= end_of_flash:
            raise ImageError("image data at 0x%08X-0x%08X lies outside the usable flash "
                             "0x%08X-0x%08X" % (address, last, app_start, end_of_flash - 1))
    end = max(address + len(chunk) for address, chunk in parts)
    image = bytearray(b"\xff") * (end - app_start)
    for address, chunk in parts:
        image[address - app_start:address - app_start + len(chunk)] = chunk
    return bytes(image)
