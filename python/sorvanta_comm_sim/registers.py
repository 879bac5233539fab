"""Register-request responders of the simulated sensor, by protocol version.

The simulated sensor keeps a register file: a write stores its bytes under
(address, id), a read returns them (initially the two bytes id, address & 0xFF).
A few addresses behave otherwise, so that a host can meet every outcome:

    ERROR_ADDRESS (900)      the request fails with the error code `id`
                             (version 3: "ERR<id>", version 4: FA FF <id>)
    SILENT_ADDRESS (901)     no reply at all
    MALFORMED_ADDRESS (902)  a malformed reply, chosen by `id`:
                             version 3: 0 data one digit short, 1 three fields,
                                        2 an id that is no number, 3 "E" without a code;
                             version 4: reply cut after 0 the header, 1 the address,
                                        2 the id, 3 the count, 4 a data byte short,
                                        5 a status reply cut after its header
                             A cut reply is followed by QUIET_SECONDS of silence
                             (no sample frames), so the host sees it cut.
"""

import struct

ERROR_ADDRESS = 900
SILENT_ADDRESS = 901
MALFORMED_ADDRESS = 902
QUIET_SECONDS = 0.3


class Quiet(float):
    """A reply item meaning: keep the line silent for this many seconds."""


class RegisterFile:
    def __init__(self):
        self._values = {}

    def read(self, address, id):
        return self._values.get((address, id), bytes([id & 0xFF, address & 0xFF]))

    def write(self, address, id, data):
        self._values[(address, id)] = bytes(data)


class _Responder:
    """Takes the host's bytes as they come and answers each complete request
    (`_requests` yields the arguments of `_answer`)."""

    def __init__(self):
        self.registers = RegisterFile()
        self._pending = b""

    def feed(self, data):
        self._pending += data
        replies = []
        for request in self._requests():
            replies.extend(self._answer(*request))
        return replies


class TextResponder(_Responder):
    """Version 3: "r<address>,<id>,0" and "w<address>,<id>,<count>,<HEX>" lines."""

    def _requests(self):
        while b"\n" in self._pending:
            line, self._pending = self._pending.split(b"\n", 1)
            yield (line.decode("ascii", "replace"),)

    def _answer(self, line):
        if len(line) < 2 or line[0] not in "rw":
            return []
        fields = line[1:].split(",")
        try:
            address, id = int(fields[0]), int(fields[1])
        except (ValueError, IndexError):
            return []
        if address == SILENT_ADDRESS:
            return []
        if address == ERROR_ADDRESS:
            return [b"ERR%d\n" % id]
        if address == MALFORMED_ADDRESS:
            malformed = [
                b"r%d,%d,2,0AF\n" % (address, id),
                b"r%d,%d,2\n" % (address, id),
                b"r%d,x,2,0AFF\n" % address,
                b"E\n",
            ]
            return [malformed[id if id < len(malformed) else 0]]
        if line[0] == "r":
            value = self.registers.read(address, id)
            return [b"r%d,%d,%d,%s\n" % (address, id, len(value), value.hex().upper().encode())]
        try:
            data = bytes.fromhex(fields[3])
        except (ValueError, IndexError):
            return [b"ERR400\n"]
        self.registers.write(address, id, data)
        return [b"OK\n"]


class BinaryResponder(_Responder):
    """Version 4: FB FF address id 00 00 (read) and FC FF address id count data (write)."""

    def _requests(self):
        while len(self._pending) >= 8:
            header, address, id, count = struct.unpack_from("<4H", self._pending)
            if header == 0xFFFC:
                if len(self._pending) < 8 + count:
                    break
                payload = self._pending[8:8 + count]
                self._pending = self._pending[8 + count:]
            elif header == 0xFFFB:
                payload = None
                self._pending = self._pending[8:]
            else:
                self._pending = self._pending[2:]  # not a request: look at the next word
                continue
            yield address, id, payload

    def _answer(self, address, id, payload):
        if address == SILENT_ADDRESS:
            return []
        if address == ERROR_ADDRESS:
            return [struct.pack("<2H", 0xFFFA, id)]
        if address == MALFORMED_ADDRESS:
            full = struct.pack("<4H", 0xFFFB, address, id, 2) + b"\xaa\x55"
            cut = {0: 2, 1: 4, 2: 6, 3: 8, 4: 9}
            reply = b"\xfa\xff" if id == 5 else full[:cut.get(id, 4)]
            return [reply, Quiet(QUIET_SECONDS)]
        if payload is None:
            value = self.registers.read(address, id)
            return [struct.pack("<4H", 0xFFFB, address, id, len(value)) + value]
        self.registers.write(address, id, payload)
        return [struct.pack("<2H", 0xFFFA, 1)]


def make_responder(version, options=None):
    """A responder for `version`, or None when the protocol has no registers.

    A responder has `feed(data: bytes) -> list`: it takes the bytes the host
    wrote and returns what to send back, in order: bytes to write, or a
    `Quiet(seconds)` during which the sensor sends nothing.
    """
    if version == 3:
        return TextResponder()
    if version == 4:
        return BinaryResponder()
    return None
