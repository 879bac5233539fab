"""The README's examples run as written: the session's against the simulated
sensor (its /dev/ttyACM0 replaced by the simulator's port), and every Python
and shell example in README order, as a user from a fresh clone runs them."""

import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import sorvanta_comm_py as sc
from sorvanta_comm_sim.board import BoardProcess

sys.path.insert(0, str(Path(__file__).parent))
from test_ros import LOOPBACK  # noqa: E402

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_block(marker):
    """The README's Python code block that contains `marker`."""
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    found = [block for block in blocks if marker in block]
    assert len(found) == 1, "the README has %d Python blocks with %r" % (len(found), marker)
    return found[0]


def run_block(marker, port=None, **names):
    code = readme_block(marker)
    if port is not None:
        code = code.replace('"/dev/ttyACM0"', repr(port))
    names = dict(names)
    exec(compile(code, "README.md: " + marker, "exec"), names)
    return names


@pytest.fixture
def params_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_block("msgpack.packb(document)")
    return tmp_path / "skin_params.msgpack"


def test_parameter_file_example_gives_the_models_it_describes(params_file):
    s = sc.SorvantaComms()
    s.init(str(params_file))
    # raw 0 -> 0.01 x; raw 1 -> quadratic above 50, the line to its value at 50 below;
    # raw 2 -> the table 0, 1.5, 4, 9, 20 over 0..4000.
    assert s.translate([100, 1001, 2000]) == pytest.approx([1.0, 0.02 * 1001 + 1e-6 * 1001 ** 2, 4.0],
                                                             rel=1e-12)
    below = 0.02 * 50 + 1e-6 * 50 ** 2
    assert s.translate([0, 25, 2500])[1:] == pytest.approx([below / 2, 6.5], rel=1e-12)


def test_quick_start_and_register_examples_run(params_file, sensor_factory, capsys):
    sensor = sensor_factory(protocol=4, channels=3, rate=200)
    names = run_block("s = sc.SorvantaComms()", sensor.path)
    assert len(names["raw"]) == 3 and len(names["cal"]) == 3
    assert capsys.readouterr().out.split() == [sc.__version__, sc.SorvantaComms.version]
    names = run_block("s.write_register(", sensor.path, s=names["s"])
    assert names["value"] == b"\x01\xff"


# -- every example, in README order ------------------------------------------
#
# A user who follows the README from a fresh clone runs its Python and shell
# examples one after the other in one directory. Here they run so, with the
# README's /dev/ttyACM0 a simulated sensor (protocol 4, three channels, as the
# parameter file's example describes) or, in the examples that flash or work
# the board, a simulated board; firmware.bin, .hex and .elf are the user's
# own firmware (one image in three formats). A block after the comment
# `<!-- not run: REASON -->` is not run (it needs what no test machine has).

DEVICE = "/dev/ttyACM0"
BOARD_WORDS = ("FlashTool", "flash_firmware", "sorvanta_comm_board", "sorvanta board",
               "sorvanta flash")
STARTED_WITHIN = 60.0   # seconds for a command to start, or to end by itself
APP_START = 0x2000      # of the simulated board's chip (ATSAMD21G18A)


def readme_examples():
    """(line, language, code) of the README's Python and shell blocks to run."""
    text = README.read_text()
    found = []
    for match in re.finditer(r"(<!-- not run: [^>]*-->\n+)?```(python|sh|json)\n(.*?)```", text,
                             re.S):
        if not match.group(1):
            found.append((text.count("\n", 0, match.start()) + 1, match.group(2),
                          match.group(3)))
    return found


def user_firmware(tmp_path):
    """One plausible image (stack pointer in SRAM, reset handler inside it) as
    firmware.bin, firmware.hex and firmware.elf."""
    from test_board import elf_of, hex_of

    image = struct.pack("<II", 0x20008000, APP_START + 0x101) + bytes(range(256)) * 4
    (tmp_path / "firmware.bin").write_bytes(image)
    (tmp_path / "firmware.hex").write_bytes(hex_of([(APP_START, image)]))
    (tmp_path / "firmware.elf").write_bytes(elf_of([(1, APP_START, image, len(image))]))


def recording_frames(path):
    from sorvanta_comm_record import open_recording

    try:
        with open_recording(path) as run:
            return len(run)
    except Exception:  # not created yet, or not flushed yet
        return 0


class Walk:
    """The user's directory and the simulated devices of one walk through the README."""

    def __init__(self, tmp_path, sensor_factory):
        self.dir = tmp_path
        self.sensor_factory = sensor_factory
        self.board = BoardProcess()
        self.namespace = {}
        self.sensors = {}
        # DDS (sorvanta ros) on loopback only, on a domain of its own.
        self.env = dict(os.environ, PATH=os.pathsep.join([os.path.dirname(sys.executable),
                                                          os.environ.get("PATH", "")]),
                        CYCLONEDDS_URI=LOOPBACK, ROS_DOMAIN_ID="231")

    def device_for(self, code):
        if any(word in code for word in BOARD_WORDS):
            return self.board.path
        sensor = self.sensor_factory(protocol=4, channels=3, rate=200)
        self.sensors[sensor.path] = sensor
        return sensor.path

    def run_python(self, line, code):
        port = self.device_for(code)
        code = code.replace('"%s"' % DEVICE, repr(port))
        stopper = None
        if "until Ctrl-C" in code:  # the loop runs until the sensor is unplugged
            stopper = threading.Thread(target=self.unplug_once_recorded,
                                       args=(port, set(self.dir.glob("*.h5"))), daemon=True)
            stopper.start()
        exec(compile(code, "README.md line %d" % line, "exec"), self.namespace)
        if stopper is not None:
            stopper.join()

    def unplug_once_recorded(self, port, earlier):
        """Unplugs the sensor on `port` once a recording that was not there
        before holds frames."""
        deadline = time.monotonic() + STARTED_WITHIN
        while time.monotonic() < deadline and not any(
                recording_frames(path) > 0 for path in set(self.dir.glob("*.h5")) - earlier):
            time.sleep(0.1)
        self.sensors[port].vanish()

    def run_shell(self, line, command):
        port = self.board.path if any(w in command for w in BOARD_WORDS) else None
        if DEVICE in command:
            port = port or self.device_for(command)
            command = command.replace(DEVICE, port)
        out = self.dir / ".out"
        with open(out, "w+") as output:
            proc = subprocess.Popen(["bash", "-c", command], cwd=self.dir, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            try:
                if runs_until_ctrl_c(command):
                    deadline = time.monotonic() + STARTED_WITHIN
                    written = re.search(r"-o (\S+)", command)
                    while proc.poll() is None and time.monotonic() < deadline:
                        said = out.read_text().strip()
                        if said and (not written or
                                     recording_frames(self.dir / written.group(1))):
                            break   # the user has seen it work, and presses Ctrl-C
                        time.sleep(0.1)
                    if proc.poll() is None:
                        os.killpg(proc.pid, signal.SIGINT)
                status = proc.wait(timeout=STARTED_WITHIN)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            said = out.read_text()
        assert status == 0, "README.md line %d: %s\n%s" % (line, command, said)
        assert "Traceback" not in said, said


def runs_until_ctrl_c(command):
    """Whether a command runs until Ctrl-C: the commands that stream, unless
    an option ends them."""
    return (re.search(r"\bsorvanta (simulate|view|replay|publish|stream|record|ros)\b", command)
            and not re.search(r" (-d|--duration|-n|--count|--frames) ", command))


def shell_commands(code):
    """The commands of a shell block, each without its comment."""
    for line in code.splitlines():
        command = re.sub(r"\s+#.*$", "", line).strip()
        if command:
            yield command


def test_every_example_runs_as_written_in_readme_order(tmp_path, monkeypatch, sensor_factory):
    monkeypatch.chdir(tmp_path)
    user_firmware(tmp_path)
    text = README.read_text()
    examples = readme_examples()
    for line, language, code in examples:
        if language == "json":   # a file the README gives in full: the name its text gives
            name = re.findall(r"`([\w.]+\.json)`", text[:text.index(code)])[-1]
            (tmp_path / name).write_text(code)
    walk = Walk(tmp_path, sensor_factory)
    try:
        for line, language, code in examples:
            if language == "python":
                walk.run_python(line, code)
            elif language == "sh":
                for command in shell_commands(code):
                    walk.run_shell(line, command)
    finally:
        walk.board.close()
