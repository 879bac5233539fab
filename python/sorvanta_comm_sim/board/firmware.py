"""Images that look like firmware for a simulated chip: the vector table its
core starts from, then the given bytes (or random ones)."""

import random
import struct


def vector_table(chip):
    """The first bytes of a firmware image for `chip` (a row of CHIPS)."""
    if chip.core in ("arm7", "arm9"):
        # Eight ARM exception vectors, each a branch.
        return b"".join(struct.pack("<I", 0xEA000000 | 0x1E) for _ in range(8))
    # Cortex-M: the initial stack pointer, then the reset address (Thumb)
    # just behind the table.
    return struct.pack("<II", chip.stack_address, chip.flash_address + 8 | 1)


def firmware_image(chip, size=None, seed=0, body=None):
    """A firmware image for `chip`: its vector table followed by `body`, or
    by random bytes up to `size` bytes in all."""
    table = vector_table(chip)
    if body is None:
        body = random.Random(seed).randbytes(max(0, size - len(table)))
    return table + body
