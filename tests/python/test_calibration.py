"""Calibration end to end: parameter files written with the msgpack package,
a session on the simulated sensor, calibrated samples, zeroing, translate."""

import os
import pty
import subprocess
import sys
import textwrap
import tty

import msgpack
import pytest

import sorvanta_comm_py as sc

WARNING = b"[Sorvanta]: [Sensor] configured but not plugged in\n"
COLOURED = (b"\x1b[1;32m[Sorvanta]:\x1b[0m \x1b[35m[Sensor]\x1b[0m \x1b[33m"
            b"configured but not plugged in\x1b[0m\n")


def common(sensor_type, input_map, output_map):
    return {"sensor_type": sensor_type, "input_map": input_map, "output_map": output_map}


def poly(channel, output, coefs, lower=0.0, offset=0.0):
    return {"SensorParameters": common(1, {channel: 0}, {0: output}),
            "lower": lower, "upper": 0.0, "offset": offset, "coefs": coefs}


def lookup(channel, output, lower, upper, lut):
    return {"SensorParameters": common(2, {channel: 0}, {0: output}),
            "lower": lower, "upper": upper, "lut": lut}  # offset missing: 0.0


TRIAXIAL = {
    "SensorParameters": common(0, {3: 0, 4: 1, 5: 2, 6: 3}, {0: 5, 1: 6, 2: 7}),
    "lower": [0.0] * 4, "upper": [1.0] * 4, "offset": [1000.0] * 4,
    "coefs_x": [0.0, 1.0], "coefs_y": [1.0, 0.0, 1.0], "coefs_z": [],
}

# The simulated sensor's "counter" pattern sends 1000 + c on channel c >= 1.
SKIN = [1,
        [poly(1, 12, [0, 2]),                        # 2 * 1001
         lookup(2, 3, 0.0, 2004.0, [0, 100, 400]),   # 1002 is the middle point
         poly(1, 5, [7.0])],                         # replaced by the triaxial X
        [TRIAXIAL,                                   # c = 3, 4, 5, 6: X 4, Y 5, Z 0
         poly(1, 6, [7.0])]]                         # adds onto Y
EXPECTED = [0, 0, 0, 100, 0, 4, 12, 0, 0, 0, 0, 0, 2002]
RAW = [0.0, 1001, 1002, 1003, 1004, 1005, 1006]


@pytest.fixture
def write_file(tmp_path):
    def write(content, name="params.msgpack"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else msgpack.packb(content))
        return str(path)
    return write


def test_streamed_samples_are_calibrated_and_zeroed(sensor_factory, write_file, zero_live):
    sensor = sensor_factory(protocol=1, channels=8, rate=200, pattern="counter")
    s = sc.SorvantaComms()
    s.init(write_file(SKIN))
    s.connect(sensor.path)
    assert s.read(1000) == EXPECTED
    assert s.translate(RAW) == EXPECTED

    zero_live(s, [12])  # only the model sending to 12: offset 1001, dead zone
    after = list(EXPECTED)
    after[12] = 0
    assert s.read(1000) == after

    zero_live(s, [])  # every model; the triaxial one ignores zeroing
    after[3] = 0  # lookup at x = 0 gives its first entry
    after[6] = 5  # Y alone: the taxel adding onto it reads 0 now
    assert s.read(1000) == after
    assert s.translate(RAW) == after


def test_translate_of_empty_and_short_samples(write_file):
    s = sc.SorvantaComms()
    s.init(write_file(SKIN))
    # Taxels without their channel add nothing; the triaxial model still
    # evaluates its polynomials, and Y's has the constant term 1.
    assert s.translate([]) == [0.0] * 6 + [1.0] + [0.0] * 6
    s.zero([[0, 1000, 1000], [0, 1002, 1000]], [12, 3])
    assert s.translate([0, 1003, 1002])[12] == 4.0
    with pytest.raises(RuntimeError, match=r"^No samples to zero the sensor with\.$"):
        s.zero([], [12])
    with pytest.raises(RuntimeError, match=r"^Sensor requested zeroing is not plugged in\.$"):
        s.zero([[0]], [])


WARNING_SCRIPT = textwrap.dedent("""
    import sys, sorvanta_comm_py as sc
    s = sc.SorvantaComms()
    s.init(sys.argv[1])
    for raw in ([], [0.0], [0.0, 1.0]):
        assert len(s.translate(raw)) == 3
    print("data")
""")


THREE_MODELS = [1, [poly(1, 0, [1.0]), lookup(2, 1, 0.0, 1.0, [0, 1]), poly(3, 2, [1.0])]]


def test_warning_goes_to_stderr_once_per_model_class(write_file):
    path = write_file(THREE_MODELS)
    result = subprocess.run([sys.executable, "-c", WARNING_SCRIPT, path], capture_output=True,
                            check=True)
    assert result.stdout == b"data\n"
    assert result.stderr == WARNING + WARNING


def test_warning_is_coloured_on_a_terminal(write_file):
    path = write_file(THREE_MODELS)
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        subprocess.run([sys.executable, "-c", WARNING_SCRIPT, path], stdout=subprocess.DEVNULL,
                       stderr=slave, check=True, timeout=60)
        assert os.read(master, 4096) == COLOURED + COLOURED
    finally:
        os.close(master)
        os.close(slave)


TOO_LARGE = "^Sensor parameter file is too large or corrupt$"
AT = r"^Sensor parameter file: group 1 record 1: "
VERSION = (r"^Sensor parameter file: the protocol version \(the first element\) must be an "
           r"integer from 0 to 4294967295$")


@pytest.mark.parametrize("content, message", [
    (msgpack.packb([1, [poly(1, 0, [1.0])]])[:-3], "^insufficient bytes$"),
    (b"\x92\x01\xc1", "^parse error$"),
    (b"\x92\x01\xdd\xff\xff\xff\xff", TOO_LARGE),
    (b"\xdc\xff\xff" * 20000, TOO_LARGE),
    (b"\xdd\x00\x01\x86\xa0" * 200000, TOO_LARGE),
    (b"\x91" * 1000000 + b"\x01", TOO_LARGE),
    (msgpack.packb({"version": 1}), r"^Invalid sensor parameter data format \(1\)$"),
    (msgpack.packb([]), r"^Invalid sensor parameter data format \(2\)$"),
    (msgpack.packb([1, [{"SensorParameters": {"input_map": {}}}]]),
     r"^Invalid sensor parameter data format \(3\)$"),
    (msgpack.packb([1, [{"SensorParameters": {"sensor_type": 3}}]]),
     r"^Invalid sensor parameter data format \(4\) $"),
    (msgpack.packb([1, [poly(1, 0, 1.0)]]), AT + r'"coefs" must be an array of numbers$'),
    (msgpack.packb([1, [poly(1, 0, [1.0])], [poly(1, 1, [1.0]), poly(1, 2, ["2"])]]),
     r'^Sensor parameter file: group 2 record 2: "coefs" must be an array of numbers$'),
    (msgpack.packb([1, [dict(poly(1, 0, [1.0]), lower="0")]]), AT + r'"lower" must be a number$'),
    (msgpack.packb([1, [{"SensorParameters": {"sensor_type": "1"}}]]),
     AT + r'"sensor_type" must be an integer from 0 to 2$'),
    (msgpack.packb([1, [{"SensorParameters": common(1, {0: 1.5}, {})}]]),
     AT + r'"input_map" must be a map of 32-bit integers$'),
    (msgpack.packb([1, {"group": 1}]),
     "^Sensor parameter file: group 1 must be an array of sensor records$"),
    (msgpack.packb([1, [[poly(1, 0, [1.0])]]]), "^Sensor parameter file: group 1 record 1 must be a map$"),
    (msgpack.packb([1, [{1: 2, "SensorParameters": common(1, {}, {})}]]),
     AT + "keys must be strings$"),
    (msgpack.packb(["4"]), VERSION),
    (msgpack.packb([-1]), VERSION),
    (msgpack.packb([9]), "^Invalid protocol version in sensor parameters$"),
    (msgpack.packb([1, [poly(1, 1025, [1.0])]]),
     "^Output map index out of range in sensor parameter file$"),
    (msgpack.packb([1, [lookup(2, 0, 1.0, 1.0, [0, 1])]]),
     r"^Lower bound must be less than upper bound\.$"),
], ids=["truncated", "reserved-byte", "huge-array", "huge-nested", "nested-declared",
        "nested-deep", "not-array", "empty", "no-sensor-type", "type-3", "coefs-number",
        "coefs-string-group-2", "lower-string", "sensor-type-string", "input-map-float",
        "group-map", "record-array", "key-int", "version-string", "version-negative",
        "version-9", "output-1025", "lookup-bounds"])
def test_bad_files_raise_and_leave_the_session_usable(write_file, content, message):
    s = sc.SorvantaComms()
    s.init(write_file(SKIN, "good.msgpack"))
    with pytest.raises(RuntimeError, match=message):
        s.init(write_file(content))
    assert s.translate(RAW) == EXPECTED
    s.init("1")  # the records of the good file are kept
    assert s.translate(RAW) == EXPECTED


def test_missing_and_empty_files(tmp_path):
    s = sc.SorvantaComms()
    with pytest.raises(RuntimeError, match="^Cannot find sensor parameter file$"):
        s.init(str(tmp_path / "absent.msgpack"))
    empty = tmp_path / "empty.msgpack"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError, match="^Cannot determine size of sensor parameter file$"):
        s.init(str(empty))
    version_only = tmp_path / "v1.msgpack"
    version_only.write_bytes(msgpack.packb([1]) + b"trailing")
    s.init(str(version_only))
    assert s.translate([1.0]) == []
