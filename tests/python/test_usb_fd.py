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


# Each makes (descriptors to connect to, the caller's descriptors among them,
# and the content the caller's file must still hold, or None).
def minus_one(tmp_path):
    return [-1], [], None


def closed_number(tmp_path):
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    return [fd], [], None


def regular_file(content):
    def make(tmp_path):
        path = tmp_path / "device"
        path.write_bytes(content)
        fd = os.open(path, os.O_RDWR)
        return [fd], [fd], content
    return make


def pipe_ends(tmp_path):
    read_end, write_end = os.pipe()
    os.write(write_end, b"\x12\x01" * 40)
    return [read_end, write_end], [read_end, write_end], None


def character_device_that_is_not_usb(tmp_path):
    fd = os.open(os.devnull, os.O_RDWR)
    return [fd], [fd], None


DESCRIPTORS = {
    "minus-one": minus_one,
    "closed-number": closed_number,
    "empty-file": regular_file(b""),
    "text-file": regular_file(b"not a usb device\n" * 8),
    "file-of-cdc-descriptors": regular_file(cdc_data_interface_descriptors()),
    "pipe-ends": pipe_ends,
    "dev-null": character_device_that_is_not_usb,
}


@pytest.mark.parametrize("make", DESCRIPTORS.values(), ids=DESCRIPTORS.keys())
def test_a_descriptor_that_is_not_a_usb_device_is_refused_and_left_open(tmp_path, make):
    descriptors, owned, content = make(tmp_path)
    try:
        for fd in descriptors:
            s = sc.SorvantaComms()
            with pytest.raises(RuntimeError) as error:
                s.connect(fd)
            assert str(error.value) == f"Cannot open USB device (fd): {fd}"
            assert s.is_connected() is False
        for fd in owned:
            os.fstat(fd)  # still the caller's
        if content is not None:
            assert os.pread(owned[0], len(content) + 1, 0) == content
    finally:
        for fd in owned:
            os.close(fd)
