"""The boot monitor's command protocol over a link.

Commands are ASCII: a letter, hexadecimal arguments separated by ",", and a
closing "#". Terminal mode (after power-up) answers with text and a prompt;
"N#" switches to binary mode, where replies are raw bytes. On a USB link
block data travels raw; on a UART link the monitor first waits for the
auto-baud sequence (0x80, 0x80, "#") and block data travels by XMODEM-CRC.
"""

import io
import logging
import time


DEFAULT_VERSION = "v2.0 [Arduino:XYZ] Sep 10 2020 10:11:12"
PLAIN_VERSION = "v1.1 Nov 27 2009 11:08:37"

logging.getLogger("xmodem").addHandler(logging.NullHandler())
logging.getLogger("xmodem").propagate = False


def crc16(data, crc=0):
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


class Monitor:
    def __init__(self, target, link, usb=True, version=DEFAULT_VERSION, reply_delay=0.0,
                 usb_quirk=False, xmodem_faults=0):
        self.target = target
        self.link = link
        self.usb = usb
        self.version = version
        self.reply_delay = reply_delay
        self.usb_quirk = usb_quirk
        self.xmodem_faults = xmodem_faults    # int: first N blocks once each; -1: always
        self.silent = False
        self.counts = {}
        self.commands = 0
        self.log = []                         # the last commands, as text
        self.reset_state()

    def reset_state(self):
        self.binary = False
        self.synced = self.usb
        self.pending = bytearray()
        self.auto_baud = 0
        self.copy_source = 0

    # -- input ---------------------------------------------------------------
    def process(self):
        """Handles every byte the link has buffered. Commands that carry data
        (S on a USB link, XMODEM transfers) take it from the same buffer."""
        while True:
            byte = self.link.take_byte()
            if byte is None:
                return
            if not self.synced:
                self._auto_baud(byte)
                continue
            if byte == ord("#"):
                text = self.pending.decode("latin-1")
                self.pending.clear()
                self._dispatch(text)
            elif byte in (0x80, 0x0A, 0x0D) or len(self.pending) > 64:
                continue
            else:
                self.pending.append(byte)

    def _auto_baud(self, byte):
        if byte == 0x80:
            self.auto_baud = min(self.auto_baud + 1, 2)
        elif byte == ord("#") and self.auto_baud == 2:
            self.synced = True
            self._reply(b"\n\r>")
        else:
            self.auto_baud = 0

    def _reply(self, data):
        if self.silent or self.target.faulted:
            return
        if self.reply_delay:
            time.sleep(self.reply_delay)
        self.link.write(data)

    # -- commands ------------------------------------------------------------
    def _dispatch(self, text):
        if not text:
            if not self.binary:
                self._reply(b"\n\r>")
            return
        letter, args = text[0], text[1:]
        try:
            numbers = [int(part, 16) if part else 0 for part in args.split(",")] if args else []
        except ValueError:
            return
        address = numbers[0] if numbers else 0
        value = numbers[1] if len(numbers) > 1 else 0
        self.commands += 1
        self.counts[letter] = self.counts.get(letter, 0) + 1
        self.log.append(text)
        del self.log[:-200]
        if self.target.faulted:
            return
        memory = self.target.memory
        handler = getattr(self, "_cmd_" + ("upper_" if letter.isupper() else "lower_")
                          + letter.lower(), None)
        if handler is not None:
            handler(address, value, memory)

    def _text_or_binary(self, raw, text):
        self._reply(raw if self.binary else text.encode() + b"\n\r>")

    def _cmd_upper_n(self, address, value, memory):
        self.binary = True
        self._reply(b"\n\r")

    def _cmd_upper_t(self, address, value, memory):
        self.binary = False
        self._reply(b"\n\r>")

    def _cmd_upper_v(self, address, value, memory):
        self._reply(self.version.encode() + b"\n\r")

    def _cmd_upper_o(self, address, value, memory):
        memory.write(address, bytes([value & 0xFF]))

    def _cmd_lower_o(self, address, value, memory):
        byte = memory.read(address, 1)
        self._text_or_binary(byte, "\n\r0x%02x" % byte[0])

    def _cmd_upper_h(self, address, value, memory):
        memory.write(address, (value & 0xFFFF).to_bytes(2, "little"))

    def _cmd_lower_h(self, address, value, memory):
        half = memory.read(address, 2)
        self._text_or_binary(half, "\n\r0x%04x" % int.from_bytes(half, "little"))

    def _cmd_upper_w(self, address, value, memory):
        memory.write_word(address, value)

    def _cmd_lower_w(self, address, value, memory):
        word = memory.read(address, 4)
        self._text_or_binary(word, "\n\r0x%08x" % int.from_bytes(word, "little"))

    def _cmd_upper_g(self, address, value, memory):
        self.target.go(address)

    def _cmd_upper_s(self, address, size, memory):
        if self.usb:
            data = self.link.read_exact(size, timeout=2.0)
            if data is not None:
                memory.write(address, data)
        else:
            data = self._xmodem_receive()
            if data is not None:
                memory.write(address, data[:size])

    def _cmd_upper_r(self, address, size, memory):
        data = memory.read(address, size)
        if self.usb:
            if self.usb_quirk and size > 32 and size & (size - 1) == 0:
                return   # the reply never completes on the host side
            self._reply(data)
        else:
            self._xmodem_send(data)

    # Extensions: chip erase, buffer write, checksum.
    def _extension(self, letter):
        return "[Arduino:" in self.version and letter in self.version.split("[Arduino:")[1]

    def _cmd_upper_x(self, address, value, memory):
        if not self._extension("X"):
            return
        self.target.controller.chip_erase_from(address)
        self._reply(b"X\n\r")

    def _cmd_upper_y(self, address, value, memory):
        if not self._extension("Y"):
            return
        if value == 0:
            self.copy_source = address
        else:
            self.target.controller.program_range(address, memory.read(self.copy_source, value))
        self._reply(b"Y\n\r")

    def _cmd_upper_z(self, address, size, memory):
        if not self._extension("Z"):
            return
        self._reply(b"Z%08X#\n\r" % crc16(memory.read(address, size)))

    # -- XMODEM with an independent implementation -----------------------------
    # The peer library waits in whole seconds; the link scales them down so
    # that its purge pauses fit inside the host's one-second reply wait.
    TIME_SCALE = 0.1

    def _faulty(self, seen, block):
        if self.xmodem_faults < 0:
            return True
        if block <= self.xmodem_faults and block not in seen:
            seen.add(block)
            return True
        return False

    def _xmodem_send(self, data):
        seen = set()
        link = self.link

        def getc(size, timeout=1):
            return link.read_exact(size, timeout * self.TIME_SCALE, partial=True) or None

        def putc(chunk, timeout=1):
            chunk = bytearray(chunk)
            if len(chunk) == 133 and self._faulty(seen, chunk[1]):
                chunk[10] ^= 0xFF
            self._reply(bytes(chunk))
            return len(chunk)

        if self.silent:
            return
        import xmodem  # only UART links need it
        xmodem.XMODEM(getc, putc).send(io.BytesIO(data), retry=6, timeout=5, quiet=True)

    def _xmodem_receive(self):
        seen = set()
        link = self.link
        state = {"block": 0}

        def getc(size, timeout=1):
            data = link.read_exact(size, timeout * self.TIME_SCALE, partial=True)
            if data and size == 132:
                state["block"] = data[0]
                if self._faulty(seen, data[0]):
                    data = bytearray(data)
                    data[5] ^= 0xFF
                    data = bytes(data)
            return data or None

        def putc(chunk, timeout=1):
            self._reply(bytes(chunk))
            return len(chunk)

        if self.silent:
            return None
        import xmodem
        stream = io.BytesIO()
        result = xmodem.XMODEM(getc, putc).recv(stream, crc_mode=1, retry=6, timeout=10,
                                                delay=0.1, quiet=True)
        return stream.getvalue() if result is not None else None
