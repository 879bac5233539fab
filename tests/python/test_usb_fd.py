"""connect(fd) with descriptors that are not USB devices: a clear error, no
crash, and the caller's descriptor is left open."""
import os
import struct

import pytest

import sorvanta_comm_py as sc


def cdc_data_interface_descriptors():
    device = bytes([18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64]) + struct.pack("<HHH", 0x03EB, 0x6124, 0x100) + bytes([1, 2, 3, 1])
    interface = bytes([9, 4, 0, 0, 2, 10, 0, 0, 0])
    endpoints = bytes([7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0])
    config = bytes([9, 2]) + struct.pack("<H", 9 + len(interface) + len(endpoints)) + bytes([1, 1, 0, 0x80, 50])
    return device + config + interface + endpoints


def expect_refused(fd):
    s = sc.SorvantaComms()
    with pytest.raises(RuntimeError) as error:
        s.connect(fd)
    assert str(error.value) == f"Cannot open USB device (fd): {fd}"
    assert s.is_connected() is False


def test_minus_one():
    expect_refused(-1)


def test_closed_number():
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    expect_refused(fd)


@pytest.mark.parametrize("content", [b"", b"not a usb device\n" * 8, cdc_data_interface_descriptors()],
                         ids=["empty", "text", "cdc-descriptors"])
def test_regular_file(tmp_path, content):
    path = tmp_path / "device"
    path.write_bytes(content)
    fd = os.open(path, os.O_RDWR)
    try:
        expect_refused(fd)
        os.fstat(fd)  # still the caller's
        assert os.pread(fd, len(content) + 1, 0) == content
    finally:
        os.close(fd)


def test_pipe_ends():
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"\x12\x01" * 40)
        expect_refused(read_end)
        expect_refused(write_end)
        os.fstat(read_end)
        os.fstat(write_end)
    finally:
        os.close(read_end)
        os.close(write_end)


def test_character_device_that_is_not_usb():
    fd = os.open(os.devnull, os.O_RDWR)
    try:
        expect_refused(fd)
        os.fstat(fd)
    finally:
        os.close(fd)
