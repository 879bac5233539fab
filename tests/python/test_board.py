"""The board tool (sorvanta_comm_board) against the simulated board, for a chip
of each flash controller family.

Opening a board costs the bootloader entry (two one-second pauses) and the
handshake, so each family's board is opened once per module and the tests
that share it leave it as they found it.
"""

import io
import os
import random
import signal
import struct
import sys
import threading
import time

import pytest
from intelhex import IntelHex

import sorvanta_comm_board as board_tool
from sorvanta_comm_board import Board, ImageError
from sorvanta_comm_sim.board import BoardProcess
from sorvanta_comm_sim.board.chips import CHIPS, find_chip
from sorvanta_comm_sim.board.firmware import firmware_image

# NVM behind a boot loader, EFC with a boot-flash bit, EEFC without
# brown-out control. (The EEFC chips with it, the ATSAM9XE, have an ARM926
# core, which the monitor client's handshake does not accept.)
SAMD21 = find_chip("ATSAMD21G18A")

FAMILIES = {
    "nvm": "ATSAMD21G18A",
    "efc": "AT91SAM7SE256",
    "eefc": "ATSAM4S4",
}


class Open:
    """A simulated board and a Board on it."""

    def __init__(self, *args):
        self.sim = BoardProcess(*args)
        self.board = Board(self.sim.path, reset_on_close=False)
        self.chip = find_chip(args[args.index("--chip") + 1])

    def flash(self, tmp_path):
        path = tmp_path / "dump.bin"
        self.sim.command("dump %s" % path)
        return path.read_bytes()

    def close(self):
        self.board.close()
        self.sim.close()


@pytest.fixture(scope="module", params=sorted(FAMILIES), ids=sorted(FAMILIES))
def family(request):
    opened = Open("--chip", FAMILIES[request.param], "--no-extensions")
    yield opened
    opened.close()


def image_of(size, seed):
    return random.Random(seed).randbytes(size)


def firmware_of(chip, size, seed):
    """Random bytes behind a vector table the chip's core can start."""
    return firmware_image(chip, size, seed)


def test_chip_table_matches_an_independent_transcription():
    # The simulator keeps its own copy of the chip facts; a typo in either
    # shows here.
    native = {row["name"]: row for row in board_tool.chips()}
    assert sorted(native) == sorted(chip.name for chip in CHIPS)
    cores = {"arm7tdmi": "arm7", "arm926": "arm9"}
    for chip in CHIPS:
        row = native[chip.name]
        # The table's one flag: the boot-flash bit on EFC chips, brown-out
        # control on the others.
        flag = row["boot_flash"] if chip.controller == "efc" else row["brown_out"]
        assert (row["ids"], row["controller"], row["flash_address"], row["pages"],
                row["page_size"], row["planes"], row["lock_regions"], row["applet_address"],
                row["stack_address"], row["registers"], flag, cores.get(row["core"], row["core"]),
                row["usable_size"]) == (
            chip.ids, chip.controller, chip.flash_address, chip.pages, chip.page_size,
            chip.planes, chip.lock_regions, chip.applet_address, chip.stack_address,
            chip.registers, chip.flag, chip.core,
            chip.flash_size - (chip.flash_address - chip.flash_base)), chip.name
        nvm = chip.controller == "nvm"
        assert row["boot_flash"] is (chip.controller == "eefc" or chip.flag and not nvm)
        assert row["brown_out_lost_on_reset"] is nvm
        assert row["uf2_family"] == (0x68ED2B88 if nvm else None), chip.name


def test_info_describes_the_chip(family):
    chip = family.chip
    info = family.board.info()
    boot_loader = chip.flash_address - chip.flash_base
    assert info == {
        "chip": chip.name,
        "chip_id": chip.ids[0],
        "flash_base": chip.flash_base,
        "flash_size": chip.pages * chip.page_size,
        "page_size": chip.page_size,
        "pages": chip.pages - boot_loader // chip.page_size,
        "app_start": chip.flash_address,
        "lock_regions": chip.lock_regions,
        "locked": [],
        "security": False,
        # Set up by the simulated chips' fuses and option bits.
        "bod": {"nvm": True, "efc": False, "eefc": None}[chip.controller],
        "bor": {"nvm": False, "efc": False, "eefc": None}[chip.controller],
        "boot_flash": {"nvm": None, "efc": False, "eefc": False}[chip.controller],
        "lost_on_reset": ["bod", "bor"] if chip.controller == "nvm" else [],
    }


def test_read_back_equals_what_was_written_and_verify_never_writes(family, tmp_path):
    b, chip = family.board, family.chip
    image = firmware_of(chip, 5 * chip.page_size + 17, seed=chip.page_size)
    progress = []
    b.write(image, lambda done, total: progress.append((done, total)))
    assert progress[-1] == (6, 6)
    assert b.read(len(image)) == image
    whole = b.read()
    assert len(whole) == b.info()["pages"] * chip.page_size
    # Beyond the last written page the flash is erased. (The rest of that
    # page holds what the target's page buffer held.)
    assert whole[:len(image)] == image and set(whole[6 * chip.page_size:]) == {0xFF}

    before = family.flash(tmp_path)
    changed = bytearray(image)
    changed[-1] ^= 0x01
    assert b.verify(image) is True
    assert b.verify(bytes(changed)) is False
    assert family.flash(tmp_path) == before


def test_a_locked_region_refuses_the_write_with_the_core_message(family):
    b = family.board
    b.lock([0])
    assert b.info()["locked"] == [0]
    with pytest.raises(RuntimeError, match="^Flash page is locked$"):
        b.write(firmware_of(family.chip, 300, seed=1))
    b.unlock()
    assert b.info()["locked"] == []
    with pytest.raises(RuntimeError, match="^Invalid lock region$"):
        b.lock([1, family.chip.lock_regions])
    assert b.info()["locked"] == []  # nothing locked before the bad index was found


def hex_of(parts):
    ih = IntelHex()
    for address, data in parts:
        ih.puts(address, data)
    out = io.StringIO()
    ih.write_hex_file(out)
    return out.getvalue().encode()


def elf_of(segments):
    """A minimal little-endian ELF32 executable: (type, paddr, data, memsz) segments."""
    header_size, entry_size = 52, 32
    offset = header_size + entry_size * len(segments)
    tables, blobs = b"", b""
    for p_type, paddr, data, memsz in segments:
        tables += struct.pack("<8I", p_type, offset + len(blobs), paddr + 0x10000000, paddr,
                              len(data), memsz, 5, 4)
        blobs += data
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0, header_size, 0, 0, header_size,
                                 entry_size, len(segments), 40, 0, 0)
    return header + tables + blobs


def test_hex_and_elf_images_flash_the_same_bytes_as_the_binary(family, tmp_path):
    b, start = family.board, family.chip.flash_address
    first, second = image_of(700, seed=11), image_of(300, seed=12)
    binary = first + b"\xff" * 100 + second          # the gap is erased flash
    parts = [(start, first), (start + 800, second)]
    images = {
        "hex": hex_of(parts),
        # PT_LOAD segments by physical address; one without file contents
        # (.bss) and one of another type are not flash contents.
        "elf": elf_of([(1, start, first, 700), (1, start + 800, second, 300),
                       (1, 0x20000000, b"", 0x400), (4, 0x20001000, b"note", 4)]),
    }
    for kind, data in images.items():
        b.erase()
        path = tmp_path / ("image." + kind)
        path.write_bytes(data)
        b.write(str(path))
        assert b.read(len(binary)) == binary, kind
        assert b.verify(data) and b.verify(binary), kind


@pytest.mark.parametrize("where", ["over the boot loader or before the flash", "past the end"])
def test_a_misplaced_or_oversized_image_is_refused_before_any_erase(family, tmp_path, where):
    b, chip = family.board, family.chip
    end = chip.flash_address + b.info()["pages"] * chip.page_size
    address = chip.flash_address - 16 if where.startswith("over") else end - 16
    before = family.flash(tmp_path)
    with pytest.raises(ImageError) as error:
        b.write(hex_of([(address, b"\x00" * 32)]))
    assert str(error.value) == ("image data at 0x%08X-0x%08X lies outside the usable flash "
                                "0x%08X-0x%08X" % (address, address + 31, chip.flash_address,
                                                   end - 1))
    oversized = b"\x00" * (end - chip.flash_address + 1)
    with pytest.raises(RuntimeError, match=r"^file operation exceeds flash size \(image of "):
        b.write(oversized)
    assert family.flash(tmp_path) == before


def uf2_of(parts, family=0x68ED2B88, flags=0x2000, drop_last=False):
    """A UF2 file: 256 data bytes per 512-byte block, as UF2 writers do."""
    chunks = [(address + i, data[i:i + 256]) for address, data in parts
              for i in range(0, len(data), 256)]
    blocks = [struct.pack("<8I", 0x0A324655, 0x9E5D5157, flags, address, len(chunk), number,
                          len(chunks), family) + chunk.ljust(476, b"\0")
              + struct.pack("<I", 0x0AB16F30)
              for number, (address, chunk) in enumerate(chunks)]
    return b"".join(blocks[:-1] if drop_last else blocks)


def test_uf2_images_are_placed_by_their_blocks_on_the_chips_of_their_family(family, tmp_path):
    b, chip = family.board, family.chip
    start = chip.flash_address
    first, second = image_of(600, seed=21), image_of(100, seed=22)
    image = uf2_of([(start, first), (start + 1024, second)])
    before = family.flash(tmp_path)
    if chip.controller != "nvm":
        with pytest.raises(ImageError, match="^UF2 image of family 0x68ED2B88: the %s takes no "
                           "UF2 images$" % chip.name):
            b.write(image)
        assert family.flash(tmp_path) == before
        return
    b.write(image)
    assert b.read(1124) == first + b"\xff" * 424 + second
    assert b.verify(image)
    refusals = [
        (uf2_of([(start, first)], family=0xE48BFF56),
         "^UF2 image of family 0xE48BFF56: the ATSAMD21G18A takes family 0x68ED2B88$"),
        (uf2_of([(start, first)], flags=0),
         "^UF2 block 0 names no family \\(flag 0x2000 clear; word 7 is 0x68ED2B88\\)"),
        (uf2_of([(start, first)], drop_last=True), "^the UF2 image holds 2 of its 3 blocks"),
        (uf2_of([(start, first)])[:700], "not whole 512-byte blocks: truncated\\?$"),
        (uf2_of([(start - 256, first)]), "^image data at 0x00001F00-.* lies outside the usable"),
    ]
    written = family.flash(tmp_path)
    for data, message in refusals:
        with pytest.raises(ImageError, match=message):
            b.write(data)
    assert family.flash(tmp_path) == written


NOT_FIRMWARE = [
    # (image for a Cortex-M chip at its flash address, the check that fails)
    (b"notes\n", "6 bytes are too few for a vector table"),
    (struct.pack("<II", 0x20008002, 0x2009), "word 0, the initial stack pointer 0x20008002, "
     "is not a 4-byte aligned address in SRAM"),
    (struct.pack("<II", 0x10008000, 0x2009), "word 0, the initial stack pointer 0x10008000"),
    (struct.pack("<II", 0x40000000, 0x2009), "word 0, the initial stack pointer 0x40000000"),
    (struct.pack("<II", 0x20008000, 0x2008), "word 1, the reset address 0x00002008, is even"),
    (struct.pack("<II", 0x20008000, 0x2011) + bytes(8), "word 1, the reset address "
     "0x00002011, lies outside the image (0x00002000-0x0000200F)"),
    (struct.pack("<II", 0x20008000, 0x1FFF), "word 1, the reset address 0x00001FFF, lies "
     "outside"),
]


@pytest.mark.parametrize("image,check", NOT_FIRMWARE)
def test_a_raw_image_must_start_with_a_cortex_m_vector_table(image, check):
    chip = board_tool.images.chip_row("ATSAMD21G18A")
    assert board_tool.images.firmware_fault(image, chip).startswith(check)
    assert board_tool.images.firmware_fault(struct.pack("<II", 0x3FFFFFFC, 0x200F) + bytes(8),
                                            chip) is None


B, LDR_PC = 0xEA000010, 0xE59FF018
ARM_VECTORS = [
    ([B] * 8, None),
    ([LDR_PC] * 5 + [0x12345678] + [LDR_PC, 0xE51FF004], None),  # word 5 is reserved
    ([B] * 3 + [0xE1A00000] + [B] * 4, "word 3 (0xE1A00000) of the exception vectors is "
     "neither a branch nor a load of the PC"),
    ([B] * 7 + [0xEB000010], "word 7 (0xEB000010)"),        # BL is no vector
    ([B] * 7, "28 bytes are too few for the ARM exception vectors"),
]


@pytest.mark.parametrize("words,check", ARM_VECTORS)
def test_a_raw_image_must_start_with_arm_exception_vectors(words, check):
    chip = board_tool.images.chip_row("AT91SAM7SE256")
    fault = board_tool.images.firmware_fault(struct.pack("<%dI" % len(words), *words), chip)
    assert fault == check if check is None else fault.startswith(check)


def test_a_raw_image_that_is_no_firmware_is_refused_before_the_erase_unless_forced(family,
                                                                                 tmp_path):
    b, chip = family.board, family.chip
    notes = tmp_path / "notes.txt"
    notes.write_bytes(b"Buy milk and two new boards.\n" * 4)
    before = family.flash(tmp_path)
    with pytest.raises(board_tool.NotFirmwareError) as error:
        b.write(str(notes))
    # The chips whose monitor cannot start their firmware wait in it.
    waits = "" if chip.controller == "nvm" else ("; the board waits in its boot monitor "
                                                 "(power-cycle it to start its firmware)")
    check = ("word 0, the initial stack pointer 0x20797542" if chip.core.startswith("cortex")
             else "word 0 (0x20797542) of the exception vectors")
    assert str(error.value).startswith("the image does not look like firmware for the %s: %s"
                                       % (chip.name, check))
    assert str(error.value).endswith("%s (force=True writes it anyway)" % waits)
    assert family.flash(tmp_path) == before
    b.write(str(notes), force=True)
    assert b.read(len(notes.read_bytes())) == notes.read_bytes()


def test_incomplete_hex_and_truncated_elf_files_say_so(tmp_path):
    start = 0x2000
    hex_text = hex_of([(start, image_of(300, seed=31))])
    assert hex_text.rstrip().endswith(b":00000001FF")
    without_end = hex_text.rstrip()[:-len(b":00000001FF")]
    with pytest.raises(ImageError, match="^Intel HEX file has no end-of-file record: "
                       "incomplete\\?$"):
        board_tool.load_image(without_end, start, 0x3E000)
    elf = elf_of([(1, start, image_of(300, seed=32), 300)])
    for cut in (30, 60, 100, len(elf) - 1):
        with pytest.raises(ImageError, match="^the ELF image is truncated: %d bytes" % cut):
            board_tool.load_image(elf[:cut], start, 0x3E000)
    path = tmp_path / "firmware.elf"
    path.write_bytes(elf)
    assert board_tool.load_image(str(path), start, 0x3E000)[:300] == image_of(300, seed=32)


@pytest.mark.parametrize("path,message", [
    ("/dev/zero", "^firmware image /dev/zero is not a regular file$"),
    ("/tmp", "Is a directory"),
])
def test_an_image_path_that_is_no_regular_file_is_refused(path, message):
    with pytest.raises((ImageError, OSError), match=message):
        board_tool.load_image(path, 0x2000, 0x3E000)


def test_an_image_larger_than_any_chips_flash_is_refused_without_reading_it_all(tmp_path):
    largest = max(row["usable_size"] for row in board_tool.chips())
    assert largest == 1 << 20
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: reading all of it would take a gigabyte
    with pytest.raises(ImageError, match=r"^file operation exceeds flash size \(%s holds more "
                       "than 1048576 bytes" % big):
        board_tool.load_image(str(big), 0x2000, 0x3E000)


@pytest.mark.parametrize("chip,bod,boot_flash", [
    ("ATSAMD21G18A", True, False),   # the NVM controller has no boot-flash bit
    ("AT91SAM7SE256", True, True),
    ("ATSAM4S4", False, True),       # no brown-out control on this EEFC chip
])
def test_security_and_option_bits_reach_the_board(chip, bod, boot_flash):
    opened = Open("--chip", chip, "--no-extensions")
    try:
        b = opened.board
        for setting, available in (("bod", bod), ("bor", bod), ("boot_flash", boot_flash)):
            setter = getattr(b, "set_" + setting)
            if not available:
                with pytest.raises(RuntimeError, match="cannot be set on the %s$" % chip):
                    setter(True)
                assert b.info()[setting] is None
                continue
            for state in (True, False, True):
                setter(state)
                assert b.info()[setting] is state, (setting, state)
        with pytest.raises(ValueError):
            b.set_security()
        assert opened.sim.stats()["security"] is False
        b.set_security(confirm=True)
        assert b.info()["security"] is True
        assert opened.sim.stats()["security"] is True
    finally:
        opened.close()


def test_ctrl_c_stops_a_read_at_the_next_page_without_the_interpreter_lock():
    # 50 ms per reply: reading all of the flash (62 transfers) takes seconds.
    opened = Open("--chip", "ATSAMD21G18A", "--reply-delay-ms", "50")
    try:
        b = opened.board
        ticks = []
        stop = threading.Event()

        def other_thread():
            while not stop.wait(0.01):
                ticks.append(time.monotonic())

        worker = threading.Thread(target=other_thread)
        worker.start()
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        timer = threading.Timer(1.0, interrupt)
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                b.read()
            stopped = time.monotonic()
        finally:
            stop.set()
            worker.join()
            timer.cancel()
        assert sent and stopped - sent[0] < 1.0
        # Other threads ran during the read.
        assert len([t for t in ticks if t < sent[0]]) >= 20
        # The board is still in its monitor and answers.
        assert b.info()["chip"] == "ATSAMD21G18A"
        assert len(b.read(100)) == 100
    finally:
        opened.close()


def test_leaving_the_with_block_starts_the_firmware_unless_erased():
    with BoardProcess("--chip", "ATSAMD21G18A") as sim:
        with Board(sim.path) as b:
            b.write(firmware_of(SAMD21, 1000, seed=2))
        assert sim.stats()["resets"] == 1
        with Board(sim.path) as b:
            b.erase()
        with Board(sim.path, reset_on_close=False) as b:
            b.info()
        assert sim.stats()["resets"] == 1
        # A failed write leaves nothing to start; a refused setting leaves the
        # firmware as it was.
        sim.command("lock 0x1")
        with pytest.raises(RuntimeError, match="^Flash page is locked$"):
            with Board(sim.path) as b:
                b.write(firmware_of(SAMD21, 1000, seed=3))
        assert sim.stats()["resets"] == 1
        sim.command("lock 0x0")
        with Board(sim.path) as b:
            b.write(firmware_of(SAMD21, 1000, seed=4))
            with pytest.raises(RuntimeError, match="cannot be set"):
                b.set_boot_flash(True)
        assert sim.stats()["resets"] == 2


@pytest.mark.parametrize("call,error", [
    (lambda b: b.read(1.5), TypeError),
    (lambda b: b.read(-1), ValueError),
    (lambda b: b.lock("0,1"), TypeError),
    (lambda b: b.lock([True]), TypeError),
    (lambda b: b.unlock([-1]), ValueError),
    (lambda b: b.read(None, progress=42), TypeError),
    (lambda b: b.verify(12), TypeError),
])
def test_bad_arguments_are_refused_before_the_board_is_touched(family, call, error):
    sent = family.sim.stats()["commands"]
    with pytest.raises(error):
        call(family.board)
    assert family.sim.stats()["commands"] == sent


def test_a_descriptor_that_is_no_usb_device_is_refused_and_stays_open():
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(RuntimeError):
            Board(read_end)
        os.fstat(read_end)  # still the caller's
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize("blocked,image", [
    (("intelhex",), b":0400000001020304F2\n:00000001FF\n"),
    (("elftools", "elftools.elf", "elftools.elf.elffile"), b"\x7fELF" + bytes(60)),
], ids=["hex", "elf"])
def test_without_the_board_extra_the_error_names_it(monkeypatch, blocked, image):
    for name in blocked:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImageError) as error:
        board_tool.load_image(image, 0, 4096)
    assert "pip install 'sorvanta_comm_py[board]'" in str(error.value)
    assert board_tool.load_image(b"raw bytes", 0, 4096) == b"raw bytes"  # raw needs nothing
