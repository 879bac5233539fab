"""FlashTool end to end against the simulated board (a separate process).

Every flashing call passes through the bootloader entry with its two
one-second pauses, so the runs here are few and each checks a lot.
"""

import os
import random
import time
import traceback

import pytest

from sorvanta_comm_py import FlashTool
from sorvanta_comm_sim.board import BoardProcess

SAMD21 = ("--chip", "ATSAMD21G18A")
# The ATSAM3X8 ID the monitor client knows how to reset.
SAM3X8 = ("--chip", "ATSAM3X8", "--chip-id", "0x285E0A60")
# An EFC chip: its monitor cannot reset it, so it stays in the monitor.
SAM7S = ("--chip", "AT91SAM7S256")
NO_EXTENSIONS = ("--no-extensions",)
NVM_FLASH_ADDRESS = 0x2000


@pytest.fixture
def board_factory(tmp_path):
    started = []

    def start(*args):
        board = BoardProcess(*args)
        started.append(board)
        return board

    yield start
    for board in started:
        board.close()


def flash_contents(board, tmp_path, name="flash.bin"):
    path = tmp_path / name
    board.command("dump %s" % path)
    return path.read_bytes()


def image_of(size, seed):
    return random.Random(seed).randbytes(size)


def page_series(pages):
    """Progress of one page-by-page pass: every tenth of the pages, then the end."""
    step = pages // 10 if pages >= 10 else 1
    return [(i, pages) for i in range(0, pages, step)] + [(pages, pages)]


def block_series(pages, page_size):
    """Progress of a write in 4096-byte blocks."""
    per_block = 4096 // page_size
    return [(min(done, pages), pages) for done in range(per_block, pages + per_block, per_block)]


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, done, total):
        assert type(done) is int and type(total) is int
        self.calls.append((done, total))


@pytest.mark.parametrize("chip,extensions,source,size,flash_offset,page_size", [
    (SAMD21, False, "file", 5000, NVM_FLASH_ADDRESS, 64),
    (SAMD21, True, "bytes", 10000, NVM_FLASH_ADDRESS, 64),
    (SAM3X8, False, "bytes", 6000, 0, 256),
    # The ROM monitor of these chips has no buffer-write command.
    (SAM3X8, True, "file", 12345, 0, 256),
    # A monitor with every extension: 4 KB blocks copied into the EEFC flash.
    (SAM3X8 + ("--version-text", "v2.0 [Arduino:XYZ] Sep 10 2020 10:11:12"), True, "bytes",
     9000, 0, 256),
    # A real UART: the USB-speed handshake fails, the fallback speed with
    # auto-baud and XMODEM blocks takes over.
    (SAMD21 + ("--link", "uart"), False, "bytes", 2000, NVM_FLASH_ADDRESS, 64),
    (SAM7S, False, "bytes", 3000, 0, 256),
], ids=["samd21-file-plain", "samd21-bytes-extended", "sam3x8-bytes-plain",
        "sam3x8-file-checksum", "sam3x8-bytes-buffer-write", "samd21-uart-bytes-plain",
        "sam7s-efc-bytes-plain"])
def test_flashes_the_image_and_resets_the_chip(board_factory, tmp_path, chip, extensions, source,
                                               size, flash_offset, page_size):
    args = chip
    if not extensions:
        args += NO_EXTENSIONS
    elif chip == SAM3X8:
        args += ("--version-text", "v2.0 [Arduino:XZ] Sep 10 2020 10:11:12")
    board = board_factory(*args)
    before = flash_contents(board, tmp_path, "before.bin")
    image = image_of(size, seed=size)
    progress = Recorder()
    tool = FlashTool()
    if source == "file":
        path = tmp_path / "firmware.bin"
        path.write_bytes(image)
        tool.flash_firmware(board.path, str(path), progress)
    else:
        tool.flash_firmware_memory(board.path, image, progress)

    after = flash_contents(board, tmp_path)
    assert after[flash_offset:flash_offset + size] == image
    assert after[:flash_offset] == before[:flash_offset]  # the boot loader is untouched
    pages = -(-size // page_size)
    assert all(0 <= done <= total == pages for done, total in progress.calls)
    if not extensions:
        expected = page_series(pages) * 2  # writing, then verifying
    elif chip[:2] == SAMD21 or "[Arduino:XYZ]" in " ".join(chip):
        expected = block_series(pages, page_size)  # verified by checksums, silently
    else:
        expected = page_series(pages)  # written page by page, verified by checksums
    assert progress.calls == expected
    assert board.stats()["resets"] == (0 if chip == SAM7S else 1)


def test_board_running_its_application_is_reset_into_the_monitor(board_factory, tmp_path):
    board = board_factory(*SAMD21, "--app")
    assert board.stats()["mode"] == "application"
    image = image_of(3000, seed=7)
    FlashTool().flash_firmware_memory(board.path, image)
    stats = board.stats()
    assert stats["touches"] == 1
    assert stats["resets"] == 1
    assert stats["mode"] == "application"  # the new firmware runs
    after = flash_contents(board, tmp_path)
    assert after[NVM_FLASH_ADDRESS:NVM_FLASH_ADDRESS + len(image)] == image


def test_unsupported_chip(board_factory):
    board = board_factory("--chip", "ATSAM3X8", "--chip-id", "0x10010100")
    with pytest.raises(RuntimeError) as error:
        FlashTool().flash_firmware_memory(board.path, b"\x01" * 64)
    assert str(error.value) == "Flash for chip ID is not supported"


def test_unknown_chip_id_is_named(board_factory):
    board = board_factory("--chip", "ATSAM3X8", "--chip-id", "0x12345678")
    with pytest.raises(RuntimeError) as error:
        FlashTool().flash_firmware_memory(board.path, b"\x01" * 64)
    assert str(error.value) == ("Failed to connect to device on port %s: chip ID 0x12345678 is "
                                "not supported" % board.path)


def test_empty_port_name_fails_at_once():
    started = time.monotonic()
    with pytest.raises(RuntimeError) as error:
        FlashTool().flash_firmware_memory("", b"\x01" * 64)
    assert str(error.value) == "Cannot open serial port: "
    assert time.monotonic() - started < 1.0  # no bootloader-entry pauses, no handshake


USABLE_SAMD21 = (4096 - 128) * 64


@pytest.mark.parametrize("image,message", [
    (b"", "Firmware image is empty"),
    (b"\x01" * (USABLE_SAMD21 + 1), "file operation exceeds flash size (image of %d bytes, "
     "usable flash of %d bytes)" % (USABLE_SAMD21 + 1, USABLE_SAMD21)),
], ids=["empty", "one-byte-too-large"])
def test_image_that_cannot_be_flashed_is_refused_before_the_erase(board_factory, tmp_path, image,
                                                                   message):
    board = board_factory(*SAMD21, "--flash-fill", "0x00")
    before = flash_contents(board, tmp_path, "before.bin")
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    with pytest.raises(RuntimeError) as error:
        FlashTool().flash_firmware(board.path, str(path))
    assert str(error.value) == message
    assert flash_contents(board, tmp_path) == before
    assert board.stats()["resets"] == 0


@pytest.mark.parametrize("chip,lock", [
    (SAMD21 + NO_EXTENSIONS, "lock 0x1"),
    (SAMD21, "lock 0x1"),               # the monitor's erase and buffer-write commands
    (SAM7S, "lock 0 0x1"),
    (SAM3X8 + NO_EXTENSIONS, "lock 0 0x1"),
], ids=["nvm", "nvm-extensions", "efc", "eefc"])
def test_locked_region_is_reported_and_the_board_stays_in_its_monitor(board_factory, chip, lock):
    board = board_factory(*chip)
    board.command(lock)
    with pytest.raises(RuntimeError) as error:
        FlashTool().flash_firmware_memory(board.path, image_of(640, seed=3))
    assert str(error.value) == "Flash page is locked"
    assert board.stats()["resets"] == 0


def test_exception_in_the_callback_stops_the_flash_and_reaches_the_caller(board_factory):
    board = board_factory(*SAMD21, *NO_EXTENSIONS)
    calls = []

    def refuse(done, total):
        calls.append((done, total))
        raise ValueError("progress refused")

    with pytest.raises(ValueError) as error:
        FlashTool().flash_firmware_memory(board.path, image_of(2000, seed=5), refuse)
    assert str(error.value) == "progress refused"
    assert "refuse" in "".join(traceback.format_tb(error.value.__traceback__))
    assert calls == [(0, 32)]
    stats = board.stats()
    assert stats["resets"] == 0
    assert stats["counts"].get("S", 0) == 1  # the word-copy upload; no page was loaded
