"""The lossless capture against the simulated sensor (another process on a
pseudo-terminal): every frame in order, calibration, drops, unplugging, width
changes, several readers, registers, Ctrl-C, bad arguments and closing."""

import os
import re
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import msgpack
import numpy as np
import pytest

import sorvanta_comm_capture as capture
import sorvanta_comm_py as sc
from sorvanta_comm_sim import encoders, registers


def read_frames(reader, count, limit=10.0):
    """Batches from `reader` until `count` frames came or `limit` seconds passed."""
    batches, total, end = [], 0, time.monotonic() + limit
    while total < count and time.monotonic() < end:
        batch = reader.read(timeout=0.2)
        if len(batch):
            batches.append(batch)
            total += len(batch)
    return batches


def first_values(batches):
    return np.concatenate([b.raw[:, 0] for b in batches]).astype(np.int64)


@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4])
def test_every_frame_in_order_while_the_consumer_sleeps(sensor_factory, protocol):
    sensor = sensor_factory(protocol=protocol, channels=16, rate=1000, paused=True)
    with capture.Capture(sensor.path, protocol) as cap:
        sensor.stream_frames(1500)
        time.sleep(0.8)  # the consumer is busy; the ring keeps filling
        batches = read_frames(cap, 1500)
        values = first_values(batches)
        assert len(values) == 1500
        assert np.array_equal(values, np.arange(1500))  # the simulator numbers its frames
        seq = np.concatenate([b.seq for b in batches])
        assert seq.dtype == np.uint64 and np.array_equal(seq, np.arange(1500))
        raw = batches[0].raw
        assert raw.dtype == (np.float64 if protocol in (0, 3) else np.uint16)
        assert raw.shape[1] == 16 and raw[0, 5] == 1005
        assert batches[0].calibrated is None
        host = np.concatenate([b.host_time for b in batches])
        mono = np.concatenate([b.mono_time for b in batches])
        assert np.all(np.diff(mono) >= 0) and abs(host[-1] - time.time()) < 5
        assert abs((host - mono).std()) < 1e-3  # one clock mapped onto the other
        assert cap.stats == {"frames": 1500, "dropped": 0, "malformed": 0, "empty": 0,
                             "bytes": cap.stats["bytes"]}
        assert (cap.port, cap.protocol, cap.channels, cap.outputs, cap.parameter_file) == (
            sensor.path, protocol, 16, 0, None)
        # An array made after the others, from a batch then dropped, keeps its frames.
        times = batches[-1].sample_time
        expected = times.copy()
        del batches
        np.ones((200, 1024))  # reuses freed memory, if any were
        assert np.array_equal(times, expected) and times.base is not None


def poly(channel, output, coefs):
    return {"SensorParameters": {"sensor_type": 1, "input_map": {channel: 0},
                                 "output_map": {0: output}},
            "lower": 0.0, "upper": 0.0, "offset": 0.0, "coefs": coefs}


SKIN = [1, [poly(1, 12, [0, 2]), poly(2, 3, [0.5, 0.25, 1e-3])],
        [{"SensorParameters": {"sensor_type": 0, "input_map": {3: 0, 4: 1, 5: 2, 6: 3},
                               "output_map": {0: 5, 1: 6, 2: 7}},
          "lower": [0.0] * 4, "upper": [1.0] * 4, "offset": [1000.0] * 4,
          "coefs_x": [0.0, 1.0], "coefs_y": [1.0, 0.0, 1.0], "coefs_z": [0.3]}]]


@pytest.fixture
def skin_file(tmp_path):
    path = tmp_path / "skin.msgpack"
    path.write_bytes(msgpack.packb(SKIN))
    return path


def test_calibrated_values_are_those_of_translate(sensor_factory, skin_file):
    sensor = sensor_factory(protocol=1, channels=8, rate=500, pattern="sine")
    session = sc.SorvantaComms()
    session.init(str(skin_file))
    with capture.Capture(sensor.path, skin_file) as cap:  # os.PathLike
        batches = read_frames(cap, 100)
        assert cap.parameter_file == skin_file.read_bytes() and cap.outputs == 13
    for batch in batches:
        assert batch.calibrated.shape == (len(batch), 13)
        assert batch.calibrated.dtype == np.float64
        for raw, calibrated in zip(batch.raw, batch.calibrated):
            assert calibrated.tolist() == session.translate(raw.tolist())  # bit for bit


def test_a_file_without_outputs_gives_empty_rows(sensor_factory, tmp_path):
    sensor = sensor_factory(protocol=4, channels=4, rate=500, paused=True)
    path = tmp_path / "bare.msgpack"
    path.write_bytes(msgpack.packb([4]))
    with capture.Capture(sensor.path, str(path)) as cap:
        sensor.stream_frames(3)  # and then no more: the last read finds none
        batch = np.concatenate([b.calibrated for b in read_frames(cap, 3)])
        assert cap.protocol == 4 and batch.shape == (3, 0)
        empty = capture.Capture.read(cap, timeout=0)
        assert empty.raw.shape == (0, 0) and empty.calibrated.shape == (0, 0)


def test_drops_are_counted_exactly(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=8, rate=1000, paused=True)
    with capture.Capture(sensor.path, 1, capacity=50) as cap:
        sensor.stream_frames(400)
        time.sleep(0.8)
        batch = cap.read(timeout=1)
        assert len(batch) == 50
        assert np.array_equal(batch.seq, np.arange(350, 400))
        assert np.array_equal(batch.raw[:, 0], np.arange(350, 400))
        assert cap.stats["dropped"] == 350 and cap.stats["frames"] == 400
        sensor.stream_frames(20)
        assert len(first_values(read_frames(cap, 20))) == 20
        assert cap.stats["dropped"] == 350


def test_unplug_returns_every_frame_then_raises_once(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=8, rate=1000, paused=True)
    cap = capture.Capture(sensor.path, 1)
    other = cap.reader()
    sensor.stream_frames(300)
    end = time.monotonic() + 30  # all of them captured, however slow the machine
    while cap.stats["frames"] < 300 and time.monotonic() < end:
        time.sleep(0.05)
    sensor.vanish()
    for reader in (cap, other):
        values = []
        with pytest.raises(RuntimeError) as error:
            for _ in range(100):
                values.extend(reader.read(timeout=1).raw[:, 0].tolist())
        assert "device disconnected" in str(error.value) or "Input/output" in str(error.value)
        assert values == list(range(300))
        with pytest.raises(ValueError, match="^capture is closed$"):
            reader.read()
        assert reader.closed
    cap.close()


def test_a_width_change_starts_a_new_batch(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, paused=True)
    with capture.Capture(sensor.path, "1") as cap:
        stream = b"".join(encoders.encode_binary([i, 1, 2, 3]) for i in range(3))
        stream += b"".join(encoders.encode_binary([i, 5, 6, 7, 8, 9]) for i in range(3, 5))
        stream += encoders.encode_binary([])  # a frame without values: no number
        stream += encoders.encode_binary([5, 1, 2, 3])
        sensor.send(stream)
        time.sleep(0.3)
        shapes = [(b.raw.shape, b.seq.tolist()) for b in read_frames(cap, 6)]
        assert shapes == [((3, 4), [0, 1, 2]), ((2, 6), [3, 4]), ((1, 4), [5])]
        assert cap.stats["empty"] == 1 and cap.channels == 4


def test_hostile_bytes_are_skipped_and_counted(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, paused=True)
    with capture.Capture(sensor.path) as cap:
        frame = encoders.encode_binary([7, 1, 2, 3])
        sensor.send(b"\x00" + frame + b"\x12\x34" + frame + b"\xff\xff\x00\x08" + frame)
        values = first_values(read_frames(cap, 3, limit=2))
        assert values.tolist() == [7, 7, 7]
        assert cap.stats["malformed"] >= 3


def test_text_lines_wider_than_a_frame_are_malformed(sensor_factory):
    sensor = sensor_factory(protocol=0, channels=4, paused=True)
    with capture.Capture(sensor.path, 0) as cap:
        sensor.send(encoders.encode_text(range(1024)) + encoders.encode_text(range(1023))
                    + b"1,x\n" + encoders.encode_text([9, 8]))
        shapes = [b.raw.shape for b in read_frames(cap, 2, limit=2)]
        assert shapes == [(1, 1023), (1, 2)]
        assert cap.stats["malformed"] == 2


def test_each_reader_gets_every_frame(sensor_factory):
    sensor = sensor_factory(protocol=4, channels=32, rate=1000, paused=True)
    with capture.Capture(sensor.path, 4) as cap:
        readers = [cap, cap.reader(), cap.reader()]
        results = [None] * 3

        def consume(i):
            results[i] = first_values(read_frames(readers[i], 800)).tolist()

        threads = [threading.Thread(target=consume, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        sensor.stream_frames(800)
        for t in threads:
            t.join(15)
        assert results == [list(range(800))] * 3
        readers[1].close()
        with pytest.raises(ValueError, match="^capture is closed$"):
            readers[1].read()
        sensor.stream_frames(5)
        assert first_values(read_frames(readers[2], 5)).tolist() == list(range(800, 805))


@pytest.mark.parametrize("protocol", [3, 4])
def test_register_calls_while_capturing(sensor_factory, protocol):
    sensor = sensor_factory(protocol=protocol, channels=8, rate=500)
    with capture.Capture(sensor.path, protocol) as cap:
        read_frames(cap, 10)
        cap.write_register(10, 3, b"\x01\xab\xff")
        assert cap.read_register(10, 3, timeout=1) == b"\x01\xab\xff"
        with pytest.raises(RuntimeError, match="^Register read error: 12$" if protocol == 3
                           else "^Register read error: 12$"):
            cap.read_register(registers.ERROR_ADDRESS, 12)
        with pytest.raises(RuntimeError, match="^Register read timeout$"):
            cap.read_register(registers.SILENT_ADDRESS, 1, timeout=0.2)
        for bad in (0, -1, float("nan")):
            with pytest.raises(ValueError):
                cap.read_register(1, 2, timeout=bad)
        with pytest.raises(ValueError):
            cap.read_register(70000, 1)
        values = first_values(read_frames(cap, 200))
        steps = np.diff(values) % 65536  # frames went on meanwhile (the simulator's
        assert np.all((steps >= 1) & (steps < 32768))  # count jumps only over a full port)


def test_registers_need_a_register_protocol(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, rate=100)
    with capture.Capture(sensor.path) as cap:
        with pytest.raises(RuntimeError, match="^Register read operation is not supported$"):
            cap.read_register(1, 2)
        with pytest.raises(RuntimeError, match="^Register write operation is not supported$"):
            cap.write_register(1, 2, b"")


def test_zero_tares_from_captured_frames(sensor_factory, skin_file, zero_live):
    sensor = sensor_factory(protocol=1, channels=8, rate=500)
    with capture.Capture(sensor.path, skin_file) as cap:
        before = read_frames(cap, 5)[-1]
        assert before.calibrated[-1, 12] == 2002  # 2 x 1001
        zero_live(cap, [12])
        # Frames captured while zeroing carry the old calibration: read on
        # until the zeroed ones come.
        after, end = [], time.monotonic() + 10
        while time.monotonic() < end and not (after and after[-1].calibrated[-1, 12] == 0.0):
            after += read_frames(cap, 1)
        values = first_values([before] + after)
        assert np.all(np.diff(values) == 1)  # zeroing took no frame from the reader
        taxel = np.concatenate([b.calibrated[:, 12] for b in after])
        switched = int(np.argmax(taxel == 0.0))
        assert taxel[-1] == 0.0 and np.all(taxel[:switched] == 2002)
        assert np.all(taxel[switched:] == 0)  # once zeroed, stays zeroed
        assert after[-1].calibrated[-1, 3] != 0.0  # not listed: untouched
        sensor.pause()
        time.sleep(0.1)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^Could not zero the sensor$"):
            cap.zero()
        assert 0.45 < time.monotonic() - start < 3


def test_ctrl_c_during_read_keeps_the_frames(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, paused=True)
    with capture.Capture(sensor.path) as cap:
        flagged = []
        old = signal.signal(signal.SIGUSR1, lambda *_: flagged.append(1))
        try:
            threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
            assert len(cap.read(timeout=0.4)) == 0  # a handler that returns ends nothing
            assert flagged == [1]
        finally:
            signal.signal(signal.SIGUSR1, old)
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(0.3, interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            cap.read(timeout=None)
        assert time.monotonic() - sent[0] < 0.5
        sensor.stream_frames(3)
        assert first_values(read_frames(cap, 3)).tolist() == [0, 1, 2]


def test_close_from_another_thread_wakes_a_read(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, paused=True)
    cap = capture.Capture(sensor.path)
    result = []

    def consume():
        result.append([len(b) for b in cap])  # iteration ends with the capture

    thread = threading.Thread(target=consume)
    thread.start()
    sensor.stream_frames(10)
    time.sleep(0.3)
    start = time.monotonic()
    cap.close()
    thread.join(2)
    assert not thread.is_alive() and time.monotonic() - start < 1
    assert sum(result[0]) == 10
    with pytest.raises(ValueError, match="^capture is closed$"):
        cap.read()
    with pytest.raises(ValueError, match="^capture is closed$"):
        cap.reader()
    cap.close()  # again: nothing happens


def test_waiting_on_several_captures(sensor_factory):
    quiet = sensor_factory(protocol=1, channels=4, paused=True)
    busy = sensor_factory(protocol=0, channels=4, paused=True)
    with capture.Capture(quiet.path) as a, capture.Capture(busy.path, 0) as b:
        start = time.monotonic()
        assert capture.wait([a, b], 0.2) == []
        assert 0.18 < time.monotonic() - start < 2
        late = b.reader()  # its descriptor is first asked for once frames wait
        busy.stream_frames(2)
        assert capture.wait([a, b], 2) == [b]
        assert select.select([a, b, late], [], [], 0)[0] == [b, late]  # fileno()
        assert len(read_frames(b, 2)) and select.select([b, late], [], [], 0)[0] == [late]


@pytest.mark.parametrize("args, kwargs, error", [
    ((1.5,), {}, TypeError),
    (([],), {}, TypeError),
    (("/nonexistent/tty", 1.0), {}, TypeError),
    (("/nonexistent/tty", 7), {}, ValueError),
    (("/nonexistent/tty",), {"capacity": 0}, ValueError),
    (("/nonexistent/tty",), {"capacity": 2.5}, TypeError),
    (("/nonexistent/tty",), {"latency": -0.1}, ValueError),
    (("/nonexistent/tty",), {"latency": "fast"}, TypeError),
    (("/nonexistent/tty\0x",), {}, ValueError),
    (("/nonexistent/tty", "p.msgpack\0x"), {}, ValueError),
], ids=["float-port", "list-port", "float-protocol", "protocol-7", "capacity-0",
        "float-capacity", "negative-latency", "text-latency", "nul-port", "nul-params"])
def test_bad_arguments_raise_before_any_port_opens(args, kwargs, error):
    with pytest.raises(error):
        capture.Capture(*args, **kwargs)


def test_one_capture_per_port(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, paused=True)
    in_use = "^Cannot open serial port: %s \\(in use by another program\\)$" % sensor.path
    with capture.Capture(sensor.path):
        with pytest.raises(RuntimeError, match=in_use):
            capture.Capture(sensor.path)
        with pytest.raises(RuntimeError, match=in_use):
            sc.SorvantaComms().connect(sensor.path)
    with capture.Capture(sensor.path):  # released by close
        pass


def test_ports_and_files_that_cannot_be_opened(tmp_path):
    with pytest.raises(RuntimeError, match="^Cannot open serial port: /nonexistent/tty"):
        capture.Capture("/nonexistent/tty")
    with pytest.raises(RuntimeError, match="^Cannot find sensor parameter file$"):
        capture.Capture("/nonexistent/tty", str(tmp_path / "missing.msgpack"))


def test_bad_read_arguments(sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, rate=1000, paused=True)
    with capture.Capture(sensor.path) as cap:
        for kwargs, error in [({"timeout": -1}, ValueError), ({"timeout": "1"}, TypeError),
                              ({"max_frames": 0}, ValueError), ({"max_frames": 1.0}, TypeError)]:
            with pytest.raises(error):
                cap.read(**kwargs)
        sensor.stream_frames(30)
        time.sleep(0.4)
        assert [len(cap.read(max_frames=20)), len(cap.read(max_frames=20))] == [20, 10]


def test_close_from_many_threads_at_once(sensor_factory):
    sensor = sensor_factory(protocol=4, channels=16, rate=1000)
    for _ in range(5):
        cap = capture.Capture(sensor.path, 4)
        read_frames(cap, 1)
        barrier = threading.Barrier(8)
        errors = []

        def close():
            barrier.wait()
            try:
                cap.close()
            except BaseException as e:  # noqa: BLE001 - any failure fails the test
                errors.append(e)

        threads = [threading.Thread(target=close) for _ in range(barrier.parties)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
        assert not any(t.is_alive() for t in threads) and errors == []
        assert cap.closed


EXIT_SCRIPT = """
import sys, threading
import sorvanta_comm_capture as capture
port, mode = sys.argv[1], sys.argv[2]
cap = capture.Capture(port, 4)
cap.read(timeout=5)
threads = 4 if mode == "closing" else 1
started = threading.Barrier(threads + 1)

def reading():
    started.wait()
    while True:
        cap.read(timeout=None)

def register():
    started.wait()
    cap.read_register(901, 1, timeout=1e6)  # an address that never answers

def closing():
    started.wait()
    cap.close()

if mode != "open":
    for _ in range(threads):
        threading.Thread(target={"read": reading, "register": register, "closing": closing}[mode],
                         daemon=True).start()
    started.wait()
print("exiting", flush=True)
"""


@pytest.mark.parametrize("mode", ["open", "read", "register", "closing"])
def test_interpreter_exit_with_a_capture_in_use(sensor_factory, mode):
    # The interpreter ends while threads wait in the capture (or close it):
    # the capture is closed at exit and the process ends normally.
    sensor = sensor_factory(protocol=4, channels=16, rate=1000)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, sensor.path, mode],
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr
        assert "terminate" not in done.stderr


@pytest.mark.parametrize("protocol", [3, 4])
def test_close_ends_a_waiting_register_call(sensor_factory, protocol):
    sensor = sensor_factory(protocol=protocol, channels=8, rate=500)
    cap = capture.Capture(sensor.path, protocol)
    read_frames(cap, 1)
    outcome = []

    def call():
        try:
            cap.read_register(registers.SILENT_ADDRESS, 1, timeout=float("inf"))
        except BaseException as e:  # noqa: BLE001
            outcome.append(e)

    waiters = [threading.Thread(target=call) for _ in range(3)]  # one sent, two waiting their turn
    for waiter in waiters:
        waiter.start()
    time.sleep(0.3)  # the calls are under way (the outcome is the same if not yet)
    start = time.monotonic()
    cap.close()
    for waiter in waiters:
        waiter.join(5)
    assert not any(w.is_alive() for w in waiters) and time.monotonic() - start < 2
    assert [(type(e), str(e)) for e in outcome] == [(ValueError, "capture is closed")] * 3


@pytest.mark.parametrize("protocol", [3, 4])
def test_register_calls_from_several_threads_take_turns(sensor_factory, protocol):
    sensor = sensor_factory(protocol=protocol, channels=8, rate=1000)
    with capture.Capture(sensor.path, protocol) as cap:
        read_frames(cap, 1)
        wrong, errors = [], []

        def calls(thread):
            try:
                for i in range(15):
                    address, value = 20 + thread, bytes([thread, i, 0xAB])
                    cap.write_register(address, i, value, timeout=10)
                    got = cap.read_register(address, i, timeout=10)
                    if got != value:
                        wrong.append((thread, i, got))
                    # A default register: two bytes, id then address.
                    if cap.read_register(40 + thread, i, timeout=10) != bytes([i, 40 + thread]):
                        wrong.append((thread, i, "default"))
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=calls, args=(t,)) for t in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert (errors, wrong) == ([], [])
        # A caller whose turn does not come within its timeout times out.
        blocker = threading.Thread(target=lambda: pytest.raises(
            RuntimeError, cap.read_register, registers.SILENT_ADDRESS, 1, timeout=1.5))
        blocker.start()
        time.sleep(0.3)  # the silent call holds the exchange (if not yet, the next waits for nothing)
        with pytest.raises(RuntimeError, match="^Register read timeout$"):
            cap.read_register(registers.SILENT_ADDRESS, 2, timeout=0.2)
        blocker.join(5)


GROWTH_SCRIPT = """
import resource, sys
import sorvanta_comm_capture as capture
port = sys.argv[1]
cap = capture.Capture(port, 1, capacity=2**31 - 1)
held = cap.reader()  # takes nothing, so the ring holds every frame
cap.read(timeout=5, max_frames=1)
# Address space for some 30,000 frames more than the process holds now.
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
try:
    while True:
        cap.read(timeout=5, max_frames=1)
except RuntimeError as e:
    print(e, flush=True)
"""


def test_the_ring_grows_with_its_frames_and_reports_running_out(sensor_factory):
    # The largest capacity costs nothing up front; the ring grows as frames
    # come that a reader has yet to take, until memory runs out, which ends
    # the capture with one clear error.
    sensor = sensor_factory(protocol=1, channels=1023, rate=0)
    done = subprocess.run([sys.executable, "-c", GROWTH_SCRIPT, sensor.path],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(r"out of memory for the capture's frames: capacity 2147483647 frames of width "
                        r"1023 need 4\d{12} bytes when full \(\d{7,10} bytes held\); choose a "
                        r"smaller capacity\n", done.stdout), done.stdout


def wait_for_events(cap, count, limit=20.0):
    """Reads (keeping the frames) until the capture has `count` events."""
    batches, end = [], time.monotonic() + limit
    while len(cap.events) < count and time.monotonic() < end:
        batch = cap.read(timeout=1)
        if len(batch):
            batches.append(batch)
    assert len(cap.events) >= count, cap.events
    return batches


def test_reconnect_after_an_unplug_goes_on_numbering(sensor_factory, tmp_path):
    # A device without a USB serial number comes back at the same path: here
    # a symlink (as udev's by-id links are) that leads to a new pseudo-terminal.
    link = tmp_path / "sensor"
    first = sensor_factory(protocol=1, channels=8, rate=1000, paused=True)
    link.symlink_to(first.path)
    with capture.Capture(link, 1, reconnect=True) as cap:
        first.stream_frames(100)
        before = read_frames(cap, 100)
        # The link goes first: the old terminal's number may soon be another test's.
        link.unlink()
        first.vanish()
        start = time.monotonic()
        wait_for_events(cap, 1)
        assert time.monotonic() - start < 5  # the read returned for the event
        unplugged = cap.events[0]
        assert unplugged["event"] == "unplugged" and unplugged["seq"] == 100
        assert unplugged["text"].startswith("sensor on %s disconnected (" % link)
        assert unplugged["text"].endswith("): waiting for it to come back")
        second = sensor_factory(protocol=1, channels=8, rate=1000, paused=True)
        (tmp_path / "new").symlink_to(second.path)
        os.replace(tmp_path / "new", link)
        wait_for_events(cap, 2)
        reconnected = cap.events[1]
        assert reconnected["event"] == "reconnected" and reconnected["seq"] == 100
        assert re.fullmatch(r"sensor on %s reconnected after \d+\.\d s" % re.escape(str(link)),
                            reconnected["text"])
        assert reconnected["mono_time"] > unplugged["mono_time"]
        second.stream_frames(50)
        after = read_frames(cap, 50)
        seq = np.concatenate([b.seq for b in before + after])
        assert np.array_equal(seq, np.arange(150))  # numbering goes on
        assert first_values(after).tolist() == list(range(50))
        mono = np.concatenate([b.mono_time for b in before + after])
        assert mono[100] > reconnected["mono_time"] > mono[99]  # the gap in the times
        assert cap.stats["frames"] == 150 and not cap.closed


def test_reconnect_gives_up_after_its_timeout_or_on_close(sensor_factory, tmp_path):
    # Through a link that goes with the sensor: the old terminal's number may
    # soon be another test's.
    link = tmp_path / "sensor"
    sensor = sensor_factory(protocol=1, channels=8, rate=1000, paused=True)
    link.symlink_to(sensor.path)
    cap = capture.Capture(link, 1, reconnect=True, reconnect_timeout=0.5)
    sensor.stream_frames(20)
    read_frames(cap, 20)
    link.unlink()
    sensor.vanish()
    with pytest.raises(RuntimeError, match=r"; the sensor did not come back within 0\.5 s$"):
        for _ in range(100):
            cap.read(timeout=1)
    assert 0.5 <= time.monotonic() - cap.events[0]["mono_time"] < 10
    assert [e["event"] for e in cap.events] == ["unplugged"]
    cap.close()

    sensor = sensor_factory(protocol=1, channels=8, rate=1000, paused=True)
    link.symlink_to(sensor.path)
    cap = capture.Capture(link, 1, reconnect=True)  # waits as long as it takes
    sensor.stream_frames(20)
    read_frames(cap, 20)
    link.unlink()
    sensor.vanish()
    wait_for_events(cap, 1)
    start = time.monotonic()
    cap.close()
    assert time.monotonic() - start < 2
    with pytest.raises(ValueError, match="^capture is closed$"):
        cap.read()
    with pytest.raises(ValueError, match="^reconnect needs a device path"):
        capture.Capture(0, 1, reconnect=True)
