"""The `sorvanta` program under Ctrl-C, signals, small terminals and unplugged
sensors: real processes, a real terminal (tmux), simulated sensors on ptys."""

import csv
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

from sorvanta_comm_sim import SensorProcess

CLI = [sys.executable, "-m", "sorvanta_comm_cli"]


def wait_until(condition, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


# Run in the child: make the pseudo-terminal on stdin the controlling
# terminal of the new session, then become the program.
TAKE_TERMINAL = ("import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
                 "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")


class Console:
    """The program in a session of its own with a pseudo-terminal as its
    controlling terminal, as a shell starts it: typing Ctrl-C makes the
    terminal send SIGINT to its whole foreground process group."""

    def __init__(self, args, columns=80, rows=24):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        try:
            self.proc = subprocess.Popen([sys.executable, "-c", TAKE_TERMINAL] + CLI[1:]
                                         + [str(a) for a in args], stdin=slave, stdout=slave,
                                         stderr=slave, start_new_session=True)
        finally:
            os.close(slave)
        self.output = bytearray()
        self._drain = threading.Thread(target=self._read, daemon=True)
        self._drain.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                return
            if not data:
                return
            self.output += data

    def text(self):
        return self.output.decode("utf-8", "replace")

    def type(self, data):
        os.write(self.master, data)

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.proc.kill()
            self.proc.wait()
            self._drain.join(timeout=5)
            os.close(self.master)


class Terminal:
    """A program running in a detached tmux terminal of a given size: keys
    typed into it reach its foreground process group as a user's would."""

    def __init__(self, tmp_path, args, columns=80, rows=24):
        if shutil.which("tmux") is None:
            pytest.skip("tmux is not installed (scripts/setup.sh installs it)")
        self.socket = str(tmp_path / "tmux.sock")
        config = tmp_path / "tmux.conf"
        config.write_text("set -g remain-on-exit on\n")
        # Given as separate words, the command runs without a shell between
        # the terminal and the program (a shell would take the Ctrl-C too).
        self._tmux("-f", str(config), "new-session", "-d", "-s", "t", "-x", str(columns),
                   "-y", str(rows), *CLI, *map(str, args))

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True,
                              text=True, timeout=30, check=True).stdout

    def screen(self, history=False):
        """The lines on the screen (with `history`, those scrolled off it too:
        tmux scrolls by a line when the program ends)."""
        extra = ["-S", "-"] if history else []
        return self._tmux("capture-pane", "-p", "-t", "t", *extra).splitlines()

    def press(self, *keys):
        self._tmux("send-keys", "-t", "t", *keys)

    def ended(self):
        return self._tmux("display-message", "-p", "-t", "t", "#{pane_dead}").strip() == "1"

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       timeout=30)


@pytest.fixture
def terminal(tmp_path):
    started = []

    def start(*args, **size):
        started.append(Terminal(tmp_path, args, **size))
        return started[-1]

    yield start
    for term in started:
        term.close()


@pytest.mark.parametrize("command", [
    ["stream", "--simulate", "--sim-channels", 3, "--sim-rate", 200, "--csv", "{csv}"],
    ["view", "--simulate", "--sim-channels", 16, "--sim-rate", 200, "--color", "never"],
], ids=["stream", "view"])
def test_ctrl_c_in_a_terminal_ends_cleanly(tmp_path, command):
    # The terminal sends SIGINT to its whole foreground process group; the
    # simulator started for --simulate must not die of it before the command
    # has finished with it.
    record = tmp_path / "samples.csv"
    console = Console([record if a == "{csv}" else a for a in command])
    try:
        if command[0] == "stream":
            wait_until(lambda: record.exists() and record.read_text().count("\n") > 20,
                       what="samples in the record")
        else:
            wait_until(lambda: console.text().count("channels") > 5, what="several frames")
        console.type(b"\x03")
    finally:
        status = console.wait()
    output = console.text()
    assert status == 0, output
    assert "error" not in output and "Traceback" not in output
    if command[0] == "stream":
        with open(record, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        assert len(rows) > 10 and all(len(row) == 5 for row in rows)
        assert "%d samples recorded" % (len(rows) - 1) in output


def test_view_keeps_its_header_on_a_small_terminal(terminal):
    # 100 channels in rows of 5 are 20 grid rows: more than the 8 lines.
    term = terminal("view", "--simulate", "--sim-channels", 100, "--sim-rate", 100,
                    "--columns", 5, "--fps", 20, "--color", "never", columns=60, rows=8)
    wait_until(lambda: any("more rows" in line for line in term.screen()), what="a frame")
    first = first_value(term.screen())
    # Cell 0 shows the frame number: 100 frames later it has been redrawn ~20 times.
    wait_until(lambda: first_value(term.screen()) >= first + 100, what="many redraws in place")
    screen = term.screen()
    assert "100 channels" in screen[0], screen
    assert screen[1].split("|")[0].strip() == "0"
    assert sum("100 channels" in line for line in screen) == 1, screen
    term.press("C-c")
    wait_until(term.ended, what="the program to end")


def first_value(screen):
    """The value of cell 0 on the view's screen ("0 | .  263 @ 1499 ..."), or -1."""
    for line in screen[1:]:
        label, bar, cells = line.partition("|")
        value = re.match(r"\s*[^\d\s]?\s*(\d+)", cells)  # a shade (a blank at the lowest)
        if bar and label.strip() == "0" and value:
            return int(value.group(1))
    return -1


def queued(fd):
    """Bytes waiting to be read on the terminal `fd`."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def wait_until_full(fd, what="the port to fill up"):
    """Waits until what waits on `fd` no longer grows (the port is full)."""
    seen = []

    def full():
        seen.append(queued(fd))
        return len(seen) > 4 and seen[-1] > 0 and len(set(seen[-5:])) == 1
    wait_until(full, what=what)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("sensor", [["--protocol", 1, "--channels", 1023, "--rate", 1000],
                                    ["--protocol", 0, "--channels", 64, "--rate", 0]],
                         ids=["binary-1kHz", "text-flat-out"])
def test_simulate_stops_on_the_first_signal_while_nobody_reads(signum, sensor):
    with subprocess.Popen(CLI + ["simulate", *map(str, sensor)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as proc:
        try:
            port = proc.stdout.readline().split()[-1]
            reader = os.open(port, os.O_RDWR | os.O_NOCTTY)  # opened, never read: it fills
            try:
                wait_until_full(reader)
                proc.send_signal(signum)
                _, stderr = proc.communicate(timeout=10)
            finally:
                os.close(reader)
        finally:
            proc.kill()
    assert proc.returncode == 0, stderr
    assert "Traceback" not in stderr


@pytest.mark.parametrize("protocol", [0, 1], ids=["text", "binary"])
def test_unplugged_sensor_is_one_line_and_status_1(protocol):
    sensor = SensorProcess(protocol=protocol, channels=4, rate=100)
    try:
        proc = subprocess.Popen(CLI + ["stream", sensor.path, "-p", str(protocol), "-q"],
                                stderr=subprocess.PIPE, text=True)
        try:
            started = proc.stderr.readline()  # said once samples flow
        finally:
            sensor.vanish()
        _, stderr = proc.communicate(timeout=30)
    finally:
        sensor.close()
    assert proc.returncode == 1, stderr
    assert started.startswith("streaming raw samples from %s" % sensor.path), started
    # The reason once, plainly: a vanished pseudo-terminal reads as no more
    # data or as an input/output error, by when the read meets the hang-up.
    assert stderr.strip().splitlines()[-1] in [
        "sorvanta stream: error: sensor on %s disconnected (%s)" % (sensor.path, reason)
        for reason in ("the port returned no more data", "input/output error")]
    assert "Traceback" not in stderr


def test_text_sensor_streaming_flat_out_ends_on_time():
    result = subprocess.run(CLI + ["stream", "--simulate", "--sim-rate", "0", "-p", "0",
                                   "-d", "1", "-q"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert " samples (" in result.stderr


def test_a_killed_program_leaves_no_simulator_behind():
    with subprocess.Popen(CLI + ["stream", "--simulate", "-q"], stderr=subprocess.PIPE,
                          text=True) as proc:
        try:
            wait_until(lambda: "streaming" in proc.stderr.readline(), what="samples")
            children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
            with open(children) as f:
                simulators = [int(pid) for pid in f.read().split()]
            assert simulators, "no simulator process"
        finally:
            proc.kill()
    # Its stdin closes with the program: it vanishes on its own.
    for pid in simulators:
        wait_until(lambda: process_gone(pid), timeout=10, what="the simulator to exit")


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # a zombie has exited
    except FileNotFoundError:
        return True
