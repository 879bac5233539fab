"""Every wire protocol streams through a session on a simulated sensor; the
enciphered protocol decodes frames enciphered here by `cryptography`."""

import os
import struct

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import sorvanta_comm_py as sc

# The key the module is built with (SORVANTA_COMM_AES_KEY; this is its default).
KEY = bytes.fromhex(os.environ.get("SORVANTA_COMM_AES_KEY") or "2B7E151628AED2A6ABF7158809CF4F3C")


def enciphered_frame(values, count=None):
    count = len(values) if count is None else count
    length = 16 * (count // 16 + 1)
    plain = struct.pack("<%dH" % len(values), *values).ljust(length, b"\0")[:length]
    encryptor = Cipher(algorithms.AES(KEY), modes.ECB()).encryptor()
    return b"\xff\xff" + struct.pack("<H", count) + encryptor.update(plain) + encryptor.finalize()


def session_on(sensor, version):
    s = sc.SorvantaComms()
    s.init(str(version))
    s.connect(sensor.path)
    return s


@pytest.mark.parametrize("version", [0, 1, 2, 3, 4])
def test_every_protocol_streams(sensor_factory, version):
    sensor = sensor_factory(protocol=version, channels=16, rate=200)
    s = session_on(sensor, version)
    first = s.read_raw(1000)
    second = s.read_raw(1000)
    assert len(first) == 16 and first[1:] == [1000.0 + c for c in range(1, 16)]
    assert second[0] > first[0]  # fresh frames, counted in value 0


@pytest.mark.parametrize("count, expected", [
    (8, 8),
    (16, 16),
    (17, 16),  # 32 bytes deciphered hold 16 values; the 17th was never sent
    (5, 5),
])
def test_enciphered_frames_decode(sensor_factory, count, expected):
    sensor = sensor_factory(protocol=2, channels=count, paused=True)
    s = session_on(sensor, 2)
    values = [(40503 * (i + 1)) & 0xFFFF for i in range(count)]
    sensor.send(enciphered_frame(values))
    assert s.read_raw(2000) == [float(v) for v in values[:expected]]


def test_enciphered_stream_resumes_after_a_refused_count(sensor_factory):
    sensor = sensor_factory(protocol=2, channels=4, paused=True)
    s = session_on(sensor, 2)
    # A count of 1024 is refused without reading on: its ciphertext is taken as headers.
    sensor.send(b"\xff\xff\x00\x04" + enciphered_frame([1, 2, 3, 4]))
    assert s.read_raw(2000) == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("version", [1, 2, 4])
def test_binary_frames_after_a_stray_byte(sensor_factory, version):
    sensor = sensor_factory(protocol=version, channels=4, paused=True)
    s = session_on(sensor, version)
    if version == 2:
        frame = enciphered_frame([1, 2, 3, 4])
    else:
        frame = b"\xff\xff\x04\x00" + struct.pack("<4H", 1, 2, 3, 4)
    sensor.send(b"\x00" + frame)
    assert s.read_raw(2000) == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("version", [0, 3])
def test_text_line_cut_by_a_pause_is_one_sample(sensor_factory, version):
    sensor = sensor_factory(protocol=version, channels=2, paused=True)
    s = session_on(sensor, version)
    sensor.send(b"12")
    assert s.read_raw(300) == []  # no sample of the half line
    sensor.send(b"34,56\n321,6x4\n")
    assert s.read_raw(2000) == [1234.0, 56.0]
    assert s.read_raw(300) == []  # "6x4" is not a number: the line is dropped
