"""Register access through a session while the simulated sensor streams.

The simulator's special addresses (sorvanta_comm_sim.registers): 900 fails with
the code given as id, 901 never answers, 902 answers malformed.
"""

import time

import pytest

import sorvanta_comm_py as sc
from sorvanta_comm_sim import registers


def streaming_session(sensor_factory, version):
    sensor = sensor_factory(protocol=version, channels=8, rate=200)
    s = sc.SorvantaComms()
    s.init(str(version))
    s.connect(sensor.path)
    assert s.read_raw(1000)
    return s


@pytest.mark.parametrize("version", [3, 4])
def test_write_then_read_back_while_streaming(sensor_factory, version):
    s = streaming_session(sensor_factory, version)
    assert s.read_register(5, 7) == bytes([7, 5])
    s.write_register(10, 3, b"\x01\xab\xff")
    assert s.read_register(10, 3, timeout=1000) == b"\x01\xab\xff"
    s.write_register(address=10, id=4, data=b"", timeout=1000)
    assert s.read_register(address=10, id=4, timeout=1000) == b""
    before = s.read_raw(1000)
    after = s.read_raw(1000)
    assert len(after) == 8 and after[0] > before[0]


@pytest.mark.parametrize("version, call, message", [
    (4, lambda s: s.read_register(registers.ERROR_ADDRESS, 7), "Register read error: 7"),
    (4, lambda s: s.write_register(registers.ERROR_ADDRESS, 9, b"\x01"), "Register write error: 9"),
    (4, lambda s: s.read_register(registers.MALFORMED_ADDRESS, 1), "Register read error: 407"),
    (4, lambda s: s.read_register(registers.MALFORMED_ADDRESS, 4), "Register read error: 405"),
    (3, lambda s: s.read_register(registers.ERROR_ADDRESS, 12), "Register read error: 12"),
    (3, lambda s: s.read_register(registers.MALFORMED_ADDRESS, 0), "Register read error: 2"),
    (3, lambda s: s.read_register(registers.MALFORMED_ADDRESS, 1), "Register read error: 406"),
    (4, lambda s: s.read_register(1, 2, timeout=0), "Timeout must be greater than 0 ms"),
    (4, lambda s: s.write_register(1, 2, b"", timeout=-5), "Timeout must be greater than 0 ms"),
], ids=["v4-error", "v4-write-error", "v4-cut", "v4-short", "v3-error", "v3-short",
        "v3-fields", "v4-timeout-0", "v4-timeout-negative"])
def test_register_errors(sensor_factory, version, call, message):
    s = streaming_session(sensor_factory, version)
    with pytest.raises(RuntimeError, match="^%s$" % message):
        call(s)
    assert s.read_register(5, 7, timeout=1000) == bytes([7, 5])  # the next request is answered


@pytest.mark.parametrize("version", [3, 4])
def test_silent_sensor_times_out(sensor_factory, version):
    s = streaming_session(sensor_factory, version)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Register read timeout$"):
        s.read_register(registers.SILENT_ADDRESS, 0, timeout=200)
    assert 0.2 <= time.monotonic() - start < 3
    with pytest.raises(RuntimeError, match="^Register write timeout$"):
        s.write_register(registers.SILENT_ADDRESS, 0, b"\x01", timeout=200)


def test_binary_protocol_has_no_registers(sensor_factory):
    s = streaming_session(sensor_factory, 1)
    with pytest.raises(RuntimeError, match="^Register read operation is not supported$"):
        s.read_register(5, 7)
    with pytest.raises(RuntimeError, match="^Register write operation is not supported$"):
        s.write_register(5, 7, b"\x01")
