"""The emulated microcontroller behind the monitor: memory map, chip ID
registers, flash controller, brown-out register and reset."""

from . import thumb
from .controllers import EefcController, EfcController, NvmController
from .memory import Flash, Memory

CPUID = {"cortex-m0+": 0x410CC601, "cortex-m3": 0x412FC230, "cortex-m4": 0x410FC241}
BOD33 = 0x40000834
AIRCR, AIRCR_RESET = 0xE000ED0C, 0x05FA0004
RSTC_CR, RSTC_RESET = 0x400E1A00, 0xA500000D
DSU_DID = 0x41002018


def _boot_loader_image(size):
    """Stand-in for the boot loader in the first flash bytes: a vector table
    (initial stack pointer, reset handler) followed by a fixed pattern."""
    image = bytearray((i * 37 + 11) & 0xFF for i in range(size))
    image[0:4] = (0x20007FFC).to_bytes(4, "little")
    image[4:8] = (0x000001A5).to_bytes(4, "little")
    return image


class Target:
    def __init__(self, chip, chip_id=None, busy_polls=1, flash_fill=0xFF, revision=3):
        self.chip = chip
        self.chip_id = chip.ids[0] if chip_id is None else chip_id
        self.resets = 0
        self.on_reset = []          # callables run after a reset request
        self.faulted = None         # text of the fault that stopped the core
        self.memory = memory = Memory()
        memory.flash = Flash(chip.flash_base, chip.flash_size, flash_fill)
        self._add_ram()

        if chip.controller == "nvm":
            boot = chip.flash_address
            memory.flash.data[0:boot] = _boot_loader_image(boot)
            self.controller = NvmController(memory, chip, busy_polls)
            memory.add_constant(DSU_DID, (self.chip_id & ~0xFF00) | (revision << 8))
            # BOD33 is loaded from the chip's fuses at every reset: what the
            # host writes into it holds only until then.
            self.bod33_fuses = self.bod33 = 0x00000012
            memory.add_register(BOD33, read=lambda: self.bod33,
                                write=lambda v: setattr(self, "bod33", v))
        elif chip.controller == "efc":
            self.controller = EfcController(memory, chip, busy_polls)
        else:
            self.controller = EefcController(memory, chip, busy_polls)

        if chip.core in ("arm7", "arm9"):
            # Address 0 holds the ARM vector table: a branch instruction.
            memory.add_constant(0x0, 0xEA00001E)
            memory.add_constant(0xFFFFF240, self.chip_id)
        else:
            if chip.controller != "nvm":
                memory.add_constant(0x0, 0x20001FF0)           # boot ROM: initial sp
                if chip.name.startswith(("ATSAM3X", "ATSAM3A")):
                    memory.add_constant(0x400E0740, 0)
                    memory.add_constant(0x400E0940, self.chip_id)
                else:
                    memory.add_constant(0x400E0740, self.chip_id)
            memory.add_constant(0xE000ED00, CPUID[chip.core])
            memory.add_register(AIRCR, write=lambda v: self._reset_if(v == AIRCR_RESET))
        if chip.core != "cortex-m0+":
            memory.add_register(RSTC_CR, write=lambda v: self._reset_if(v == RSTC_RESET))

    def _add_ram(self):
        chip = self.chip
        start = chip.applet_address & ~0xFFFF
        # Room for the program, both page buffers and a 4 KB block behind them.
        end = max(chip.stack_address, chip.applet_address + 0x1000 + 2 * 4096) + 0x100
        self.memory.add_ram(start, (end - start + 0xFFF) & ~0xFFF)

    def _reset_if(self, requested):
        if requested:
            self.resets += 1
            if hasattr(self, "bod33"):
                self.bod33 = self.bod33_fuses
            for callback in list(self.on_reset):
                callback()

    def go(self, address):
        """The monitor's go command. EFC-era monitors branch to the address;
        the others start a vector table there (stack pointer, entry)."""
        if self.faulted:
            return
        try:
            if self.chip.controller == "efc":
                if not address & 1:
                    raise thumb.Fault("ARM-state code at %#x" % address)
                thumb.run(self.memory, address & ~1, 0)
            else:
                sp = self.memory.read_word(address)
                entry = self.memory.read_word(address + 4)
                if not entry & 1:
                    raise thumb.Fault("vector entry %#x is not Thumb code" % entry)
                thumb.run(self.memory, entry & ~1, sp)
        except thumb.Fault as fault:
            self.faulted = str(fault)

    def flash_image(self):
        return bytes(self.memory.flash.data)

    def load_flash(self, data, offset=0):
        self.memory.flash.data[offset:offset + len(data)] = data
