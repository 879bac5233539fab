"""The FlashTool class: its face to Python and the errors that need no board."""

import os
import pty
import tty

import pytest

import sorvanta_comm_py
from sorvanta_comm_py import FlashTool

FD_NOTE = (" The caller retains ownership of the fd. Note: the 1200-baud reset re-enumerates an "
           "application-mode board, so the first attempt FAILS and the fd dies; re-select the "
           "now-bootloader device (fresh fd) and flash again to succeed.")

DOCS = {
    "flash_firmware": [
        "Flashes firmware from file to device via a serial port name",
        "Flashes firmware from file to device using an already-open USB file descriptor "
        "(Android UsbManager)." + FD_NOTE,
    ],
    "flash_firmware_memory": [
        "Flashes firmware from memory to device via a serial port name",
        "Flashes firmware from memory to device using an already-open USB file descriptor "
        "(Android UsbManager)." + FD_NOTE,
    ],
}

CALLBACK = "collections.abc.Callable[[typing.SupportsInt, typing.SupportsInt], None]"


def test_class_docstrings_and_version(library_version):
    assert FlashTool.__doc__ == "FlashTool wrapper"
    assert "Constructs FlashTool object" in FlashTool.__init__.__doc__
    assert FlashTool.version == library_version
    assert FlashTool().version == sorvanta_comm_py.SorvantaComms.version
    with pytest.raises(AttributeError):
        FlashTool().anything = 1


@pytest.mark.parametrize("name,image", [
    ("flash_firmware", "firmware_path: str"),
    ("flash_firmware_memory", "binary_data: bytes"),
])
def test_overloads_in_order_with_their_docstrings(name, image):
    rest = "%s, progress_callback: %s = None) -> None" % (image, CALLBACK)
    port_doc, fd_doc = DOCS[name]
    assert getattr(FlashTool, name).__doc__ == (
        "%s(*args, **kwargs)\nOverloaded function.\n\n"
        "1. %s(self: sorvanta_comm_py.FlashTool, port: str, %s\n\n%s\n\n"
        "2. %s(self: sorvanta_comm_py.FlashTool, fd: typing.SupportsInt, %s\n\n%s\n"
    ) % (name, name, rest, port_doc, name, rest, fd_doc)


def test_arguments_of_the_wrong_type_do_not_match():
    tool = FlashTool()
    with pytest.raises(TypeError):
        tool.flash_firmware_memory("/dev/ttyNOSUCH9", bytearray(b"abc"))
    with pytest.raises(TypeError):
        tool.flash_firmware_memory("/dev/ttyNOSUCH9", b"abc", 42)
    with pytest.raises(TypeError):
        tool.flash_firmware(7.0, "/nonexistent.bin")
    with pytest.raises(TypeError):
        tool.flash_firmware("/dev/ttyNOSUCH9", b"/nonexistent.bin")
    with pytest.raises(TypeError):
        tool.flash_firmware_memory(b"/dev/ttyNOSUCH9", b"abc")


def test_missing_file_is_reported_for_both_forms():
    tool = FlashTool()
    for target in ("/dev/ttyNOSUCH9", 7):
        with pytest.raises(RuntimeError) as error:
            tool.flash_firmware(target, "/nonexistent/fw.bin")
        assert str(error.value) == "Failed to open firmware file: /nonexistent/fw.bin"


def test_missing_device_cannot_be_opened():
    with pytest.raises(RuntimeError) as error:
        FlashTool().flash_firmware_memory("/dev/ttyNOSUCH9", b"\x01\x02", lambda d, t: None)
    assert str(error.value) == "Cannot open serial port: /dev/ttyNOSUCH9"


def test_an_int_selects_the_descriptor_form():
    # A pipe is no USB device: the serial layer refuses it, and the
    # descriptor stays the caller's.
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(RuntimeError) as error:
            FlashTool().flash_firmware_memory(read_end, b"\x01")
        assert "Cannot open serial port" not in str(error.value)
        os.fstat(read_end)
    finally:
        os.close(read_end)
        os.close(write_end)


def _descriptors_of(path):
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + name) == path:
                found.append(int(name))
        except OSError:
            pass
    return found


def test_silent_port_fails_to_connect():
    # Nobody answers on this pty, so no other process is needed.
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    calls = []
    try:
        with pytest.raises(RuntimeError) as error:
            FlashTool().flash_firmware_memory(path, b"\x01" * 100, lambda d, t: calls.append((d, t)))
        assert str(error.value) == "Failed to connect to device on port " + path
        assert calls == []
        # The port is closed again: only the test's own descriptor of it is
        # left (other descriptors of the process come and go with other tests).
        assert _descriptors_of(path) == [slave]
    finally:
        os.close(master)
        os.close(slave)


CONTAINERS = [
    ("Intel HEX", b":0400000001020304F2\n:00000001FF\n"),
    ("Intel HEX", b"\r\n:1020000000000000000000000000000000000000D0\r\n"),
    ("ELF", b"\x7fELF\x01\x01\x01" + bytes(100)),
    ("UF2", b"UF2\n" + bytes.fromhex("57515d9e") + bytes(500) + bytes.fromhex("306fb10a")),
]


@pytest.mark.parametrize("name,image", CONTAINERS, ids=["hex", "hex-crlf", "elf", "uf2"])
def test_an_image_file_that_is_no_raw_binary_is_refused_before_the_port(tmp_path, name, image):
    # The port is a pty nobody answers: touching it would fail differently,
    # and would take the seconds of the bootloader entry.
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    master, slave = pty.openpty()
    read_end, write_end = os.pipe()
    tool = FlashTool()
    calls = [lambda port: tool.flash_firmware(port, str(path)),
             lambda port: tool.flash_firmware_memory(port, image)]
    try:
        for call in calls:
            for port in (os.ttyname(slave), read_end):
                with pytest.raises(ValueError) as error:
                    call(port)
                assert str(error.value) == (
                    "The firmware image is %s %s file, not a raw binary: FlashTool writes images "
                    "as they are; the board tool (sorvanta_comm_board.Board.write, or `sorvanta "
                    "flash`) places it by its addresses" % ("a" if name == "UF2" else "an", name))
        os.set_blocking(master, False)
        with pytest.raises(BlockingIOError):
            os.read(master, 1)  # nothing was sent
    finally:
        for fd in (master, slave, read_end, write_end):
            os.close(fd)


@pytest.mark.parametrize("image", [
    b":0400000001020304F3\n",      # a checksum that does not hold
    b":zz\n", b"\x7fEL", b"UF2\n" + bytes(508),
])
def test_raw_images_that_only_resemble_a_container_are_written_as_they_are(image):
    with pytest.raises(RuntimeError, match="^Cannot open serial port: /dev/ttyNOSUCH9$"):
        FlashTool().flash_firmware_memory("/dev/ttyNOSUCH9", image)
