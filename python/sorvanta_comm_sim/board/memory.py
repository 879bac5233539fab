"""The target's address space as the monitor sees it: RAM, the flash array
(whose writes go to the flash controller's page buffer), and registers."""


class Flash:
    """A NOR flash array: erasing sets bytes to 0xFF, programming can only
    clear bits."""

    def __init__(self, base, size, fill=0xFF):
        self.base = base
        self.data = bytearray([fill]) * size

    def contains(self, address):
        return self.base <= address < self.base + len(self.data)

    def erase(self, address, size):
        start = address - self.base
        self.data[start:start + size] = b"\xff" * size

    def program(self, address, data):
        start = address - self.base
        for i, byte in enumerate(data):
            self.data[start + i] &= byte


class Memory:
    def __init__(self):
        self.regions = []        # (start, bytearray)
        self.flash = None
        self.flash_writer = None  # callable(address, bytes): where flash writes land
        self.registers = {}      # word address -> (read(), write(value))

    def add_ram(self, start, size):
        self.regions.append((start, bytearray(size)))

    def add_register(self, address, read=None, write=None):
        self.registers[address] = (read or (lambda: 0), write or (lambda value: None))

    def add_constant(self, address, value):
        self.add_register(address, read=lambda: value)

    def _ram(self, address, size):
        for start, data in self.regions:
            if start <= address and address + size <= start + len(data):
                return data, address - start
        return None, 0

    def read(self, address, size):
        if size == 4 and address & 3 == 0 and address in self.registers:
            # One register read, not four: some registers change when read.
            return (self.registers[address][0]() & 0xFFFFFFFF).to_bytes(4, "little")
        data, offset = self._ram(address, size)
        if data is not None:
            return bytes(data[offset:offset + size])
        if self.flash is not None and self.flash.contains(address) \
                and self.flash.contains(address + size - 1):
            start = address - self.flash.base
            return bytes(self.flash.data[start:start + size])
        return bytes(self._read_byte(address + i) for i in range(size))

    def _read_byte(self, address):
        word = address & ~3
        if word in self.registers:
            return (self.registers[word][0]() >> (8 * (address & 3))) & 0xFF
        data, offset = self._ram(address, 1)
        if data is not None:
            return data[offset]
        if self.flash is not None and self.flash.contains(address):
            return self.flash.data[address - self.flash.base]
        return 0

    def write(self, address, payload):
        payload = bytes(payload)
        data, offset = self._ram(address, len(payload))
        if data is not None:
            data[offset:offset + len(payload)] = payload
            return
        if self.flash is not None and self.flash.contains(address):
            if self.flash_writer is not None:
                self.flash_writer(address, payload)
            return
        if len(payload) == 4 and address & 3 == 0 and address in self.registers:
            self.registers[address][1](int.from_bytes(payload, "little"))
            return
        for i, byte in enumerate(payload):
            self._write_byte(address + i, byte)

    def _write_byte(self, address, byte):
        word = address & ~3
        if word in self.registers:
            read, write = self.registers[word]
            shift = 8 * (address & 3)
            write((read() & ~(0xFF << shift)) | (byte << shift))
            return
        data, offset = self._ram(address, 1)
        if data is not None:
            data[offset] = byte
        elif self.flash is not None and self.flash.contains(address) and self.flash_writer:
            self.flash_writer(address, bytes([byte]))

    def read_word(self, address):
        return int.from_bytes(self.read(address, 4), "little")

    def read_half(self, address):
        return int.from_bytes(self.read(address, 2), "little")

    def write_word(self, address, value):
        self.write(address, (value & 0xFFFFFFFF).to_bytes(4, "little"))
