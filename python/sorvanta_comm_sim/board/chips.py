"""The chips the simulated board can be: one row per chip.

Rows carry what the target looks like from the monitor's side: where its
flash and RAM are, which flash controller it has and where its chip ID can be
read. The first ID of a row is the one the board reports unless told
otherwise.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Chip:
    name: str
    ids: tuple
    controller: str          # "efc", "eefc" or "nvm"
    flash_address: int       # first usable flash byte (behind the boot loader on NVM chips)
    pages: int               # pages of the whole flash device
    page_size: int
    planes: int
    lock_regions: int
    applet_address: int
    stack_address: int
    registers: int           # EEFC/NVM controller base (EFC: fixed addresses)
    flag: bool               # EFC: boot-flash bit; EEFC/NVM: brown-out control

    @property
    def core(self):
        if self.controller == "efc" or self.name.startswith("ATSAM7L"):
            return "arm7"
        if self.name.startswith("ATSAM9XE"):
            return "arm9"
        if self.name.startswith("ATSAM3"):
            return "cortex-m3"
        if self.name.startswith("ATSAM4"):
            return "cortex-m4"
        return "cortex-m0+"

    @property
    def flash_base(self):
        """Address of the first byte of the flash device."""
        return 0 if self.controller == "nvm" else self.flash_address

    @property
    def flash_size(self):
        return self.pages * self.page_size


def _row(name, ids, controller, flash_address, pages, page_size, planes, lock_regions,
         applet_address, stack_address, registers, flag):
    return Chip(name, tuple(ids), controller, flash_address, pages, page_size, planes,
                lock_regions, applet_address, stack_address, registers, flag)


E, EE, N = "efc", "eefc", "nvm"

CHIPS = [
    _row("AT91SAM7S16", [0x27050240], E, 0x100000, 256, 64, 1, 8, 0x00200000, 0x00200E00, 0, False),
    _row("AT91SAM7S32", [0x27080340], E, 0x100000, 256, 128, 1, 8, 0x00201400, 0x00202000, 0, False),
    _row("AT91SAM7S64", [0x27090540], E, 0x100000, 512, 128, 1, 16, 0x00202000, 0x00204000, 0, False),
    _row("AT91SAM7S128", [0x270A0740, 0x270C0740], E, 0x100000, 512, 256, 1, 8, 0x00202000, 0x00208000, 0, False),
    _row("AT91SAM7S256", [0x270B0940, 0x270D0940], E, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00210000, 0, False),
    _row("AT91SAM7S512", [0x270B0A40], E, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00210000, 0, False),
    _row("AT91SAM7SE32", [0x272A0340], E, 0x100000, 256, 128, 1, 8, 0x00201400, 0x00201C00, 0, True),
    _row("AT91SAM7SE256", [0x272A0940], E, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00208000, 0, True),
    _row("AT91SAM7SE512", [0x272A0A40], E, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00208000, 0, True),
    _row("AT91SAMXC128", [0x271A0740], E, 0x100000, 512, 256, 1, 8, 0x00202000, 0x00208000, 0, True),
    _row("AT91SAMXC256", [0x271B0940], E, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00210000, 0, True),
    _row("AT91SAMXC512", [0x271C0A40], E, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00220000, 0, True),
    _row("AT91SAMX128", [0x275A0740], E, 0x100000, 512, 256, 1, 8, 0x00202000, 0x00208000, 0, True),
    _row("AT91SAMX256", [0x275B0940], E, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00210000, 0, True),
    _row("AT91SAMX512", [0x275C0A40], E, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00220000, 0, True),
    _row("ATSAM7L64", [0x27330540], EE, 0x100000, 256, 256, 1, 8, 0x002FFB40, 0x00300700, 0xFFFFFF60, False),
    _row("ATSAM7L128", [0x27330740], EE, 0x100000, 512, 256, 1, 16, 0x002FFB40, 0x00300700, 0xFFFFFF60, False),
    _row("ATSAM3U1", [0x28090560, 0x28190560], EE, 0x080000, 256, 256, 1, 8, 0x20001000, 0x20002000, 0x400E0800, False),
    _row("ATSAM3U2", [0x280A0760, 0x281A0760], EE, 0x080000, 512, 256, 1, 16, 0x20001000, 0x20004000, 0x400E0800, False),
    _row("ATSAM3U4", [0x28000960, 0x28100960], EE, 0x0E0000, 1024, 256, 2, 32, 0x20001000, 0x20008000, 0x400E0800, False),
    _row("ATSAM3A4", [0x283B0960], EE, 0x080000, 1024, 256, 2, 16, 0x20001000, 0x20008000, 0x400E0A00, False),
    _row("ATSAM3A8", [0x283E0A60], EE, 0x080000, 2048, 256, 2, 32, 0x20001000, 0x20010000, 0x400E0A00, False),
    _row("ATSAM3X4", [0x284B0960, 0x285B0960], EE, 0x080000, 1024, 256, 2, 16, 0x20001000, 0x20008000, 0x400E0A00, False),
    _row("ATSAM3X8", [0x284E0A60, 0x285E0A60, 0x286E0A60], EE, 0x080000, 2048, 256, 2, 32, 0x20001000, 0x20010000, 0x400E0A00, False),
    _row("ATSAM3S1", [0x288A0560, 0x289A0560, 0x28AA0560], EE, 0x400000, 256, 256, 1, 4, 0x20000800, 0x20004000, 0x400E0A00, False),
    _row("ATSAM3S2", [0x288A0760, 0x289A0760, 0x28AA0760], EE, 0x400000, 512, 256, 1, 8, 0x20000800, 0x20008000, 0x400E0A00, False),
    _row("ATSAM3S4", [0x28800960, 0x28900960, 0x28A00960], EE, 0x400000, 1024, 256, 1, 16, 0x20001000, 0x2000C000, 0x400E0A00, False),
    _row("ATSAM3N1", [0x29380560, 0x29480560, 0x29580560], EE, 0x400000, 256, 256, 1, 4, 0x20000800, 0x20002000, 0x400E0A00, False),
    _row("ATSAM3N2", [0x29390760, 0x29490760, 0x29590760], EE, 0x400000, 512, 256, 1, 8, 0x20001000, 0x20004000, 0x400E0A00, False),
    _row("ATSAM3N4", [0x29340960, 0x29440960, 0x29540960], EE, 0x400000, 1024, 256, 1, 16, 0x20001000, 0x20006000, 0x400E0A00, False),
    _row("ATSAM4S2", [0x288B07E0, 0x288B07E1, 0x289B07E0, 0x289B07E1, 0x28AB07E0, 0x28AB07E1], EE, 0x400000, 256, 512, 1, 16, 0x20001000, 0x20010000, 0x400E0A00, False),
    _row("ATSAM4S4", [0x288B09E0, 0x288B09E1, 0x289B09E0, 0x289B09E1, 0x28AB09E0, 0x28AB09E1], EE, 0x400000, 512, 512, 1, 16, 0x20001000, 0x20010000, 0x400E0A00, False),
    _row("ATSAM4S8", [0x288C0AE0, 0x288C0AE1, 0x289C0AE0, 0x289C0AE1, 0x28AC0AE0, 0x28AC0AE1], EE, 0x400000, 1024, 512, 1, 64, 0x20001000, 0x20020000, 0x400E0A00, False),
    _row("ATSAM4S16", [0x288C0CE0, 0x288C0CE1, 0x289C0CE0, 0x289C0CE1, 0x28AC0CE0, 0x28AC0CE1], EE, 0x400000, 2048, 512, 1, 128, 0x20001000, 0x20020000, 0x400E0A00, False),
    _row("ATSAM9XE128", [0x329973A0], EE, 0x200000, 256, 512, 1, 8, 0x00300000, 0x00303000, 0xFFFFFA00, True),
    _row("ATSAM9XE256", [0x329A93A0], EE, 0x200000, 512, 512, 1, 16, 0x00300000, 0x00307000, 0xFFFFFA00, True),
    _row("ATSAM9XE512", [0x329AA3A0], EE, 0x200000, 1024, 512, 1, 32, 0x00300000, 0x00307000, 0xFFFFFA00, True),
    _row("ATSAMD21J18A", [0x10010000], N, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, True),
    _row("ATSAMD21G18A", [0x10010005], N, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, True),
    _row("ATSAMD21E18A", [0x1001000A], N, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, True),
    _row("ATSAMD21E17A", [0x1001000B], N, 0x002000, 2046, 64, 1, 16, 0x20001000, 0x20008000, 0x41004000, True),
    _row("ATSAMR21E18A", [0x1001001C], N, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, True),
]


def find_chip(name):
    """The row for a chip name, with or without the leading "AT"."""
    wanted = name.upper()
    for chip in CHIPS:
        if wanted in (chip.name, chip.name[2:]):
            return chip
    raise KeyError("unknown chip: %s" % name)
