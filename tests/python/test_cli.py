"""The `sorvanta` program end to end: real processes, simulated sensors on ptys."""

import csv
import os
import shutil
import signal
import subprocess
import sys
import time

import msgpack
import pytest

LEVEL = 1000  # the simulator's base value: channel c of a "counter" frame is LEVEL + c


def cli(*args, timeout=60, stdin=None):
    return subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, input=stdin)


def start_cli(*args):
    return subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def values_of(stdout):
    """The values of each printed sample (after the time stamp)."""
    return [[float(v) for v in line.split()[1:]] for line in stdout.splitlines()]


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


@pytest.fixture
def taxel_params(tmp_path):
    """Protocol 1; one taxel polynomial y = 2x on raw channel 2, written to output 1."""
    record = {"SensorParameters": {"sensor_type": 1, "input_map": {2: 0}, "output_map": {0: 1}},
              "lower": 0.0, "upper": 65535.0, "offset": 0.0, "coefs": [0.0, 2.0]}
    path = tmp_path / "skin.msgpack"
    path.write_bytes(msgpack.packb([1, [record]]))
    return path


@pytest.mark.parametrize("protocol", ["1", ""], ids=["1", "empty"])
def test_stream_prints_and_records_raw_samples(sensor_factory, tmp_path, protocol):
    # An empty --params is protocol 1, as the session takes it.
    sensor = sensor_factory(protocol=1, channels=4, rate=50, pattern="counter")
    out = tmp_path / "samples.csv"
    before = time.time()
    result = cli("stream", sensor.path, "-p", protocol, "--count", 5, "--csv", out)
    after = time.time()
    assert result.returncode == 0, result.stderr
    printed = values_of(result.stdout)
    assert len(printed) == 5
    frames = [v[0] for v in printed]
    assert frames == sorted(set(frames)), "samples repeated or out of order"
    assert all(v[1:] == [LEVEL + 1, LEVEL + 2, LEVEL + 3] for v in printed)

    header, rows = read_csv(out)
    assert header == ["host_time", "elapsed_s", "raw0", "raw1", "raw2", "raw3"]
    assert [[float(x) for x in row[2:]] for row in rows] == printed
    stamps = [float(row[0]) for row in rows]
    assert before <= stamps[0] <= stamps[-1] <= after
    assert float(rows[0][1]) == 0.0
    assert [float(row[1]) for row in rows] == sorted(float(row[1]) for row in rows)
    assert "5 samples" in result.stderr


@pytest.mark.parametrize("extra, expected", [([], [0.0, 2.0 * (LEVEL + 2)]),
                                             (["--zero"], [0.0, 0.0])])
def test_stream_calibrates_a_simulated_sensor(taxel_params, extra, expected):
    # The simulator takes protocol and channel count from the parameter file.
    # Zeroing needs each of its 20 frames within 50 ms of the last: a loaded
    # machine can hold the simulator up longer, so a failed tare is repeated.
    for _ in range(4):
        result = cli("stream", "--simulate", "--sim-rate", 100, "-p", taxel_params, "--count", 3,
                     *extra)
        if "Could not zero the sensor" not in result.stderr:
            break
    assert result.returncode == 0, result.stderr
    assert values_of(result.stdout) == [expected] * 3


def test_a_parameter_file_named_as_a_number_beyond_the_protocols_is_read(taxel_params, tmp_path):
    (tmp_path / "5").write_bytes(taxel_params.read_bytes())
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "stream", "--simulate",
                             "-p", "5", "--count", "2"], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert values_of(result.stdout) == [[0.0, 2.0 * (LEVEL + 2)]] * 2


def test_csv_on_standard_output_is_the_whole_output(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=3, rate=100, pattern="counter")
    result = cli("stream", sensor.path, "--count", 4, "--csv", "-")
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(result.stdout.splitlines()))
    assert rows[0] == ["host_time", "elapsed_s", "raw0", "raw1", "raw2"]
    assert [row[3:] for row in rows[1:]] == [[str(LEVEL + 1), str(LEVEL + 2)]] * 4
    assert "4 samples recorded on standard output" in result.stderr

    # A reader that goes away early ends the stream quietly.
    with subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", "stream", sensor.path,
                           "--csv", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as proc:
        proc.stdout.readline()
        proc.stdout.close()
        stderr = proc.stderr.read()
        assert proc.wait(timeout=30) == 0, stderr
    assert "Traceback" not in stderr and "error" not in stderr


def test_ctrl_c_ends_stream_with_a_complete_record(tmp_path):
    out = tmp_path / "samples.csv"
    proc = start_cli("stream", "--simulate", "--sim-channels", 3, "--sim-rate", 200, "-q",
                     "--csv", out)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not out.exists() or out.stat().st_size < 200):
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0, stderr
    assert "Traceback" not in stderr
    header, rows = read_csv(out)
    assert rows and all(len(row) == len(header) == 5 for row in rows)
    assert "%d samples recorded" % len(rows) in stderr


def test_view_draws_a_heat_map():
    result = cli("view", "--simulate", "--sim-channels", 9, "--frames", 2, "--color", "never")
    assert result.returncode == 0, result.stderr
    frames = [f for f in result.stdout.split("\n\n") if f.strip()]
    assert len(frames) == 2
    lines = frames[-1].splitlines()
    assert "9 channels" in lines[0]
    assert [line.split("|")[0].strip() for line in lines[1:4]] == ["0", "3", "6"]


@pytest.mark.parametrize("protocol", [3, 4])
def test_registers_write_read_back_and_report_errors(sensor_factory, protocol):
    from sorvanta_comm_sim import registers
    if registers.make_responder(protocol) is None:
        pytest.skip("the simulated sensor answers no register requests yet")
    sensor = sensor_factory(protocol=protocol, channels=4, rate=100)
    port, p = sensor.path, ("-p", protocol)
    written = cli("registers", port, *p, "write", "0x10", 1, "01 ff 7e")
    assert written.returncode == 0, written.stderr
    assert written.stdout == "wrote 3 bytes to register 16 id 1\n"
    read = cli("registers", port, *p, "read", 16, 1)
    assert (read.returncode, read.stdout) == (0, "01 ff 7e\n"), read.stderr
    failed = cli("registers", port, *p, "read", registers.ERROR_ADDRESS, 7)
    assert failed.returncode == 1
    assert failed.stderr == "sorvanta registers: error: Register read error: 7\n"


def board_process(*args):
    """A simulated board in its boot monitor, in its own process."""
    import sorvanta_comm_py
    if not hasattr(sorvanta_comm_py, "FlashTool"):
        pytest.skip("this build of the module has no flash tool yet")
    try:
        from sorvanta_comm_sim.board import BoardProcess
    except ImportError:
        pytest.skip("the simulated board is not installed yet")
    return BoardProcess(*args)


@pytest.mark.parametrize("source, mode", [("file", "monitor"), ("stdin", "application")])
def test_flash_writes_the_image_into_a_simulated_board(tmp_path, source, mode):
    from sorvanta_comm_sim.board.chips import find_chip
    from sorvanta_comm_sim.board.firmware import firmware_image
    # 313 pages of the board's 64-byte pages, behind the chip's vector table.
    image = firmware_image(find_chip("ATSAMD21G18A"), 20000, seed=7)
    firmware = tmp_path / "firmware.bin"
    firmware.write_bytes(image)
    dump = tmp_path / "flash.bin"
    options = ["--dump", str(dump)]
    if mode == "application":  # reset into its monitor by the 1200-baud touch first
        pytest.importorskip("sorvanta_comm_sim.board.app_mode",
                            reason="the simulated board has no application mode yet")
        options.append("--app")
    board = board_process(*options)
    try:
        if source == "file":
            result = cli("flash", board.path, firmware)
        else:
            result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "flash",
                                     board.path, "-"], input=image, capture_output=True,
                                    timeout=60)
            result.stdout, result.stderr = result.stdout.decode(), result.stderr.decode()
    finally:
        board.close()  # the board writes its flash array to `dump` as it exits
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("\n") == 1
    assert result.stdout.startswith("flashed 20000 bytes (313 pages)")
    progress = result.stderr.splitlines()
    assert any("313/313 pages" in line for line in progress)
    assert any("pages/s" in line and "/313 pages" in line and "313/313" not in line
               for line in progress), "no progress before the end"
    assert image in dump.read_bytes()


def test_flash_failure_is_one_line_with_the_error(tmp_path):
    firmware = tmp_path / "firmware.bin"
    firmware.write_bytes(b"\x00" * 256)
    board = board_process("--chip-id", "0x12345678")
    try:
        result = cli("flash", board.path, firmware)
    finally:
        board.close()
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    prefix = "sorvanta flash: error: "
    last = result.stderr.splitlines()[-1]
    assert last.startswith(prefix)
    # The device identification reads with its revision field masked.
    assert last[len(prefix):] == ("Failed to connect to device on port %s: chip ID 0x12340078 "
                                  "is not supported" % board.path)
    assert result.stdout == ""


USER_ERRORS = [
    # (arguments, exit status, part of the message)
    (["stream"], 2, "no port given"),
    (["stream", "/dev/does-not-exist", "--count", 1], 1,
     "Cannot open serial port: /dev/does-not-exist (no such device)"),
    (["stream", "--simulate", "-p", 7], 2, "protocol must be 0 to 4, not 7"),
    (["view", "--simulate", "-p", -1], 2, "protocol must be 0 to 4, not -1"),
    (["record", "--simulate", "-p", 5, "-o", "x.h5"], 2, "protocol must be 0 to 4, not 5"),
    (["publish", "--simulate", "-p", 5], 2, "protocol must be 0 to 4, not 5"),
    (["registers", "--simulate", "-p", 9, "read", 1, 1], 2, "protocol must be 0 to 4, not 9"),
    (["stream", "--simulate", "-p", "{csv}"], 1,
     "Invalid sensor parameter data format (1); {csv}: not a sensor parameter file"),
    (["record", "--simulate", "-p", "{csv}", "-o", "x.h5"], 1,
     "Invalid sensor parameter data format (1); {csv}: not a sensor parameter file"),
    (["stream", "--simulate", "-p", "missing.msgpack"], 1, "parameter file not found"),
    (["stream", "--simulate", "--calibrated"], 1, "need a parameter file"),
    (["stream", "--count", 0], 2, "must be 1 or more"),
    (["stream", "{silent}", "--timeout", 300], 1, "within 300 ms"),
    (["stream", "{silent}", "--zero"], 1, "Could not zero the sensor"),
    (["stream", "--simulate", "--timeout", 2 ** 63], 2, "--timeout: must be 1 to"),
    (["stream", "--simulate", "--duration", "inf"], 2, "must be a finite number"),
    (["stream", "--simulate", "--sim-channels", 1024], 2, "must be 1 to 1023"),
    (["stream", "--simulate", "-p", "{no outputs}"], 1, "maps no calibrated channels"),
    (["view", "--simulate", "--min", 10, "--max", 5], 2, "--min must be below --max"),
    (["registers", "--simulate", "-p", 1, "read", 16, 1], 2, "protocol 1 has no registers"),
    (["registers", "/dev/null", "-p", 4, "read", 70000, 1], 2, "ADDRESS: must be 0 to 65535"),
    (["registers", "/dev/null", "-p", 4, "read", -1, 1], 2, "ADDRESS: must be 0 to 65535"),
    (["registers", "/dev/null", "-p", 4, "read", 1, -1], 2, "ID: must be 0 to 65535"),
    (["registers", "/dev/null", "-p", 4, "write", 1, 2, "zz"], 2, "hexadecimal"),
    (["registers", "/dev/null", "-p", 4, "read", 1, 2, "--bogus"], 2, "unrecognized arguments"),
    (["flash", "/dev/null", "missing.bin"], 1, "cannot read firmware file missing.bin"),
    (["flash", "/dev/null", "-"], 1, "no firmware image on standard input"),
    (["simulate", "--no-sensor"], 2, "nothing to simulate"),
    (["simulate", "--channels", 1024], 2, "must be 1 to 1023"),
    (["simulate", "--level", 70000], 2, "must be 0 to 65535"),
    (["frobnicate"], 2, "invalid choice"),
]


@pytest.mark.parametrize("args, status, message", USER_ERRORS,
                         ids=[" ".join(map(str, a)) for a, _, _ in USER_ERRORS])
def test_user_errors_are_one_line(sensor_factory, tmp_path, args, status, message):
    if "{silent}" in args:
        silent = sensor_factory(protocol=1, channels=4, paused=True)
        args = [silent.path if a == "{silent}" else a for a in args]
    if "{no outputs}" in args:
        path = tmp_path / "no_outputs.msgpack"
        path.write_bytes(msgpack.packb([1, []]))  # a protocol and an empty group
        args = [path if a == "{no outputs}" else a for a in args]
    if "{csv}" in args:
        path = tmp_path / "run.csv"
        path.write_text("seq,host_time,elapsed_s,raw0\n0,1.5,0.0,1000\n")
        args = [path if a == "{csv}" else a for a in args]
        message = message.format(csv=path)
    result = cli(*args, stdin="")
    assert result.returncode == status
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert message in lines[0]
    assert lines[0].startswith("sorvanta")


OPENING_COMMANDS = [
    ["stream", "{port}", "-n", 1],
    ["record", "{port}", "-o", "{out}"],
    ["registers", "{port}", "-p", 4, "read", 1, 1],
    ["flash", "{port}", "{image}"],
    ["board", "{port}", "info"],
]


@pytest.fixture
def denied_port():
    """A pseudo-terminal this process may not open: owned by another user,
    mode 0600; as root, the commands then run without the capabilities that
    override file permissions. Returns (port, command prefix)."""
    master, slave = os.openpty()
    port = os.ttyname(slave)
    os.chmod(port, 0o600)
    prefix = []
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("needs setpriv to drop root's file-permission override")
        os.chown(port, 65534, 65534)
        prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
    else:
        os.chmod(port, 0)
    yield port, prefix
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("args", OPENING_COMMANDS, ids=[a[0] for a in OPENING_COMMANDS])
def test_a_port_that_cannot_be_opened_says_why(tmp_path, denied_port, args):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(256))
    denied, prefix = denied_port
    for port, run_as, reason in (
            ("/dev/ttyACM-not-there", [], "no such device"),
            (denied, prefix, "permission denied: see the README's serial-port permissions")):
        words = [str(a).format(port=port, out=tmp_path / "run.h5", image=image) for a in args]
        result = subprocess.run([*run_as, sys.executable, "-m", "sorvanta_comm_cli", *words],
                                capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        assert result.returncode == 1
        assert result.stderr.splitlines()[-1] == "sorvanta %s: error: Cannot open serial port: " \
            "%s (%s)" % (args[0], port, reason)


@pytest.mark.parametrize("args", [["stream", "--simulate", "-p", 2, "-n", 1],
                                  ["simulate", "--protocol", 2, "-d", 1]],
                         ids=["stream", "simulate"])
def test_a_bad_simulator_key_is_one_line(args):
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, SORVANTA_COMM_AES_KEY="00112233"))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "sorvanta %s: error: SORVANTA_COMM_AES_KEY must be 32 hexadecimal digits (the 16 key "
        "bytes, first byte first), not '00112233'" % args[0]]


# Runs the program with a package hidden, as if its extra were not installed.
WITHOUT = ("import sys; sys.modules[sys.argv[1]] = None; sys.argv[1:2] = []; "
           "from sorvanta_comm_cli.main import main; sys.exit(main())")


def test_a_missing_extra_is_named_in_one_line():
    result = subprocess.run([sys.executable, "-c", WITHOUT, "cryptography", "stream",
                             "--simulate", "-p", "2", "-n", "1"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == ("sorvanta stream: error: this command needs the Python package "
                             "cryptography: pip install 'sorvanta_comm_py[sim]'\n")


def test_version_names_the_program_and_the_library():
    import sorvanta_comm_py
    result = cli("--version")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "sorvanta %s (library %s)\n" % (
        sorvanta_comm_py.__version__, sorvanta_comm_py.SorvantaComms.version)


def test_help_everywhere_and_the_console_script():
    for command in ([], ["stream"], ["view"], ["flash"], ["registers"], ["simulate"]):
        result = cli(*command, "--help")
        assert result.returncode == 0 and "usage: sorvanta" in result.stdout, command
    assert "reply to the request" in cli("registers", "--help").stdout
    script = os.path.join(os.path.dirname(sys.executable), "sorvanta")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "stream" in result.stdout


def test_heat_map_cells_keep_every_digit_beside_their_shade():
    from sorvanta_comm_cli import heatmap
    values = [30.4164, 0.0, 65535.0, -12.25, 7.0]
    (row,) = heatmap.grid_lines(values, len(values), -20.0, 70000.0, color=False)
    cells = row.split("|", 1)[1][1:]
    texts = [cells[i + 1:i + 7].strip() for i in range(0, len(cells), 7)]
    assert texts == ["30.42", "0", "65535", "-12.2", "7"]


@pytest.mark.parametrize("args", [["--help"], ["ports"], ["board", "--help"], ["flash", "--help"]])
def test_commands_that_need_no_arrays_start_without_numpy(args):
    # Loading NumPy costs a tenth of a second and a burst of its threads on
    # every start; only the commands that handle frames as arrays pay it.
    code = ("import runpy, sys; sys.argv = ['sorvanta'] + %r\n"
            "try:\n    runpy.run_module('sorvanta_comm_cli', run_name='__main__')\n"
            "except SystemExit:\n    pass\n"
            "print('numpy' in sys.modules, file=sys.stderr)" % (args,))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stderr.strip().splitlines()[-1] == "False", result.stderr
