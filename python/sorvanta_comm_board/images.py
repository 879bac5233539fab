"""Firmware images: raw binary, Intel HEX, ELF and UF2, recognised by content.

A raw image is placed at the start of the usable flash (`app_start`). A HEX,
ELF or UF2 image carries its own addresses: it must lie inside the usable
flash, and the gaps between its parts are filled with 0xFF (erased flash).
A raw image written by the board tool must also look like firmware for the
chip (`check_firmware`): a vector table the chip's core can start.
"""

from __future__ import annotations

import io
import os
import stat
import struct
from typing import Any, Dict, List, Optional, Tuple, Union

from ._board import chips, image_format

ImageSource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"]
Chip = Dict[str, Any]

EXTRA = "pip install 'sorvanta_comm_py[board]'"

# "Intel HEX", ... as the native side names them, to the short names of kind_of.
_KINDS = {"raw": "raw", "Intel HEX": "hex", "ELF": "elf", "UF2": "uf2"}
_NAMES = {kind: name for name, kind in _KINDS.items()}


class ImageError(ValueError):
    """An image that cannot be placed into the board's usable flash."""


class NotFirmwareError(ImageError):
    """A raw image that does not look like firmware for the chip: `check`
    says which test failed."""

    def __init__(self, chip: str, check: str, waits_in_monitor: bool = False,
                 force: str = "force=True") -> None:
        self.chip, self.check, self.waits_in_monitor = chip, check, waits_in_monitor
        super().__init__(self.describe(force))

    def describe(self, force: str) -> str:
        """The message, naming `force` as the way to write it anyway."""
        monitor = ("; the board waits in its boot monitor (power-cycle it to start its "
                   "firmware)" if self.waits_in_monitor else "")
        return ("the image does not look like firmware for the %s: %s%s (%s writes it anyway)"
                % (self.chip, self.check, monitor, force))


def largest_image() -> int:
    """Bytes of the largest usable flash of any supported chip."""
    return max(row["usable_size"] for row in chips())


def read_limited(file: Any, name: str) -> bytes:
    """Reads an open binary file, at most one byte more than any chip's usable
    flash holds, refusing a larger one with the oversize message."""
    limit = largest_image()
    data = file.read(limit + 1)
    if len(data) > limit:
        raise ImageError("file operation exceeds flash size (%s holds more than %d bytes, the "
                         "largest usable flash of any supported chip)" % (name, limit))
    return data


def open_regular(path: Union[str, "os.PathLike[str]"]) -> io.BufferedReader:
    """Opens an image file for reading; a device, directory or pipe is refused."""
    f = open(path, "rb")
    try:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ImageError("firmware image %s is not a regular file" % os.fspath(path))
    except BaseException:
        f.close()
        raise
    return f


def read_source(source: ImageSource) -> bytes:
    """The bytes of an image given as bytes or as a path."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, (str, os.PathLike)):
        with open_regular(source) as f:
            return read_limited(f, os.fspath(source))
    raise TypeError("an image is bytes or a path, not %s" % type(source).__name__)


def kind_of(data: bytes) -> str:
    """"elf", "hex", "uf2" or "raw", by content."""
    return _KINDS[image_format(bytes(data))]


def require_reader(data: bytes) -> None:
    """Raises ImageError naming the extra when the package that reads this
    kind of image is missing (nothing is needed for a raw or UF2 image)."""
    kind = kind_of(data)
    try:
        if kind == "hex":
            import intelhex  # noqa: F401
        elif kind == "elf":
            import elftools.elf.elffile  # noqa: F401
    except ImportError:
        raise ImageError("reading %s images needs the Python package %s: %s" % (
            _NAMES[kind], "intelhex" if kind == "hex" else "pyelftools", EXTRA)) from None


def chip_row(name: str) -> Chip:
    """The chip table's row of a chip name."""
    for row in chips():
        if row["name"] == name:
            return row
    raise KeyError(name)


# -- Intel HEX -------------------------------------------------------------------
def _parts_of_hex(data: bytes) -> List[Tuple[int, bytes]]:
    try:
        from intelhex import IntelHex, IntelHexError
    except ImportError:
        raise ImageError("reading Intel HEX images needs the Python package intelhex: %s"
                         % EXTRA) from None
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as error:
        raise ImageError("not a valid Intel HEX image: %s" % error) from None
    # The reader takes a file that stops short as complete; the end-of-file
    # record (type 01) is what says it is not.
    if not any(line.strip()[7:9] == "01" for line in text.splitlines()):
        raise ImageError("Intel HEX file has no end-of-file record: incomplete?")
    hex_file = IntelHex()
    try:
        hex_file.loadhex(io.StringIO(text))
    except (IntelHexError, ValueError) as error:
        raise ImageError("not a valid Intel HEX image: %s" % error) from None
    return [(start, hex_file.tobinstr(start=start, end=end - 1))
            for start, end in hex_file.segments()]


# -- ELF -------------------------------------------------------------------------
def _elf_truncated(data: bytes, needed: int) -> ImageError:
    return ImageError("the ELF image is truncated: %d bytes, its headers describe at least %d"
                      % (len(data), needed))


def _check_elf_headers(data: bytes) -> None:
    """Refuses an ELF file cut off before the end of its header tables."""
    if len(data) < 16 or data[4] not in (1, 2) or data[5] not in (1, 2):
        if len(data) < 16:
            raise _elf_truncated(data, 16)
        return  # not a class or byte order this reads: the parser says so
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    layout = order + ("16xHHIQQQIHHHHHH" if wide else "16xHHIIIIIHHHHHH")
    size = struct.calcsize(layout)
    if len(data) < size:
        raise _elf_truncated(data, size)
    fields = struct.unpack_from(layout, data)
    phoff, shoff = fields[4], fields[5]
    phentsize, phnum, shentsize, shnum = fields[8], fields[9], fields[10], fields[11]
    needed = max(size, phoff + phentsize * phnum if phnum else 0,
                 shoff + shentsize * shnum if shoff and shnum else 0)
    if len(data) < needed:
        raise _elf_truncated(data, needed)


def _parts_of_elf(data: bytes) -> List[Tuple[int, bytes]]:
    try:
        from elftools.common.exceptions import ELFError
        from elftools.elf.elffile import ELFFile
    except ImportError:
        raise ImageError("reading ELF images needs the Python package pyelftools: %s"
                         % EXTRA) from None
    _check_elf_headers(data)
    try:
        elf = ELFFile(io.BytesIO(data))
        parts = []
        for segment in elf.iter_segments():
            # What the loader puts into memory from the file, at its physical
            # (load) address; the zero-filled rest of a segment is RAM.
            if segment["p_type"] == "PT_LOAD" and segment["p_filesz"] > 0:
                end = segment["p_offset"] + segment["p_filesz"]
                if end > len(data):
                    raise _elf_truncated(data, end)
                parts.append((segment["p_paddr"], segment.data()[:segment["p_filesz"]]))
    except (ELFError, ValueError, KeyError, struct.error) as error:
        if isinstance(error, ImageError):
            raise
        raise ImageError("not a valid ELF image: %s" % error) from None
    if not parts:
        raise ImageError("the ELF image has no loadable segment with contents")
    return parts


# -- UF2 -------------------------------------------------------------------------
UF2_BLOCK = 512
_UF2_HEADER = struct.Struct("<8I")  # magic 0, magic 1, flags, address, size, number, count, family
_UF2_MAGICS = (0x0A324655, 0x9E5D5157)
_UF2_END_MAGIC = 0x0AB16F30
_UF2_NOT_MAIN_FLASH = 0x0001
_UF2_FAMILY_PRESENT = 0x2000
_UF2_PAYLOAD = 476


def _parts_of_uf2(data: bytes) -> Tuple[List[Tuple[int, bytes]], List[int]]:
    """The parts of a UF2 image and the families its blocks name."""
    if len(data) % UF2_BLOCK:
        raise ImageError("the UF2 image is %d bytes, not whole 512-byte blocks: truncated?"
                         % len(data))
    parts, families, numbers, count = [], [], set(), None
    for offset in range(0, len(data), UF2_BLOCK):
        index = offset // UF2_BLOCK
        magic0, magic1, flags, address, size, number, blocks, family = \
            _UF2_HEADER.unpack_from(data, offset)
        end_magic, = struct.unpack_from("<I", data, offset + UF2_BLOCK - 4)
        if (magic0, magic1) != _UF2_MAGICS or end_magic != _UF2_END_MAGIC:
            raise ImageError("UF2 block %d is damaged (its magic words are wrong)" % index)
        count = blocks if count is None else count
        numbers.add(number)
        if flags & _UF2_NOT_MAIN_FLASH:
            continue
        if not flags & _UF2_FAMILY_PRESENT:
            raise ImageError("UF2 block %d names no family (flag 0x2000 clear; word 7 is "
                             "0x%08X): cannot tell which chip it is for" % (index, family))
        if size > _UF2_PAYLOAD:
            raise ImageError("UF2 block %d claims %d bytes of data, more than a block holds"
                             % (index, size))
        if family not in families:
            families.append(family)
        parts.append((address, data[offset + 32:offset + 32 + size]))
    if count is not None and len(numbers) < count:
        raise ImageError("the UF2 image holds %d of its %d blocks: incomplete?"
                         % (len(numbers), count))
    return parts, families


def _check_uf2_family(families: List[int], chip: Optional[Chip]) -> None:
    for family in families:
        if chip is None:
            raise ImageError("UF2 image of family 0x%08X: the chip it goes to is not known"
                             % family)
        wanted = chip["uf2_family"]
        if family != wanted:
            raise ImageError("UF2 image of family 0x%08X: %s" % (family, (
                "the %s takes family 0x%08X" % (chip["name"], wanted) if wanted
                else "the %s takes no UF2 images" % chip["name"])))


def parts_of(data: bytes) -> Tuple[str, List[Tuple[int, bytes]], List[int]]:
    """The kind of an image, its (address, bytes) parts (none for a raw
    image) and the UF2 families it names; a HEX, ELF or UF2 file that cannot
    be read is refused here, before any board is needed."""
    kind = kind_of(data)
    if kind == "raw":
        return "raw", [], []
    families: List[int] = []
    if kind == "hex":
        parts = _parts_of_hex(data)
    elif kind == "elf":
        parts = _parts_of_elf(data)
    else:
        parts, families = _parts_of_uf2(data)
    parts = [(address, chunk) for address, chunk in parts if chunk]
    if not parts:
        raise ImageError("the %s image holds no data" % ("HEX" if kind == "hex" else _NAMES[kind]))
    return kind, parts, families


# -- placing and checking ---------------------------------------------------------
def place(data: bytes, app_start: int, usable: int, chip: Optional[Chip] = None) -> bytes:
    """The raw image for `app_start` of an image of any kind; a HEX, ELF or UF2
    image with data outside the usable flash is refused with its addresses.
    `chip` (a row of `chips()`) is the chip a UF2 image must be meant for."""
    kind, parts, families = parts_of(data)
    if kind == "raw":
        return data
    _check_uf2_family(families, chip)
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


SRAM = (0x20000000, 0x3FFFFFFF)  # the SRAM region of the Cortex-M memory map
_ARM_BRANCH = (0xFF000000, 0xEA000000)       # B label
_ARM_LOAD_PC = (0xFF7FF000, 0xE51FF000)      # LDR PC, [PC, #+/-imm]


def firmware_fault(image: bytes, chip: Chip) -> Optional[str]:
    """Why a raw image placed at the chip's flash address cannot be firmware
    for it, or None when its vector table looks right."""
    if chip["core"].startswith("cortex-m"):
        if len(image) < 8:
            return ("%d bytes are too few for a vector table (initial stack pointer and "
                    "reset address)" % len(image))
        stack, reset = struct.unpack_from("<II", image)
        if stack % 4 or not SRAM[0] <= stack <= SRAM[1]:
            return ("word 0, the initial stack pointer 0x%08X, is not a 4-byte aligned "
                    "address in SRAM (0x%08X-0x%08X)" % (stack, SRAM[0], SRAM[1]))
        start, end = chip["flash_address"], chip["flash_address"] + len(image)
        if not reset & 1:
            return "word 1, the reset address 0x%08X, is even (not Thumb code)" % reset
        if not start <= reset & ~1 < end:
            return ("word 1, the reset address 0x%08X, lies outside the image "
                    "(0x%08X-0x%08X)" % (reset, start, end - 1))
        return None
    if len(image) < 32:
        return "%d bytes are too few for the ARM exception vectors (32 bytes)" % len(image)
    words = struct.unpack_from("<8I", image)
    for index, word in enumerate(words):
        if index == 5:  # the reserved vector
            continue
        if (word & _ARM_BRANCH[0]) != _ARM_BRANCH[1] and (word & _ARM_LOAD_PC[0]) != _ARM_LOAD_PC[1]:
            return ("word %d (0x%08X) of the exception vectors is neither a branch nor a "
                    "load of the PC" % (index, word))
    return None


def check_firmware(image: bytes, chip: Chip, waits_in_monitor: bool = False,
                   force: str = "force=True") -> None:
    """Raises NotFirmwareError when a raw image cannot be firmware for `chip`."""
    fault = firmware_fault(image, chip)
    if fault is not None:
        raise NotFirmwareError(chip["name"], fault, waits_in_monitor, force)
