import importlib.metadata
import time

import pytest

import sorvanta_comm_py as sc


def test_versions(library_version):
    assert sc.__version__ == importlib.metadata.version("sorvanta_comm_py")
    assert sc.SorvantaComms.version == library_version != sc.__version__
    assert sc.SorvantaComms().version == library_version
    assert sc.__doc__ is None
    names = {n for n in dir(sc) if not n.startswith("__")}
    assert names == {"FlashTool", "SorvantaComms"}


def test_class_docs_and_no_new_attributes():
    assert sc.SorvantaComms.__doc__ == "SorvantaComms wrapper"
    s = sc.SorvantaComms()
    with pytest.raises(AttributeError):
        s.extra = 1


SIGNATURES = {
    "__init__": ["__init__(self: sorvanta_comm_py.SorvantaComms) -> None",
                 "Constructs SorvantaComms object"],
    "init": ["init(self: sorvanta_comm_py.SorvantaComms, file_name: str = '') -> None",
             "Initialise sensor comms"],
    "read": ["read(self: sorvanta_comm_py.SorvantaComms, timeout: typing.SupportsInt = 500)"
             " -> list[float]", "Reads and returns data"],
    "read_raw": ["read_raw(self: sorvanta_comm_py.SorvantaComms, timeout: typing.SupportsInt = 500)"
                 " -> list[float]", "Reads and returns raw data"],
    "read_register": ["read_register(self: sorvanta_comm_py.SorvantaComms, address: "
                      "typing.SupportsInt, id: typing.SupportsInt, timeout: typing.SupportsInt = "
                      "500) -> bytes", "Reads register data"],
    "write_register": ["write_register(self: sorvanta_comm_py.SorvantaComms, address: "
                       "typing.SupportsInt, id: typing.SupportsInt, data: bytes, timeout: "
                       "typing.SupportsInt = 500) -> None", "Writes register data"],
    "is_connected": ["is_connected(self: sorvanta_comm_py.SorvantaComms) -> bool",
                     "Is sensor connected?"],
    "translate": ["translate(self: sorvanta_comm_py.SorvantaComms, raw: "
                  "collections.abc.Sequence[typing.SupportsFloat]) -> list[float]",
                  "Translate raw data sample into calibrated values"],
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures_and_docstrings(name):
    signature, doc = SIGNATURES[name]
    assert getattr(sc.SorvantaComms, name).__doc__ == "%s\n\n%s\n" % (signature, doc)


def test_overloads_in_order():
    connect = sc.SorvantaComms.connect.__doc__
    assert connect.index("connect(self: sorvanta_comm_py.SorvantaComms, port: str) -> None") < \
        connect.index("connect(self: sorvanta_comm_py.SorvantaComms, fd: typing.SupportsInt) -> None")
    assert "Connects to the sensor via a serial port name" in connect
    assert ("Connects to the sensor using an already-open USB file descriptor (Android UsbManager)."
            " The caller retains ownership of the fd and must keep the UsbDeviceConnection alive"
            " for the duration of the connection.") in connect
    zero = sc.SorvantaComms.zero.__doc__
    one = "zero(self: sorvanta_comm_py.SorvantaComms, taxel_ids: " \
          "collections.abc.Sequence[typing.SupportsInt]) -> None\n\nZeroes the sensor\n"
    two = "zero(self: sorvanta_comm_py.SorvantaComms, data_buf: collections.abc.Sequence[" \
          "collections.abc.Sequence[typing.SupportsFloat]], taxel_ids: " \
          "collections.abc.Sequence[typing.SupportsInt]) -> None\n\n" \
          "Zeroes the sensor with data from a buffer\n"
    assert one in zero and two in zero and zero.index(one) < zero.index(two)


@pytest.mark.parametrize("call", [
    lambda s: s.connect(7.0),
    lambda s: s.read_register(70000, 0),
    lambda s: s.read_register(-1, 0),
    lambda s: s.write_register(1, 2, bytearray(b"x")),
    lambda s: s.write_register(1, 2, memoryview(b"x")),
    lambda s: s.read(1.5),
    lambda s: s.read(2 ** 63),
    lambda s: s.zero("12"),
    lambda s: s.zero([2 ** 31]),
    lambda s: s.translate("123"),
    lambda s: s.translate([None]),
    lambda s: s.init(3),
], ids=["connect-float", "address-too-big", "address-negative",
        "data-bytearray", "data-memoryview", "timeout-float", "timeout-too-big", "zero-str",
        "taxel-too-big", "translate-str", "translate-none", "init-int"])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call(sc.SorvantaComms())


def test_defaults_and_keywords():
    s = sc.SorvantaComms()
    s.init()
    start = time.monotonic()
    assert s.read() == []
    assert time.monotonic() - start >= 0.45
    assert s.read_raw(timeout=0) == []
    assert s.translate(raw=[1.0, 2]) == []
    with pytest.raises(RuntimeError, match="^Serial port is not open$"):
        s.read_register(address=1, id=2, timeout=10)
    with pytest.raises(RuntimeError, match="^Serial port is not open$"):
        s.write_register(address=1, id=2, data=b"\x01", timeout=10)
    with pytest.raises(RuntimeError, match="^Could not zero the sensor$"):
        s.zero(taxel_ids=[])


def test_connect_overloads():
    s = sc.SorvantaComms()
    with pytest.raises(RuntimeError, match="^Cannot open serial port: /dev/nonexistent-sensor$"):
        s.connect("/dev/nonexistent-sensor")
    with pytest.raises(RuntimeError, match=r"^Cannot open USB device \(fd\): -1$"):
        s.connect(-1)
    with pytest.raises(RuntimeError, match=r"^Cannot open USB device \(fd\): -1$"):
        s.connect(fd=-1)
    assert s.is_connected() is False


def test_streaming_read_through_a_pty(sensor_factory, zero_live):
    sensor = sensor_factory(protocol=1, channels=4, rate=200)
    s = sc.SorvantaComms()
    s.init("1")
    s.connect(port=sensor.path)
    assert s.is_connected() is True
    raw = s.read_raw(1000)
    assert len(raw) == 4 and raw[1:] == [1001.0, 1002.0, 1003.0]
    assert all(isinstance(v, float) for v in raw)
    assert s.read(1000) == []  # no calibration models
    zero_live(s, [])
    with pytest.raises(RuntimeError, match="^Register read operation is not supported$"):
        s.read_register(1, 2)


def test_unplug_is_reported_once(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=2, rate=100)
    s = sc.SorvantaComms()
    s.connect(sensor.path)
    assert s.read_raw(1000)
    sensor.vanish()
    time.sleep(0.4)
    with pytest.raises(RuntimeError, match="device disconnected|Input/output error"):
        s.read_raw(0)
    assert s.is_connected() is False
    again = sensor_factory(protocol=1, channels=2, rate=100)
    s.connect(again.path)
    assert len(s.read_raw(1000)) == 2
