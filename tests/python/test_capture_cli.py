"""The commands on the capture: `sorvanta stream` loses no frame while it
prints and writes; record, stream, view and publish reconnect after an unplug."""

import contextlib
import csv
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest


def test_stream_takes_every_frame_and_says_how_many(sensor_factory, tmp_path):
    sensor = sensor_factory(protocol=1, channels=64, rate=2000)
    out = tmp_path / "frames.csv"
    result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", "stream", sensor.path,
                             "--count", "4000", "--csv", str(out)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    with open(out, newline="") as f:
        rows = list(csv.reader(f))[1:]
    first = [int(row[2]) for row in rows]
    assert len(first) == 4000
    # The capture lost nothing (its count, below, says 0 dropped). The
    # simulator drops a frame only when the port is full (a reader starved
    # on a loaded machine): its numbers may jump, never go back.
    assert all(1 <= (b - a) % 65536 < 32768 for a, b in zip(first, first[1:])), \
        "frames out of order"
    assert len(result.stdout.splitlines()) == 4000
    assert result.stderr.splitlines()[-1].startswith("4000 samples recorded in %s (" % out)
    assert result.stderr.splitlines()[-1].endswith(" per second), 0 dropped")


class Lines:
    """The lines a child writes to one stream, gathered by a thread."""

    def __init__(self, stream):
        self.lines, self._changed, self._stream = [], threading.Condition(), stream
        self._thread = threading.Thread(target=self._gather, daemon=True)
        self._thread.start()

    def _gather(self):
        for line in self._stream:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def close(self):
        """Once the child has ended."""
        self._thread.join(10)
        self._stream.close()

    def wait_for(self, predicate, limit=30.0):
        with self._changed:
            assert self._changed.wait_for(lambda: any(map(predicate, self.lines)), limit), self.lines


def wait_for_recorded(path, count, limit=30.0):
    """Frames in a recording being written (read as its writer lets readers
    read), once at least `count` are there."""
    h5py = pytest.importorskip("h5py")
    end = time.monotonic() + limit
    while True:
        try:
            with h5py.File(path, "r", swmr=True) as f:
                frames = len(f["seq"])
        except (OSError, KeyError):
            frames = 0
        if frames >= count or time.monotonic() > end:
            assert frames >= count
            return frames
        time.sleep(0.1)  # the recorder flushes every 0.4 s


@contextlib.contextmanager
def running_cli(*args):
    """The command line in a child process, with its output gathered by lines;
    killed if still running at the end."""
    cli = subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stdout, stderr = Lines(cli.stdout), Lines(cli.stderr)
    try:
        yield cli, stdout, stderr
    finally:
        if cli.poll() is None:
            cli.kill()
            cli.wait()
        stdout.close()
        stderr.close()


@pytest.mark.parametrize("command", [
    ["record", "-o", "{out}"],
    ["stream", "--csv", "{out}"],
    ["view", "--raw"],
    ["publish", "--name", "sorvanta-reconnect-test"],
])
def test_commands_reconnect_after_an_unplug(sensor_factory, tmp_path, command):
    link = tmp_path / "sensor"
    out = tmp_path / ("run.h5" if command[0] == "record" else "frames.csv")
    first = sensor_factory(protocol=1, channels=8, rate=200)
    link.symlink_to(first.path)
    args = [word.format(out=out) for word in command]
    with running_cli(args[0], link, *args[1:], "--reconnect") as (cli, stdout, stderr):
        if command[0] in ("stream", "view"):
            stdout.wait_for(lambda line: line.strip())
        else:
            stderr.wait_for(lambda line: "(Ctrl-C to stop)" in line)
        if command[0] == "record":
            recorded_before = wait_for_recorded(out, 1)
        link.unlink()  # first: the old terminal's number may soon be another test's
        first.vanish()
        stderr.wait_for(lambda line: line.startswith("sensor on %s disconnected (" % link)
                        and line.endswith("): waiting for it to come back"))
        second = sensor_factory(protocol=1, channels=8, rate=200)
        link.symlink_to(second.path)
        stderr.wait_for(lambda line: re.fullmatch(r"sensor on %s reconnected after \d+\.\d s"
                                                  % re.escape(str(link)), line))
        seen = len(stdout.lines)
        if command[0] in ("stream", "view"):
            stdout.wait_for(lambda line: len(stdout.lines) > seen + 5)
        if command[0] == "record":
            wait_for_recorded(out, recorded_before + 5)
        cli.send_signal(signal.SIGINT)
        assert cli.wait(30) == 0, stderr.lines
    if command[0] == "record":
        h5py = pytest.importorskip("h5py")
        with h5py.File(out, "r", swmr=True) as f:
            seq = f["seq"][:]
        assert len(seq) > 0 and (seq == np.arange(len(seq))).all()  # numbered on, no gap


@pytest.mark.parametrize("how", ["ctrl-c", "timeout"])
def test_waiting_for_the_sensor_ends_on_ctrl_c_or_its_timeout(sensor_factory, tmp_path, how):
    link = tmp_path / "sensor"
    sensor = sensor_factory(protocol=1, channels=8, rate=200)
    link.symlink_to(sensor.path)
    extra = ["--reconnect"] if how == "ctrl-c" else ["--reconnect-timeout", "0.5"]
    with running_cli("stream", link, *extra) as (cli, stdout, stderr):
        stdout.wait_for(lambda line: line.strip())
        link.unlink()
        sensor.vanish()
        stderr.wait_for(lambda line: line.endswith("): waiting for it to come back"))
        if how == "ctrl-c":
            cli.send_signal(signal.SIGINT)
            assert cli.wait(5) == 0, stderr.lines
        else:
            assert cli.wait(30) == 1
            stderr.wait_for(lambda line: line.startswith("sorvanta stream: ")
                            and line.endswith("; the sensor did not come back within 0.5 s)"))
