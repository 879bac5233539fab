"""Signals while a call of the module waits: Ctrl-C ends it, other signals do not.

The module holds the interpreter lock for a whole call, so the signals come
from another process, as a terminal's Ctrl-C does.
"""

import os
import signal
import subprocess
import time

import pytest

import sorvanta_comm_py as sc
from sorvanta_comm_sim import registers

HUGE = 2**62


class Signals:
    """Sends signals to this process from a child, after a delay."""

    def __init__(self):
        self.senders = []

    def send(self, *signals, delay=0.3):
        script = "sleep %s; %s" % (delay, "; ".join("kill -%d %d" % (s, os.getpid())
                                                  for s in signals))
        self.senders.append(subprocess.Popen(["sh", "-c", script]))
        return time.monotonic() + delay

    def close(self):
        for sender in self.senders:
            sender.wait(timeout=10)


@pytest.fixture
def signals():
    sender = Signals()
    yield sender
    sender.close()


@pytest.fixture
def flag_handlers():
    """SIGUSR1 and SIGALRM get handlers; restored afterwards."""
    saved = {s: signal.getsignal(s) for s in (signal.SIGUSR1, signal.SIGALRM)}
    yield
    for s, handler in saved.items():
        signal.signal(s, handler)


def session_on(sensor, version):
    s = sc.SorvantaComms()
    s.init(str(version))
    s.connect(sensor.path)
    return s


@pytest.mark.parametrize("version, call", [
    (1, lambda s: s.read_raw(HUGE)),
    (1, lambda s: s.read(timeout=HUGE)),
    (1, lambda s: s.zero([])),
    (4, lambda s: s.read_register(registers.SILENT_ADDRESS, 0, timeout=HUGE)),
    (3, lambda s: s.write_register(registers.SILENT_ADDRESS, 0, b"\x01", HUGE)),
], ids=["read_raw", "read", "zero", "read_register", "write_register"])
def test_ctrl_c_ends_a_waiting_call(sensor_factory, signals, version, call):
    sensor = sensor_factory(protocol=version, channels=4, rate=50, paused=version == 1)
    s = session_on(sensor, version)
    sent = signals.send(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        call(s)
    ended = time.monotonic()
    assert ended >= sent
    assert ended - sent < 2.0, "the call ran on for %.2f s after Ctrl-C" % (ended - sent)
    assert s.is_connected()
    if version == 1:
        sensor.resume()
        assert len(s.read_raw(2000)) == 4
    else:
        # Given up on as on a timeout: the next request is answered.
        assert s.read_register(5, 7, timeout=2000) == bytes([7, 5])


def test_handlers_that_return_and_unhandled_signals_let_the_call_run(sensor_factory, signals,
                                                                     flag_handlers):
    seen = []
    signal.signal(signal.SIGUSR1, lambda number, frame: seen.append(number))
    s = session_on(sensor_factory(protocol=1, channels=4, paused=True), 1)
    start = time.monotonic()
    signals.send(signal.SIGUSR1, signal.SIGWINCH, signal.SIGUSR1, delay=0.2)
    assert s.read_raw(1200) == []
    waited = time.monotonic() - start
    assert 1.2 <= waited < 5.0
    assert seen == [signal.SIGUSR1] * 2 or seen == [signal.SIGUSR1]  # two may merge into one


def test_what_a_handler_raises_comes_out_of_the_call(sensor_factory, signals, flag_handlers):
    class Stop(Exception):
        pass

    def stop(number, frame):
        raise Stop("signal %d" % number)

    signal.signal(signal.SIGALRM, stop)
    s = session_on(sensor_factory(protocol=1, channels=4, paused=True), 1)
    signals.send(signal.SIGALRM)
    with pytest.raises(Stop, match="^signal %d$" % signal.SIGALRM):
        s.read_raw(HUGE)
