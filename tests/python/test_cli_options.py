"""The options the commands share, through the real `sorvanta` program: the
number types (what each command takes, and one message form for what it
refuses) and --raw/--calibrated, with simulated sensors and a parameter file,
read back from each command's own output (stdout, CSV, HDF5, an LSL inlet, a
DDS subscriber in another process)."""

import csv
import re
import signal
import sys
from pathlib import Path

import h5py
import pytest

sys.path.insert(0, str(Path(__file__).parent))
from test_publish import inlet_ready, inlet_samples, start_inlet, stream_name  # noqa: E402
from test_record_cli import LEVEL, cli, start_cli, taxel_params  # noqa: E402,F401
from test_ros import dds, matched, received, ros_cli, start_subscriber  # noqa: E402,F401

# -- numbers ------------------------------------------------------------------------

BAD_NUMBERS = [
    # (arguments, the message after "error: ")
    (["stream", "--count", "x"], "argument -n/--count: not a whole number: 'x'"),
    (["stream", "--count", "0"], "argument -n/--count: must be 1 or more, not 0"),
    (["record", "-o", "x.h5", "--count", "1.5"], "argument -n/--count: not a whole number: '1.5'"),
    (["stream", "--timeout", "0x"], "argument --timeout: not a whole number: '0x'"),
    (["simulate", "--protocol", "7"], "argument --protocol: must be 0 to 4, not 7"),
    (["view", "--sim-protocol", "-1"], "argument --sim-protocol: must be 0 to 4, not -1"),
    (["simulate", "--level", "0x10000"], "argument --level: must be 0 to 65535, not 65536"),
    (["view", "--web", "--web-port", "65536"], "argument --web-port: must be 0 to 65535, not 65536"),
    (["ros", "--domain", "233"], "argument --domain: must be 0 to 232, not 233"),
    (["publish", "--sim-sensors", "17"], "argument --sim-sensors: must be 1 to 16, not 17"),
    (["export", "r.h5", "--lerobot", "d", "--fps", "30fps"],
     "argument --fps: not a whole number: '30fps'"),
    (["board", "/dev/null", "read", "f", "--size", "0"], "argument --size: must be 1 or more, not 0"),
    (["registers", "/dev/null", "-p", 4, "read", "0x10000", 1], "ADDRESS: must be 0 to 65535, not 65536"),
    (["registers", "/dev/null", "-p", 4, "read", 1, "one"], "ID: not a whole number: 'one'"),
    (["board", "/dev/null", "lock", "0,x"],
     "REGIONS: not a whole number: 'x' (give comma-separated region numbers such as 0,1,5)"),
    (["board", "/dev/null", "unlock", "1,-2"],
     "REGIONS: must be 0 or more, not -2 (give comma-separated region numbers such as 0,1,5)"),
    (["stream", "--duration", "soon"], "argument -d/--duration: not a number: 'soon'"),
    (["replay", "r.h5", "--speed", "0"], "argument --speed: must be greater than 0, not 0"),
    (["stream", "--reconnect-timeout", "-1"],
     "argument --reconnect-timeout: must be greater than 0, not -1"),
    (["simulate", "--rate", "-1"], "argument --rate: must be 0 or more, not -1"),
    (["view", "--min", "nan"], "argument --min: must be a finite number, not nan"),
]


@pytest.mark.parametrize("args, message", BAD_NUMBERS,
                         ids=[" ".join(map(str, a)) for a, _ in BAD_NUMBERS])
def test_a_bad_number_is_a_usage_error_in_one_form(tmp_path, args, message):
    result = cli(*args, cwd=tmp_path, input="")
    assert result.returncode == 2, result.stderr
    line, = result.stderr.strip().splitlines()
    assert re.fullmatch(r"sorvanta [\w ]+: error: (.*?)( \(see '.*--help'\))?", line).group(1) \
        == message
    assert not list(tmp_path.iterdir()), "a refused command line left a file"


ACCEPTED_NUMBERS = [
    # (arguments, what the command then says): hexadecimal, octal and binary
    # with their prefixes; leading zeros stay decimal.
    (["stream", "--simulate", "-q", "--count", "0x3"], "3 samples"),
    (["stream", "--simulate", "-q", "--count", "03", "--timeout", "0o1750"], "3 samples"),
    (["registers", "--simulate", "-p", 4, "read", "0x10", "010"], "0a 10"),
    (["registers", "--simulate", "-p", 3, "read", "0b101", "07"], "07 05"),
]


@pytest.mark.parametrize("args, said", ACCEPTED_NUMBERS,
                         ids=[" ".join(map(str, a)) for a, _ in ACCEPTED_NUMBERS])
def test_numbers_are_taken_in_every_base_they_are_typed_in(args, said):
    result = cli(*args)
    assert result.returncode == 0, result.stderr
    assert said in result.stdout + result.stderr


# -- raw or calibrated values ----------------------------------------------------------

# The parameter file maps output 0 = raw channel 3 and output 1 = 2 x raw
# channel 2; a "counter" frame's channel c is LEVEL + c (channel 0 counts frames).
CALIBRATED = [LEVEL + 3, 2 * (LEVEL + 2)]
RAW = [LEVEL + 1, LEVEL + 2, LEVEL + 3]
SIMULATED = ["--simulate", "--sim-channels", 4, "--sim-pattern", "counter"]
FRAMES = 3


def stream_values(tmp_path, params, mode, dds):
    out = tmp_path / "samples.csv"
    result = cli("stream", *SIMULATED, "-p", params, "-n", FRAMES, "-q", "--csv", out, *mode)
    assert result.returncode == 0, result.stderr
    with open(out, newline="") as f:
        rows = list(csv.reader(f))[1:]
    return [[float(v) for v in row[2:]] for row in rows]


def view_values(tmp_path, params, mode, dds):
    result = cli("view", *SIMULATED, "-p", params, "--frames", 1, "--columns", 8,
                 "--color", "never", *mode)
    assert result.returncode == 0, result.stderr
    cells = [line.partition("|")[2].split() for line in result.stdout.splitlines()
             if re.match(r"\d+ \|", line)]
    return [[float(c) for c in row if re.fullmatch(r"\d+(\.\d+)?", c)] for row in cells]


def record_file(tmp_path, params, mode):
    out = tmp_path / "run.h5"
    result = cli("record", *SIMULATED, "-p", params, "-n", FRAMES, "-o", out, *mode)
    assert result.returncode == 0, result.stderr
    return out


def record_values(tmp_path, params, mode, dds):
    """The calibrated values where the file holds them, else the raw ones."""
    with h5py.File(record_file(tmp_path, params, mode), "r") as f:
        return f["calibrated" if "calibrated" in f else "raw"][:].tolist()


def export_values(tmp_path, params, mode, dds):
    out = tmp_path / "run.csv"
    result = cli("export", record_file(tmp_path, params, []), "--csv", out, *mode)
    assert result.returncode == 0, result.stderr
    with open(out, newline="") as f:
        rows = list(csv.reader(f))[1:]
    return [[float(v) for v in row[4:]] for row in rows]


def publish_values(tmp_path, params, mode, dds):
    name = stream_name()
    # The inlet takes the stream of the width asked for: 2 calibrated values or 4 raw.
    inlet = start_inlet(name, 4 if "--raw" in mode else 2, FRAMES)
    proc = start_cli("publish", *SIMULATED, "-p", params, "--name", name, *mode)
    try:
        inlet_ready(inlet)
        samples = inlet_samples(inlet)["samples"]
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    return samples


def ros_values(tmp_path, params, mode, dds):
    subscriber = start_subscriber(dds, "tactile", FRAMES)
    proc = ros_cli(dds, *SIMULATED, "-p", params, "--no-image", *mode)
    try:
        matched(subscriber)
        messages = received(subscriber)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    return [values for message in messages for _, values in message["sensors"]]


READERS = {"stream": stream_values, "view": view_values, "record": record_values,
           "export": export_values, "publish": publish_values, "ros": ros_values}
VALUE_CASES = [(command, mode) for command in READERS
               for mode in ((), ("--raw",), ("--calibrated",))
               if not (command == "export" and mode == ("--calibrated",))]


@pytest.mark.parametrize("command, mode", VALUE_CASES,
                         ids=["%s %s" % (c, " ".join(m) or "default") for c, m in VALUE_CASES])
def test_values_are_calibrated_where_there_is_a_calibration_unless_raw(tmp_path, taxel_params,
                                                                       dds, command, mode):
    rows = READERS[command](tmp_path, taxel_params, list(mode), dds)
    assert len(rows) >= 1 if command == "view" else len(rows) >= FRAMES
    if mode == ("--raw",):
        assert all(len(row) == 4 and row[1:] == RAW for row in rows), rows
    else:
        assert all(row == CALIBRATED for row in rows), rows


@pytest.mark.parametrize("command", ["stream", "view", "record", "publish", "ros"])
def test_calibrated_values_without_a_parameter_file_are_refused(tmp_path, command):
    extra = ["-o", tmp_path / "run.h5"] if command == "record" else []
    result = cli(command, "--simulate", "-p", 1, "--calibrated", *extra)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "sorvanta %s: error: calibrated values need a parameter file (a bare protocol number "
        "has no calibration): use --params FILE, or --raw" % command]
    assert not list(tmp_path.iterdir())


def test_raw_is_refused_where_an_export_cannot_give_it(tmp_path):
    for option in ("--mcap", "--rosbag"):
        result = cli("export", "run.h5", option, "out", "--raw", cwd=tmp_path)
        assert result.returncode == 2
        assert result.stderr.splitlines() == [
            "sorvanta export: error: --raw goes with --csv, --npz or --lerobot"]


def test_raw_has_one_help_text_in_every_command():
    texts = set()
    for command in READERS:
        entry = re.search(r"^  --raw\s+(.*?)(?=^  -|^\S|^$)", cli(command, "--help").stdout,
                          re.M | re.S).group(1)
        texts.add(" ".join(entry.split()))
    assert texts == {"raw values only, no calibrated ones (default: calibrated values where "
                     "there is a calibration)"}
