"""Flash controllers of the simulated chips: NVMCTRL (SAMD21/SAMR21), EFC
(AT91SAM7) and EEFC (SAM3, SAM4S, SAM7L, SAM9XE).

Each keeps a page buffer (latch) that flash writes land in; only a
write-page command programs it into the array. A command makes the
controller busy for `busy_polls` status reads; a stuck controller never
becomes ready again.
"""


class Busy:
    def __init__(self, busy_polls):
        self.busy_polls = busy_polls
        self.left = 0
        self.stuck = False

    def start(self):
        self.left = self.busy_polls

    def ready(self):
        """One status poll: True when the controller is ready."""
        if self.stuck:
            return False
        if self.left > 0:
            self.left -= 1
            return False
        return True


class NvmController:
    CTRLA, CTRLB, PARAM, INTFLAG, STATUS, ADDR, LOCK = 0x00, 0x04, 0x08, 0x14, 0x18, 0x1C, 0x20
    PROGE, LOCKE, NVME, SB = 1 << 2, 1 << 3, 1 << 4, 1 << 8

    def __init__(self, memory, chip, busy_polls=1):
        self.memory = memory
        self.chip = chip
        self.flash = memory.flash
        self.page_size = chip.page_size
        self.region_size = chip.flash_size // chip.lock_regions
        self.busy = Busy(busy_polls)
        self.ctrlb = 0
        self.status = 0
        self.addr = 0
        self.lock = (1 << chip.lock_regions) - 1      # 1 = unlocked
        self.security = False
        self.security_works = True                    # False: the command has no effect
        self.page_buffer = bytearray(b"\xff") * self.page_size
        self.commands = []                            # (command, byte address)
        base = chip.registers
        memory.add_register(base + self.CTRLA, read=lambda: 0, write=self._command)
        memory.add_register(base + self.CTRLB, read=lambda: self.ctrlb,
                            write=lambda v: setattr(self, "ctrlb", v))
        memory.add_constant(base + self.PARAM, chip.pages | (0 << 16))
        memory.add_register(base + self.INTFLAG, read=self._intflag)
        memory.add_register(base + self.STATUS, read=self._status, write=self._clear_status)
        memory.add_register(base + self.ADDR, read=lambda: self.addr,
                            write=lambda v: setattr(self, "addr", v & 0x3FFFFF))
        memory.add_register(base + self.LOCK, read=lambda: self.lock)
        memory.flash_writer = self._latch

    def _intflag(self):
        ready = 1 if self.busy.ready() else 0
        error = 2 if self.status & (self.PROGE | self.LOCKE | self.NVME) else 0
        return ready | error

    def _status(self):
        return self.status | (self.SB if self.security else 0)

    def _clear_status(self, value):
        self.status &= ~(value & (self.PROGE | self.LOCKE | self.NVME))

    def _locked(self, byte_address):
        return not (self.lock >> (byte_address // self.region_size)) & 1

    def _latch(self, address, data):
        for i, byte in enumerate(data):
            self.page_buffer[(address + i) % self.page_size] = byte
        self.addr = (address + len(data) - 1) // 2
        last = (address + len(data)) % self.page_size == 0
        if last and not self.ctrlb & 0x80:           # automatic page write
            self._write_page(address - address % self.page_size)

    def _write_page(self, page_address):
        if self._locked(page_address):
            self.status |= self.LOCKE
        else:
            self.flash.program(page_address, self.page_buffer)
        self.page_buffer[:] = b"\xff" * self.page_size

    def _command(self, value):
        if (value >> 8) & 0xFF != 0xA5:
            self.status |= self.PROGE
            return
        command = value & 0x7F
        address = (self.addr * 2) & ~1
        self.commands.append((command, address))
        self.busy.start()
        if command == 0x02:                           # erase row
            row = address - address % (4 * self.page_size)
            if self._locked(row):
                self.status |= self.LOCKE
            elif row < self.flash.base + len(self.flash.data):
                self.flash.erase(row, min(4 * self.page_size,
                                          self.flash.base + len(self.flash.data) - row))
        elif command == 0x04:                         # write page
            self._write_page(address - address % self.page_size)
        elif command in (0x40, 0x41):                 # lock / unlock region
            bit = 1 << (address // self.region_size)
            self.lock = self.lock & ~bit if command == 0x40 else self.lock | bit
        elif command == 0x44:                         # page buffer clear
            self.page_buffer[:] = b"\xff" * self.page_size
        elif command == 0x45:                         # set security bit
            self.security = self.security or self.security_works
        else:
            self.status |= self.PROGE

    def chip_erase_from(self, address):
        """The monitor's erase extension: every row from `address` on."""
        row_size = 4 * self.page_size
        end = self.flash.base + len(self.flash.data)
        for row in range(address - address % row_size, end, row_size):
            if self._locked(row):
                self.status |= self.LOCKE
            else:
                self.flash.erase(row, min(row_size, end - row))

    def program_range(self, address, data):
        """The monitor's buffer-write extension: page writes from RAM."""
        for offset in range(0, len(data), self.page_size):
            page = address + offset
            chunk = data[offset:offset + self.page_size]
            self.page_buffer[:] = b"\xff" * self.page_size
            self.page_buffer[:len(chunk)] = chunk
            self._write_page(page - page % self.page_size)


class _Plane:
    """What each plane controller of an EFC or EEFC keeps."""

    def __init__(self, chip, index, busy_polls):
        self.index = index
        self.pages = chip.pages // chip.planes
        self.regions = chip.lock_regions // chip.planes
        self.base = chip.flash_base + index * self.pages * chip.page_size
        self.busy = Busy(busy_polls)
        self.mode = 0
        self.locks = 0                                # 1 = locked
        self.errors = 0
        self.results = []
        self.latch = bytearray(b"\xff") * chip.page_size

    def region_of_page(self, page):
        return page // (self.pages // self.regions)


class _PlanedController:
    KEY = 0x5A   # the top byte of every command word

    def __init__(self, memory, chip, busy_polls):
        self.memory = memory
        self.chip = chip
        self.flash = memory.flash
        self.planes = [_Plane(chip, i, busy_polls) for i in range(chip.planes)]
        self.gpnvm = 0
        self.security = False
        self.commands = []                            # (plane, command, argument)
        memory.flash_writer = self._latch

    def _accept(self, plane, value):
        """(command, argument) of a command word written to `plane`, logged and
        started; None, with the controller's KEY_ERROR set, without the key."""
        if value >> 24 != self.KEY:
            plane.errors |= self.KEY_ERROR
            return None
        command, argument = value & 0xFF, (value >> 8) & 0xFFFF
        self.commands.append((plane.index, command, argument))
        plane.busy.start()
        return command, argument

    def _plane_of(self, address):
        offset = address - self.chip.flash_base
        return self.planes[min(offset // (self.planes[0].pages * self.chip.page_size),
                               len(self.planes) - 1)]

    def _latch(self, address, data):
        for i, byte in enumerate(data):
            plane = self._plane_of(address + i)
            plane.latch[(address + i) % self.chip.page_size] = byte

    def _page_address(self, plane, page):
        return plane.base + page * self.chip.page_size

    def _program(self, plane, page, erase_first):
        if page >= plane.pages:
            return
        if plane.locks >> plane.region_of_page(page) & 1:
            plane.errors |= self.LOCK_ERROR
        else:
            address = self._page_address(plane, page)
            if erase_first:
                self.flash.erase(address, self.chip.page_size)
            self.flash.program(address, plane.latch)
        plane.latch[:] = b"\xff" * self.chip.page_size

    def _erase_plane(self, plane):
        if plane.locks:
            plane.errors |= self.LOCK_ERROR
        else:
            self.flash.erase(plane.base, plane.pages * self.chip.page_size)

    def set_locks(self, plane_index, value):
        self.planes[plane_index].locks = value

    def chip_erase_from(self, address):
        """The monitor's erase extension: every unlocked page from `address` on."""
        page_size = self.chip.page_size
        end = self.flash.base + len(self.flash.data)
        for page_address in range(address - address % page_size, end, page_size):
            plane = self._plane_of(page_address)
            page = (page_address - plane.base) // page_size
            if not plane.locks >> plane.region_of_page(page) & 1:
                self.flash.erase(page_address, page_size)

    def program_range(self, address, data):
        """The monitor's buffer-write extension: erase-and-write pages from RAM."""
        page_size = self.chip.page_size
        for offset in range(0, len(data), page_size):
            page_address = address + offset - (address + offset) % page_size
            plane = self._plane_of(page_address)
            plane.latch[:] = b"\xff" * page_size
            chunk = data[offset:offset + page_size]
            plane.latch[:len(chunk)] = chunk
            self._program(plane, (page_address - plane.base) // page_size, erase_first=True)

    def locked_regions(self):
        regions = []
        for plane in self.planes:
            regions += [plane.index * plane.regions + r for r in range(plane.regions)
                        if plane.locks >> r & 1]
        return regions


class EfcController(_PlanedController):
    FMR, FCR, FSR = 0xFFFFFF60, 0xFFFFFF64, 0xFFFFFF68
    LOCK_ERROR, PROG_ERROR = 1 << 2, 1 << 3
    KEY_ERROR = PROG_ERROR

    def __init__(self, memory, chip, busy_polls=1):
        super().__init__(memory, chip, busy_polls)
        self.gpnvm_bits = 3 if chip.flag else 2
        for plane in self.planes:
            offset = 0x10 * plane.index
            memory.add_register(self.FMR + offset, read=lambda p=plane: p.mode,
                                write=lambda v, p=plane: setattr(p, "mode", v))
            memory.add_register(self.FCR + offset, write=lambda v, p=plane: self._command(p, v))
            memory.add_register(self.FSR + offset, read=lambda p=plane: self._status(p))

    def _status(self, plane):
        value = 1 if plane.busy.ready() else 0
        value |= plane.errors
        plane.errors = 0                              # error bits clear on read
        if plane.index == 0:
            value |= (0x10 if self.security else 0) | (self.gpnvm << 8)
        return value | (plane.locks << 16)

    def _command(self, plane, value):
        taken = self._accept(plane, value)
        if taken is None:
            return
        command, argument = taken
        if command == 0x01:
            self._program(plane, argument, erase_first=not plane.mode & 0x80)
        elif command in (0x02, 0x04):
            bit = 1 << plane.region_of_page(argument)
            plane.locks = plane.locks | bit if command == 0x02 else plane.locks & ~bit
        elif command == 0x08:
            self._erase_plane(plane)
        elif command in (0x0B, 0x0D) and plane.index == 0 and argument < self.gpnvm_bits:
            bit = 1 << argument
            self.gpnvm = self.gpnvm | bit if command == 0x0B else self.gpnvm & ~bit
        elif command == 0x0F:
            self.security = True
        else:
            plane.errors |= self.PROG_ERROR


class EefcController(_PlanedController):
    FMR, FCR, FSR, FRR = 0x00, 0x04, 0x08, 0x0C
    COMMAND_ERROR, LOCK_ERROR = 1 << 1, 1 << 2
    KEY_ERROR = COMMAND_ERROR

    def __init__(self, memory, chip, busy_polls=1):
        super().__init__(memory, chip, busy_polls)
        # GPNVM bits: security, boot selection (and brown-out control on
        # chips that have it), bank selection on SAM3X/SAM3A.
        if chip.flag:
            self.gpnvm_bits = 4
        elif chip.name.startswith(("ATSAM3X", "ATSAM3A")):
            self.gpnvm_bits = 3
        else:
            self.gpnvm_bits = 2
        for plane in self.planes:
            base = chip.registers + 0x200 * plane.index
            memory.add_register(base + self.FMR, read=lambda p=plane: p.mode,
                                write=lambda v, p=plane: setattr(p, "mode", v))
            memory.add_register(base + self.FCR, write=lambda v, p=plane: self._command(p, v))
            memory.add_register(base + self.FSR, read=lambda p=plane: self._status(p))
            memory.add_register(base + self.FRR, read=lambda p=plane: self._result(p))

    @property
    def security(self):
        return bool(self.gpnvm & 1)

    @security.setter
    def security(self, value):
        self.gpnvm = (self.gpnvm | 1) if value else (getattr(self, "gpnvm", 0) & ~1)

    def _status(self, plane):
        value = (1 if plane.busy.ready() else 0) | plane.errors
        plane.errors = 0
        return value

    def _result(self, plane):
        return plane.results.pop(0) if plane.results else 0

    def _command(self, plane, value):
        taken = self._accept(plane, value)
        if taken is None:
            return
        command, argument = taken
        plane.results = []
        if command in (0x01, 0x02, 0x03, 0x04):
            self._program(plane, argument, erase_first=command in (0x03, 0x04))
            if command in (0x02, 0x04) and not plane.errors:
                plane.locks |= 1 << plane.region_of_page(argument)
        elif command == 0x05:
            self._erase_plane(plane)
        elif command in (0x08, 0x09):
            bit = 1 << plane.region_of_page(argument)
            plane.locks = plane.locks | bit if command == 0x08 else plane.locks & ~bit
        elif command == 0x0A:
            words = (plane.regions + 31) // 32
            plane.results = [(plane.locks >> (32 * i)) & 0xFFFFFFFF for i in range(words)]
        elif command in (0x0B, 0x0C) and plane.index == 0 and argument < self.gpnvm_bits:
            bit = 1 << argument
            self.gpnvm = self.gpnvm | bit if command == 0x0B else self.gpnvm & ~bit
        elif command == 0x0D and plane.index == 0:
            plane.results = [self.gpnvm]
        else:
            plane.errors |= self.COMMAND_ERROR
