"""ROS 2: topics over DDS received by peers in other processes (cyclonedds, and a
real ROS 2 node with Fast DDS), MCAP files read back with mcap-ros2-support's
decoder, rosbag2 bags read back with rosbags' reader. DDS runs on loopback
only: interface lo, no multicast, the peer 127.0.0.1, each test on a domain
and a topic of its own."""

import itertools
import re
import json
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory
from rosbags.rosbag2 import Reader as BagReader
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from ruamel.yaml import YAML

import sorvanta_comm_capture as capture
from sorvanta_comm_record import Recorder, open_recording, ros
from sorvanta_comm_record import _ros_cdr as cdr

sys.path.insert(0, str(Path(__file__).parent))
from child_output import rest_of_stdout  # noqa: E402
from test_record import make_batch, metadata, timed_batch  # noqa: E402

HERE = Path(__file__).parent
SOURCE_DIR = HERE.parents[1]
SUBSCRIBER = str(HERE / "dds_subscriber.py")
ROS2_NODE = str(HERE / "ros2_image_node.py")
ROS2_PYTHON = SOURCE_DIR / ".venv-ros2" / "bin" / "python"
LOOPBACK = ('<CycloneDDS><Domain><General><Interfaces><NetworkInterface name="lo"/></Interfaces>'
            '<AllowMulticast>false</AllowMulticast></General><Discovery><Peers>'
            '<Peer address="127.0.0.1"/></Peers><ParticipantIndex>auto</ParticipantIndex>'
            '</Discovery></Domain></CycloneDDS>')
_domains = itertools.count()


@pytest.fixture
def dds(monkeypatch):
    """Loopback DDS for this process and its children: a domain id of this test's
    own (pytest workers 12 apart) and a topic name no other test uses."""
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:] or 0)
    domain = 1 + (worker * 12 + next(_domains) % 12) % 230
    monkeypatch.setenv("CYCLONEDDS_URI", LOOPBACK)
    monkeypatch.delenv("ROS_DOMAIN_ID", raising=False)
    return SimpleNamespace(domain=domain, topic="/tactile_" + uuid.uuid4().hex[:8])


def typestore():
    store = get_typestore(Stores.ROS2_JAZZY)
    store.register(get_types_from_msg(cdr.TACTILE_MSG, cdr.TACTILE_TYPE))
    return store


def expected_stamps(unix_times):
    """(sec, nanosec) by the documented formula, in plain Python."""
    out = []
    for t in unix_times:
        sec = int(np.floor(t))
        nsec = round((t - sec) * 1e9)
        if nsec >= 10 ** 9:
            sec, nsec = sec + 1, nsec - 10 ** 9
        out.append((sec, nsec))
    return out


def capture_times(batch, offset):
    """A captured frame's Unix time: its sample time plus the capture's
    Unix-minus-monotonic offset."""
    return np.asarray(batch.sample_time) + offset


def padded(payload):
    """A serialised message as a DDS writer takes it: a multiple of 4 bytes, the
    padding counted in the encapsulation options."""
    payload = bytes(payload)
    pad = -len(payload) % 4
    return payload[:3] + bytes([pad]) + payload[4:] + b"\0" * pad


def ros_message(store, kind, sec, nsec, frame_id, **fields):
    t = store.types
    header = t["std_msgs/msg/Header"](stamp=t["builtin_interfaces/msg/Time"](sec=sec,
                                                                            nanosec=nsec),
                                      frame_id=frame_id)
    return t[kind](header=header, **fields)


def tactile_message(store, sec, nsec, frame_id, sensors):
    channel = store.types["sensor_msgs/msg/ChannelFloat32"]
    return ros_message(store, cdr.TACTILE_TYPE, sec, nsec, frame_id,
                       sensors=[channel(name=n, values=np.asarray(v, dtype=np.float32))
                                for n, v in sensors])


def image_message(store, sec, nsec, frame_id, rows, columns, encoding, pixels):
    pixels = np.ascontiguousarray(pixels, dtype="<u2" if encoding == "mono16" else "<f4")
    return ros_message(store, cdr.IMAGE_TYPE, sec, nsec, frame_id, height=rows, width=columns,
                       encoding=encoding, is_bigendian=0, step=columns * pixels.itemsize,
                       data=pixels.view(np.uint8).ravel())


def start_subscriber(dds, kind, count, topic=None, best_effort=False):
    proc = subprocess.Popen([sys.executable, SUBSCRIBER, str(dds.domain), topic or dds.topic,
                             kind, str(count)] + (["best_effort"] if best_effort else []),
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def matched(proc):
    """Waits until the subscriber has met the writer."""
    assert proc.stdout.readline().strip() == "matched"


def received(proc, timeout=90):
    try:
        out = rest_of_stdout(proc, timeout)
    finally:
        proc.kill()
    return [json.loads(line) for line in out.splitlines()]


# -- messages -------------------------------------------------------------------------

@pytest.mark.parametrize("times", [
    [1.7e9 + 0.25, 1.7e9 + 0.9999999999, 1.7e9 + 1.0000000004, 0.0, 5.5e-10],
])
def test_stamps_follow_the_formula_and_carry_into_seconds(times):
    stamps = cdr.stamps(np.array(times))
    assert stamps == expected_stamps(times)
    assert stamps[1] == (1700000001, 0)   # rounded up to a whole second
    assert [cdr.stamp_ns(s) for s in stamps[:2]] == [1700000000250000000, 1700000001000000000]


@pytest.mark.parametrize("time_", [float("nan"), float("inf"), 2.0 ** 31, -2.0 ** 31 - 1])
def test_a_time_that_is_no_stamp_is_refused(time_):
    with pytest.raises(ValueError, match="is no ROS 2 stamp"):
        cdr.stamps(np.array([1.7e9, time_]))


@pytest.mark.parametrize("names, widths, frame_id", [
    (["skin"], [1023], "tactile_skin"),
    (["thumb", "index_1"], [3, 7], "hand"),   # one ChannelFloat32 per skin
    (["a"], [0], ""),                         # an empty frame and frame id
    (["palm_ü"], [5], "f\u00e9"),              # UTF-8 names: lengths in bytes
])
def test_tactile_payload_equals_rosbags_serialiser(names, widths, frame_id):
    store = typestore()
    rng = np.random.default_rng(1)
    values = [rng.normal(size=(3, w)).astype(np.float32) * 1e3 for w in widths]
    times = np.array([1.7e9, 1.7e9 + 0.123456789, 1.7e9 + 2.9999999997])
    stamps = cdr.stamps(times)
    payloads = cdr.TactileEncoder(frame_id, names, widths).payloads(stamps, values)
    for i, (sec, nsec) in enumerate(stamps):
        msg = tactile_message(store, sec, nsec, frame_id,
                              [(n, v[i]) for n, v in zip(names, values)])
        assert payloads[i] == bytes(store.serialize_cdr(msg, cdr.TACTILE_TYPE))


@pytest.mark.parametrize("rows, columns, encoding", [
    (1, 5, "mono16"), (3, 7, "mono16"), (1, 1023, "mono16"), (2, 3, "32FC1"), (4, 4, "32FC1")])
def test_image_payload_equals_rosbags_serialiser(rows, columns, encoding):
    store = typestore()
    pixels = (np.arange(2 * rows * columns).reshape(2, -1) * 37 % 65536)
    pixels = pixels.astype(np.uint16 if encoding == "mono16" else np.float32)
    stamps = cdr.stamps(np.array([1.7e9 + 0.5, 1.7e9 + 1.5]))
    payloads = cdr.ImageEncoder("cam", rows, columns, encoding).payloads(stamps, pixels)
    for i, (sec, nsec) in enumerate(stamps):
        msg = image_message(store, sec, nsec, "cam", rows, columns, encoding, pixels[i])
        assert payloads[i] == bytes(store.serialize_cdr(msg, cdr.IMAGE_TYPE))
    # For a DDS writer: padded to 4 bytes, the padding counted in the header's options.
    writer = cdr.ImageEncoder("cam", rows, columns, encoding, pad_to=4).payloads(stamps, pixels)
    assert writer == [padded(p) for p in payloads]


@pytest.mark.parametrize("text, expected", [("8x16", (8, 16)), (" 2 X 3 ", (2, 3)),
                                            ("0x4", None), ("4", None), ("axb", None)])
def test_grid_text(text, expected):
    if expected is None:
        with pytest.raises(ValueError, match="grid must be ROWSxCOLUMNS"):
            cdr.parse_grid(text)
    else:
        assert cdr.parse_grid(text) == expected


# -- live: DDS peers in other processes ---------------------------------------------------

def test_a_cyclonedds_subscriber_gets_every_frame_in_order_with_the_captures_stamps(
        dds, sensor_factory, monkeypatch):
    total, channels = 300, 63
    sensor = sensor_factory(protocol=1, channels=channels, rate=1000, paused=True)
    tactile = start_subscriber(dds, "tactile", total)
    image = start_subscriber(dds, "image", total, topic=cdr.image_topic(dds.topic))
    sent = []   # (writer's topic, the bytes handed to it)
    write = __import__("sorvanta_comm_record._ros_dds", fromlist=["write"]).write
    monkeypatch.setattr("sorvanta_comm_record._ros_dds.write",
                        lambda w, payload, stamp: (sent.append((w.topic.name, payload)),
                                                   write(w, payload, stamp)))
    batches = []
    with capture.Capture(sensor.path, "1") as cap, \
            ros.RosPublisher(cap, dds.topic, domain=dds.domain, frame_id="hand") as publisher:
        assert publisher.wait_for_subscribers(1, timeout=30)
        assert publisher.wait_for_subscribers(1, timeout=30, image=True)
        matched(tactile)
        matched(image)
        sensor.stream_frames(total)
        captured = 0
        while captured < total:
            batch = cap.read(timeout=10)
            assert len(batch), "the simulated sensor stopped sending"
            publisher.push(batch)
            batches.append(batch)
            captured += len(batch)
        got, got_image = received(tactile), received(image)
        offset = cap.clock_offset
    raw = np.concatenate([b.raw for b in batches])
    stamps = expected_stamps(np.concatenate([capture_times(b, offset) for b in batches]))
    assert len(got) == total and len(got_image) == total
    assert [(m["sec"], m["nanosec"]) for m in got] == stamps
    assert [m["sensors"][0][1] for m in got] == raw.astype(np.float32).tolist()
    assert {(m["frame_id"], m["sensors"][0][0], len(m["sensors"])) for m in got} == {
        ("hand", "skin", 1)}
    assert [(m["sec"], m["nanosec"]) for m in got_image] == stamps
    assert {(m["height"], m["width"], m["encoding"], m["step"], m["is_bigendian"])
            for m in got_image} == {(1, channels, "mono16", 2 * channels, 0)}
    assert [bytes.fromhex(m["data"]) for m in got_image] == [r.astype("<u2").tobytes()
                                                             for r in raw]
    # What went to the writers is what rosbags serialises for the messages that
    # the other process decoded (padded to 4 bytes for the writer, the padding
    # counted in the encapsulation options).
    store = typestore()
    tactile_sent = [p for name, p in sent if name == "rt" + dds.topic]
    image_sent = [p for name, p in sent if name == "rt" + cdr.image_topic(dds.topic)]
    for m, payload in zip(got, tactile_sent):
        msg = tactile_message(store, m["sec"], m["nanosec"], m["frame_id"], m["sensors"])
        assert payload == padded(store.serialize_cdr(msg, cdr.TACTILE_TYPE))
    for m, payload in zip(got_image, image_sent):
        msg = image_message(store, m["sec"], m["nanosec"], m["frame_id"], 1, channels,
                            "mono16", np.frombuffer(bytes.fromhex(m["data"]), "<u2"))
        assert payload == padded(store.serialize_cdr(msg, cdr.IMAGE_TYPE))


def test_best_effort_and_calibrated_values_and_the_domain_from_ros_domain_id(dds, monkeypatch):
    monkeypatch.setenv("ROS_DOMAIN_ID", str(dds.domain))
    total = 60
    sub = start_subscriber(dds, "tactile", total, best_effort=True)
    meta = metadata(protocol=1, channels=4, outputs=2)
    with ros.RosPublisher(meta, dds.topic, best_effort=True, image=False) as publisher:
        assert publisher.domain == dds.domain
        assert publisher.wait_for_subscribers(1, timeout=30)
        matched(sub)
        batch = make_batch(range(total), 4, outputs=2)
        batch.calibrated = batch.calibrated + 0.1   # rounded to float32
        for i in range(total):   # at a sensor's pace: best effort has no backlog to resend
            publisher.push(SimpleNamespace(raw=batch.raw[i:i + 1],
                                           calibrated=batch.calibrated[i:i + 1],
                                           host_time=batch.host_time[i:i + 1],
                                           mono_time=batch.mono_time[i:i + 1]))
            time.sleep(0.001)
        got = received(sub)
    # What arrives comes in order with its values (best effort may lose some
    # on a loaded machine, never reorder or alter them).
    values = batch.calibrated.astype(np.float32).tolist()
    rows = [m["sensors"][0][1] for m in got]
    assert rows and all(row in values for row in rows)
    assert [values.index(row) for row in rows] == sorted(values.index(row) for row in rows)
    assert len(rows) >= total // 2, len(rows)


def test_refusals_at_the_start(dds):
    meta = metadata(protocol=1, channels=6, outputs=0, parameter_file=None)
    for options, message in [({"grid": (2, 2)}, "grid 2x2 holds 4 values, but a frame has 6"),
                             ({"domain": 233}, "the ROS 2 domain id must be 0 to 232"),
                             ({"topic": "/bad topic"}, "not a ROS 2 topic name")]:
        options.setdefault("topic", dds.topic)
        with pytest.raises(ValueError, match=message):
            ros.RosPublisher(meta, **options)


# -- sorvanta ros: a real ROS 2 node, Ctrl-C, unplug ---------------------------------------

def ros_cli(dds, *args):
    return subprocess.Popen([sys.executable, "-m", "sorvanta_comm_cli", "ros", "--domain",
                             str(dds.domain), "--topic", dds.topic, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ros2_node(dds, count, topic=None):
    if not ROS2_PYTHON.exists():
        if os.environ.get("CI"):
            pytest.fail("no ROS 2 node's Python at %s: run scripts/setup.sh" % ROS2_PYTHON)
        pytest.skip("no ROS 2 node's Python (.venv-ros2; scripts/setup.sh makes it)")
    env = dict(os.environ, RMW_IMPLEMENTATION="rmw_fastrtps_cpp",
               ROS_AUTOMATIC_DISCOVERY_RANGE="LOCALHOST", ROS_DOMAIN_ID=str(dds.domain))
    env.pop("PYTHONPATH", None)
    proc = subprocess.Popen([str(ROS2_PYTHON), ROS2_NODE, topic or cdr.image_topic(dds.topic),
                             str(count)], stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def received_then_ctrl_c(node, proc):
    """The node's messages, then Ctrl-C to `sorvanta ros`: (messages, its stderr)."""
    try:
        got = received(node, timeout=120)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    return got, err


def test_a_ros2_node_receives_every_image_frame_and_ctrl_c_ends_with_status_0(dds):
    count, channels = 400, 12
    node = ros2_node(dds, count)
    proc = ros_cli(dds, "--simulate", "-p", 1, "--sim-channels", channels, "--sim-rate", 500,
                   "--frame-id", "finger")
    got, err = received_then_ctrl_c(node, proc)
    assert proc.returncode == 0, err
    assert "published" in err.splitlines()[-1]
    assert len(got) == count
    # Every frame from the node's subscription on, in order (value 0 counts frames).
    first = got[0]["first"]
    assert [m["first"] for m in got] == [(first + i) % 65536 for i in range(count)]
    assert {(m["height"], m["width"], m["encoding"], m["step"], m["size"], m["frame_id"])
            for m in got} == {(1, channels, "mono16", 2 * channels, 2 * channels, "finger")}
    ns = [m["sec"] * 10 ** 9 + m["nanosec"] for m in got]
    assert ns == sorted(ns) and abs(ns[-1] / 1e9 - time.time()) < 120


def test_a_ros2_node_receives_one_skins_images_of_several_on_its_own_topic(dds):
    count, channels = 100, 6
    node = ros2_node(dds, count, topic=dds.topic + "/s2/image")
    proc = ros_cli(dds, "--simulate", "--sim-sensors", 2, "--sim-channels", channels,
                   "--sim-rate", 500, "--rate", 200)
    got, err = received_then_ctrl_c(node, proc)
    assert proc.returncode == 0, err
    assert len(got) == count
    assert {(m["height"], m["width"], m["encoding"], m["size"]) for m in got} == {
        (1, channels, "mono16", 2 * channels)}
    stamps = [m["sec"] + m["nanosec"] * 1e-9 for m in got]
    assert np.diff(stamps) == pytest.approx(0.005, abs=2e-6)   # one a step, none missed
    # s2's latest frame at each step: its frame number (value 0) never goes back.
    firsts = [m["first"] for m in got]
    assert all(0 <= (b - a) % 65536 < 10 for a, b in zip(firsts, firsts[1:]))


def test_an_unplug_ends_sorvanta_ros_with_status_1(dds, sensor_factory):
    sensor = sensor_factory(protocol=1, channels=8, rate=200)
    sub = start_subscriber(dds, "tactile", 5)
    proc = ros_cli(dds, sensor.path, "-p", 1, "--no-image")
    try:
        matched(sub)
        got = received(sub)   # frames flow
        sensor.vanish()
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert len(got) == 5, err
    assert proc.returncode == 1, err
    assert "sensor on %s disconnected" % sensor.path in err


# -- files ------------------------------------------------------------------------------

@pytest.fixture(params=["raw", "calibrated"])
def run_h5(request, tmp_path):
    """Two segments (a width change): 40 frames of 6 raw values, then 10 of 8, of
    protocol 1; recorded raw, or with 3 calibrated values in each."""
    calibrated = request.param == "calibrated"
    path = tmp_path / "run.h5"
    outputs = (3, 3) if calibrated else (None, None)
    with Recorder(path, metadata(channels=6, outputs=3 if calibrated else 0,
                                 parameter_file=metadata()["parameter_file"] if calibrated
                                 else None)) as recorder:
        first = make_batch(range(40), 6, outputs[0])
        second = make_batch(range(40, 50), 8, outputs[1])
        for batch in (first, second):
            if calibrated:
                batch.calibrated = batch.calibrated + 1 / 3   # rounded to float32
            recorder.write(batch)
    values = [b.calibrated if calibrated else b.raw for b in (first, second)]
    return SimpleNamespace(path=path, values=values, calibrated=calibrated,
                           times=np.concatenate([first.host_time, second.host_time]))


def check_tactile(messages, run, frame_id="tactile_skin", name="skin"):
    """Every frame, in order, with its values as float32 and its stamp."""
    expected = [row for part in run.values for row in part.astype(np.float32).tolist()]
    stamps = expected_stamps(run.times)
    assert len(messages) == len(expected)
    for (log_time, msg), row, stamp in zip(messages, expected, stamps):
        assert (msg.header.stamp.sec, msg.header.stamp.nanosec) == stamp
        assert log_time == stamp[0] * 10 ** 9 + stamp[1]
        assert msg.header.frame_id == frame_id
        assert [(s.name, list(s.values)) for s in msg.sensors] == [(name, row)]


def test_mcap_export_reads_back_with_mcap_ros2_decoder(tmp_path, run_h5, capfd):
    out = tmp_path / "run.mcap"
    rows, columns = (3, 1) if run_h5.calibrated else (2, 3)
    frames = ros.export_mcap(run_h5.path, out, topic="/hand/skin", frame_id="palm",
                             name="thumb", image=True, grid=(rows, columns))
    assert frames == 50
    # The grid fits the first segment's raw values only: the image stops at the
    # second (said once); the calibrated values keep their width.
    err = capfd.readouterr().err
    assert err.count("/hand/skin/image stops") == (0 if run_h5.calibrated else 1)
    images = 50 if run_h5.calibrated else 40
    with open(out, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        header, summary = reader.get_header(), reader.get_summary()
        by_topic = {}
        for schema, channel, message, decoded in reader.iter_decoded_messages():
            assert message.publish_time == message.log_time
            by_topic.setdefault(channel.topic, []).append((schema.name, message.log_time,
                                                           decoded, channel))
    assert header.profile == "ros2"
    assert summary.statistics.message_count == 50 + images
    assert summary.chunk_indexes and {c.compression for c in summary.chunk_indexes} == {"zstd"}
    assert {s.encoding for s in summary.schemas.values()} == {"ros2msg"}
    assert {c.message_encoding for c in summary.channels.values()} == {"cdr"}
    assert "MSG: sensor_msgs/ChannelFloat32" in next(
        s.data.decode() for s in summary.schemas.values() if s.name == cdr.TACTILE_TYPE)
    tactile, image = by_topic["/hand/skin"], by_topic["/hand/skin/image"]
    assert {t[0] for t in tactile} == {cdr.TACTILE_TYPE}
    assert {t[0] for t in image} == {cdr.IMAGE_TYPE}
    check_tactile([(t[1], t[2]) for t in tactile], run_h5, frame_id="palm", name="thumb")
    encoding = "32FC1" if run_h5.calibrated else "mono16"
    dtype = "<f4" if run_h5.calibrated else "<u2"
    assert len(image) == images
    for (_, log_time, msg, _), row in zip(image, [r for part in run_h5.values for r in part]):
        assert (msg.height, msg.width, msg.encoding, msg.is_bigendian, msg.step) == (
            rows, columns, encoding, 0, columns * np.dtype(dtype).itemsize)
        assert bytes(msg.data) == row.astype(dtype).tobytes()
        assert log_time == msg.header.stamp.sec * 10 ** 9 + msg.header.stamp.nanosec


@pytest.mark.parametrize("storage", ["mcap", "sqlite3"])
def test_rosbag_export_reads_back_with_rosbags(tmp_path, run_h5, storage):
    out = tmp_path / "bag"
    assert ros.export_rosbag(run_h5.path, out, storage=storage, image=True) == 50
    assert sorted(os.listdir(out)) == sorted(["metadata.yaml", "bag." + ("mcap" if storage ==
                                                                         "mcap" else "db3")])
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]   # no work left behind
    store = typestore()
    info = YAML(typ="safe").load((out / "metadata.yaml").read_text())["rosbag2_bagfile_information"]
    assert (info["version"], info["storage_identifier"]) == (8, storage)
    with BagReader(out) as reader:
        connections = {c.topic: c for c in reader.connections}
        assert {t: c.msgtype for t, c in connections.items()} == {
            "/tactile": cdr.TACTILE_TYPE, "/tactile/image": cdr.IMAGE_TYPE}
        for connection in connections.values():
            (qos,) = connection.ext.offered_qos_profiles
            assert (qos.reliability.name, qos.durability.name, qos.history.name, qos.depth) == (
                "RELIABLE", "VOLATILE", "KEEP_LAST", 100)
        messages = [(t, store.deserialize_cdr(data, c.msgtype))
                    for c, t, data in reader.messages(connections=[connections["/tactile"]])]
        images = [store.deserialize_cdr(data, c.msgtype) for c, _, data in
                  reader.messages(connections=[connections["/tactile/image"]])]
    check_tactile(messages, run_h5)
    # 1 x N follows the width.
    assert [(m.height, m.width) for m in images] == [(1, part.shape[1]) for part in run_h5.values
                                                     for _ in part]
    assert [bytes(m.data) for m in images] == [
        r.astype("<f4" if run_h5.calibrated else "<u2").tobytes()
        for part in run_h5.values for r in part]


def test_zstd_chunks_in_the_bags_mcap_file(tmp_path, run_h5):
    ros.export_rosbag(run_h5.path, tmp_path / "bag")
    with open(tmp_path / "bag" / "bag.mcap", "rb") as f:
        summary = make_reader(f).get_summary()
    assert summary.chunk_indexes and {c.compression for c in summary.chunk_indexes} == {"zstd"}


# -- recordings of several sensors ------------------------------------------------------

@pytest.fixture
def hand_h5(tmp_path):
    """thumb: 150 frames at 1 kHz from t=10.0, calibrated (2 of 3 values);
    index: raw, 250 Hz from t=10.02, 30 frames of 2 values, then 10 of 4,
    which continue the recording in hand-2.h5 (thumb's last 50 with them)."""
    path = tmp_path / "hand.h5"
    with Recorder(path, {"thumb": metadata(channels=3, outputs=2),
                         "index": metadata(channels=2, outputs=0, parameter_file=None)}) as rec:
        rec.write("thumb", timed_batch(range(100), 3, 0.001, 10.0, outputs=2))
        rec.write("index", timed_batch(range(30), 2, 0.004, 10.02))
        rec.write("index", timed_batch(range(30, 40), 4, 0.004, 10.02))
        rec.write("thumb", timed_batch(range(100, 150), 3, 0.001, 10.0, outputs=2))
    assert len(rec.paths) == 2
    with open_recording(path) as run:
        files = [{name: (np.asarray(sensor.sample_time[:len(sensor)]),
                         np.asarray(sensor.values[:len(sensor)]).astype(np.float32))
                  for name, sensor in segment.sensors.items()} for segment in run.segments]
    return SimpleNamespace(path=path, files=files, offset=1.7e9)


def check_hand(messages, hand, step=0.001, expected=(80, 10)):
    """One TactileState per grid step (`expected` in each file), with a channel
    per sensor named by it holding its latest frame by sample time, in order;
    the step's stamp."""
    assert len(messages) == sum(expected)
    per_file = [0] * len(hand.files)
    latest = {"thumb": -1, "index": -1}
    previous = None
    for log_time, msg in messages:
        stamp = msg.header.stamp.sec * 10 ** 9 + msg.header.stamp.nanosec
        assert log_time == stamp and msg.header.frame_id == "tactile_skin"
        assert [s.name for s in msg.sensors] == ["thumb", "index"]
        t = stamp / 1e9 - hand.offset   # the step's time, on the sample times (to 1 us)
        widths = len(msg.sensors[1].values)
        files = [i for i, f in enumerate(hand.files) if f["index"][1].shape[1] == widths]
        assert len(files) == 1
        per_file[files[0]] += 1
        files = [hand.files[files[0]]]
        if previous is not None and previous[1] is files[0]:
            assert stamp - previous[0] == pytest.approx(step * 1e9, abs=2e3)
        previous = (stamp, files[0])
        for channel in msg.sensors:
            times, values = files[0][channel.name]
            frame = int(np.flatnonzero((values == np.asarray(channel.values)).all(axis=1))[0])
            # The latest frame at t (one exactly at t may fall either side by rounding).
            assert times[frame] <= t + 2e-6
            assert frame + 1 == len(times) or times[frame + 1] > t - 2e-6
            number = int(values[frame, 0] * (2 if channel.name == "thumb" else 1))
            assert number >= latest[channel.name]   # each sensor's frames in order
            latest[channel.name] = number
    assert per_file == list(expected)


def test_several_sensors_to_mcap_one_tactile_state_per_step_and_an_image_each(tmp_path,
                                                                              hand_h5):
    out = tmp_path / "hand.mcap"
    # From index's first frame to thumb's last in hand.h5 (80 steps of 1 ms), and
    # the 10 in hand-2.h5 where both have frames.
    assert ros.export_mcap(hand_h5.path, out, image=True) == 90
    with open(out, "rb") as f:
        by_topic = {}
        for _, channel, message, decoded in make_reader(
                f, decoder_factories=[DecoderFactory()]).iter_decoded_messages():
            by_topic.setdefault(channel.topic, []).append((message.log_time, decoded))
    assert sorted(by_topic) == ["/tactile", "/tactile/index/image", "/tactile/thumb/image"]
    check_hand(by_topic["/tactile"], hand_h5)
    for name, encoding, dtype in (("thumb", "32FC1", "<f4"), ("index", "mono16", "<u2")):
        images = by_topic["/tactile/%s/image" % name]
        assert [t for t, _ in images] == [t for t, _ in by_topic["/tactile"]]
        for (_, image), (_, state) in zip(images, by_topic["/tactile"]):
            values = np.asarray(state.sensors[0 if name == "thumb" else 1].values)
            assert (image.height, image.width, image.encoding) == (1, len(values), encoding)
            assert bytes(image.data) == values.astype(dtype).tobytes()


@pytest.mark.parametrize("storage", ["mcap", "sqlite3"])
def test_several_sensors_to_rosbag_at_a_rate_of_its_own(tmp_path, hand_h5, storage):
    out = tmp_path / "bag"
    assert ros.export_rosbag(hand_h5.path, out, storage=storage, rate=500) == 45
    store = typestore()
    with BagReader(out) as reader:
        assert [c.topic for c in reader.connections] == ["/tactile"]
        messages = [(t, store.deserialize_cdr(data, c.msgtype))
                    for c, t, data in reader.messages()]
    check_hand(messages, hand_h5, step=0.002, expected=(40, 5))


def test_several_sensors_refusals(tmp_path, hand_h5, run_h5):
    cases = [
        (hand_h5, ["--mcap", "x.mcap", "--name", "palm"], "names each ChannelFloat32 by its "
                                                          "sensor (thumb, index)"),
        (hand_h5, ["--mcap", "x.mcap", "--image", "--grid", "1x3"], "a grid shapes the image "
                                                                    "of one skin"),
        (hand_h5, ["--rosbag", "x", "--align"], "--align goes with --csv or --npz"),
        (run_h5, ["--mcap", "x.mcap", "--rate", "100"], "a rate is for recordings of several "
                                                        "sensors"),
    ]
    dashed = tmp_path / "dashed.h5"
    with Recorder(dashed, {"index-1": metadata(channels=2, outputs=0, parameter_file=None),
                           "thumb": metadata(channels=2, outputs=0, parameter_file=None)}) as rec:
        rec.write("index-1", timed_batch(range(5), 2, 0.001, 10.0))
        rec.write("thumb", timed_batch(range(5), 2, 0.001, 10.0))
    cases.append((dashed, ["--mcap", "x.mcap", "--image"], "skin 'index-1' names no ROS 2 "
                                                           "topic for its image"))
    for recording, args, message in cases:
        result = cli("export", getattr(recording, "path", recording), *args, cwd=tmp_path)
        assert result.returncode in (1, 2) and message in result.stderr, (args, result.stderr)
        assert len(result.stderr.strip().splitlines()) == 1
        assert not (tmp_path / "x.mcap").exists() and not (tmp_path / "x").exists()
    result = cli("export", hand_h5.path, "--rosbag", "x", "--rate", "250", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "exported 190 frames of 2 sensors as 23 messages to x" in result.stderr


def test_several_skins_live_one_tactile_state_per_step_with_each_ones_latest_frame(
        dds, sensor_factory):
    sensors = {"thumb": sensor_factory(protocol=1, channels=5, rate=500, paused=True),
               "index": sensor_factory(protocol=1, channels=3, rate=200, paused=True)}
    totals = {"thumb": 300, "index": 120}
    sub = start_subscriber(dds, "tactile", 0)   # until the writer leaves
    pushed = {name: [] for name in sensors}
    with capture.Capture(sensors["thumb"].path, "1") as thumb, \
            capture.Capture(sensors["index"].path, "1", clock_offset=thumb.clock_offset) as index:
        caps = {"thumb": thumb, "index": index}
        with ros.RosPublisher(caps, dds.topic, domain=dds.domain, rate=250,
                              image=False) as publisher:
            assert publisher.wait_for_subscribers(1, timeout=30)
            matched(sub)
            for name, sensor in sensors.items():
                sensor.stream_frames(totals[name])
            while any(sum(map(len, pushed[n])) < totals[n] for n in caps):
                assert capture.wait(list(caps.values()), timeout=10), "a sensor stopped sending"
                for name, cap in caps.items():
                    batch = cap.read(timeout=0)
                    publisher.push(name, batch)
                    if len(batch):
                        pushed[name].append(batch)
            published = publisher.frames
        got = received(sub)
        offset = thumb.clock_offset
    times = {n: np.concatenate([b.sample_time for b in pushed[n]]) + offset for n in caps}
    values = {n: np.concatenate([b.raw for b in pushed[n]]).astype(np.float32) for n in caps}
    # Every step from the first time both have a frame up to the last both have.
    start, end = max(t[0] for t in times.values()), min(t[-1] for t in times.values())
    stamps = [m["sec"] + m["nanosec"] * 1e-9 for m in got]
    # The last of the steps, one after another (DDS may lose a first message
    # sent as a reader has just met the writer).
    assert published - 2 <= len(got) <= published and len(got) > 100
    assert stamps[0] == pytest.approx(start + (published - len(got)) * 0.004, abs=1e-6)
    assert np.diff(stamps) == pytest.approx(0.004, abs=2e-6)
    assert stamps[-1] <= end + 2e-6 < stamps[-1] + 0.004
    latest = dict.fromkeys(caps, -1)
    for m, t in zip(got, stamps):
        assert [name for name, _ in m["sensors"]] == ["thumb", "index"]
        for name, row in m["sensors"]:
            frame = int(np.flatnonzero((values[name] == np.asarray(row, np.float32))
                                       .all(axis=1))[0])
            assert times[name][frame] <= t + 2e-6
            assert frame + 1 == len(times[name]) or times[name][frame + 1] > t - 2e-6
            assert frame >= latest[name]
            latest[name] = frame


def test_several_skins_wait_for_each_ones_first_frame_and_go_on_past_one_that_falls_silent(
        dds):
    """a: 1 kHz from t=10; b: 250 Hz from t=10.0505, 20 frames, then silent
    while a goes on to t=10.599. The grid (500 steps/s) starts at b's first
    frame; past b's last, steps wait for b until a is 0.25 s ahead of them."""
    sub = start_subscriber(dds, "tactile", 0)
    sources = {n: metadata(protocol=1, channels=2, outputs=0, parameter_file=None) for n in "ab"}

    def frames(seq, period, start):
        batch = make_batch(seq, 2)
        batch.sample_time = start + np.asarray(batch.seq, dtype=np.float64) * period
        batch.mono_time = batch.sample_time + 0.0001   # read a little later
        batch.host_time = batch.mono_time + 1.7e9
        return batch

    a = frames(range(600), 0.001, 10.0)
    b = frames(range(20), 0.004, 10.0505)
    pushes = [("a", 0, 100), ("b", 0, 20), ("a", 100, 600)]
    with ros.RosPublisher(sources, dds.topic, domain=dds.domain, rate=500,
                          image=False) as publisher:
        assert publisher.wait_for_subscribers(1, timeout=30)
        matched(sub)
        for name, first, last in pushes:
            whole = a if name == "a" else b
            for i in range(first, last, 10):   # as a capture hands them over
                part = slice(i, min(last, i + 10))
                publisher.push(name, SimpleNamespace(
                    raw=whole.raw[part], calibrated=None, host_time=whole.host_time[part],
                    mono_time=whole.mono_time[part], sample_time=whole.sample_time[part]))
            if name == "a" and last == 100:
                assert publisher.frames == 0   # nothing before b's first frame
        published = publisher.frames
    got = received(sub)
    offset = 1.7e9   # the frames' own (host_time - mono_time)
    # Up to 0.25 s before a's last frame; what the subscriber got are the last
    # of them, one after another (DDS may lose a first message sent as a
    # reader has just met the writer).
    assert published == int(np.floor((10.599 - 0.25 - 10.0505) / 0.002)) + 1
    assert published - 2 <= len(got) <= published
    grid = 10.0505 + np.arange(published - len(got), published) * 0.002
    assert [m["sec"] + m["nanosec"] * 1e-9 - offset for m in got] == pytest.approx(grid, abs=1e-6)
    for m, t in zip(got, grid):
        (_, va), (_, vb) = m["sensors"]
        assert va[0] == np.searchsorted(a.sample_time, t, side="right") - 1
        assert vb[0] == min(19, np.searchsorted(b.sample_time, t, side="right") - 1)


def test_sorvanta_ros_of_several_simulated_sensors_and_its_refusals(dds):
    sub = start_subscriber(dds, "tactile", 0)
    proc = ros_cli(dds, "--simulate", "--sim-sensors", 2, "--sim-channels", 4, "--sim-rate", 500,
                   "--rate", 100, "--no-image", "--duration", 3)
    try:
        matched(sub)
        got = received(sub)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    # Every message from the subscriber's match on (it may meet the writer after the first).
    published = int(re.search(r"published (\d+) messages of 2 sensors in", err).group(1))
    assert published >= len(got) > 50, err
    assert {tuple(n for n, _ in m["sensors"]) for m in got} == {("s1", "s2")}
    stamps = [m["sec"] + m["nanosec"] * 1e-9 for m in got]
    assert np.diff(stamps) == pytest.approx(0.01, abs=2e-6)
    for args, message in [(["--name", "hand"], "--name is for one sensor"),
                          (["--grid", "2x2"], "--grid is for one sensor"),
                          (["--rate", "100"], "--rate is for several sensors")]:
        sim = ["--sim-sensors", "2"] if args[0] != "--rate" else []
        result = subprocess.run(
            [sys.executable, "-m", "sorvanta_comm_cli", "ros", "--simulate", *sim, *args],
            capture_output=True, text=True, timeout=60)
        assert result.returncode == 2 and message in result.stderr, result.stderr


# -- sorvanta export --mcap / --rosbag ----------------------------------------------------

def cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=120, cwd=cwd)


def test_export_cli_writes_refuses_and_overwrites(tmp_path, run_h5):
    mcap_out, bag = tmp_path / "out.mcap", tmp_path / "bag"
    result = cli("export", run_h5.path, "--mcap", mcap_out, "--frame-id", "f", "--image")
    assert result.returncode == 0, result.stderr
    assert "exported 50 frames to %s" % mcap_out in result.stderr
    result = cli("export", run_h5.path, "--rosbag", bag, "--storage", "sqlite3")
    assert result.returncode == 0, result.stderr
    size = mcap_out.stat().st_size
    for out, option in ((mcap_out, "--mcap"), (bag, "--rosbag")):
        result = cli("export", run_h5.path, option, out)
        assert result.returncode == 1
        assert result.stderr == ("sorvanta export: error: %s exists: choose another name, or "
                                 "use --overwrite\n" % out)
    assert mcap_out.stat().st_size == size
    result = cli("export", run_h5.path, "--rosbag", bag, "--overwrite")
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(bag)) == ["bag.mcap", "metadata.yaml"]
    with BagReader(bag) as reader:
        assert reader.message_count == 50


@pytest.mark.parametrize("args, message", [
    (["--mcap", "x.mcap", "--image", "--grid", "4x4"], "grid 4x4 holds 16 values, but a frame "
                                                       "has"),
    (["--mcap", "x.mcap", "--grid", "4"], "grid must be ROWSxCOLUMNS"),
    (["--mcap", "x.mcap", "--topic", "no spaces"], "not a ROS 2 topic name"),
    (["--rosbag", "x", "--storage", "leveldb"], "invalid choice: 'leveldb'"),
    (["--rosbag", "notabag", "--overwrite"], "notabag is a directory that holds no rosbag2 bag"),
    (["--mcap", "x.mcap", "--csv", "x.csv"], "not allowed with argument"),
])
def test_export_cli_refusals_are_one_line_and_write_nothing(tmp_path, run_h5, args, message):
    (tmp_path / "notabag").mkdir()
    (tmp_path / "notabag" / "keep.txt").write_text("mine")
    result = cli("export", run_h5.path, *args, cwd=tmp_path)
    assert result.returncode in (1, 2) and message in result.stderr, result.stderr
    assert len(result.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "x.mcap").exists() and not (tmp_path / "x").exists()
    assert (tmp_path / "notabag" / "keep.txt").read_text() == "mine"
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]


def test_export_of_a_recording_without_frames_is_one_line_and_no_output(tmp_path):
    path = tmp_path / "empty.h5"
    Recorder(path, metadata()).close()
    for option, out in (("--mcap", "e.mcap"), ("--rosbag", "e"), ("--csv", "e.csv")):
        result = cli("export", path, option, out, cwd=tmp_path)
        assert result.returncode == 1
        assert result.stderr == ("sorvanta export: error: %s holds no frames: nothing "
                                 "exported\n" % path)
        assert not (tmp_path / out).exists()


WITHOUT = ("import sys; sys.modules[sys.argv[1]] = None; sys.argv[1:2] = []; "
           "from sorvanta_comm_cli.main import main; sys.exit(main())")


@pytest.mark.parametrize("hidden, args", [
    ("cyclonedds", ["ros", "--simulate"]),
    ("mcap", ["export", "run.h5", "--mcap", "x.mcap"]),
    ("rosbags", ["export", "run.h5", "--rosbag", "x"]),
])
def test_a_missing_extra_is_one_line(tmp_path, run_h5, hidden, args):
    result = subprocess.run([sys.executable, "-c", WITHOUT, hidden, *args],
                            cwd=run_h5.path.parent, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == ("sorvanta %s: error: this command needs the Python package %s: "
                             "pip install 'sorvanta_comm_py[ros]'\n" % (args[0], hidden))


def test_missing_cyclonedds_from_python_names_the_extra():
    code = ("import sys; sys.modules['cyclonedds'] = None\n"
            "from sorvanta_comm_record.ros import RosPublisher\n"
            "RosPublisher({'protocol': 1}, '/t')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].endswith(
        "publishing ROS 2 topics needs the Python package cyclonedds: "
        "pip install 'sorvanta_comm_py[ros]'")


# -- the README's examples ------------------------------------------------------------

README = SOURCE_DIR / "README.md"


def readme_section():
    text = README.read_text()
    start = text.index("## ROS 2: topics, bags and MCAP files")
    return text[start:text.index("\n## ", start + 1)]


def test_readme_examples_run_as_written(dds, tmp_path, monkeypatch, sensor_factory):
    monkeypatch.setenv("ROS_DOMAIN_ID", str(dds.domain))
    monkeypatch.chdir(tmp_path)
    section = readme_section()
    with Recorder("take.h5", metadata(channels=6, outputs=0, parameter_file=None)) as recorder:
        recorder.write(make_batch(range(30), 6))
    (tmp_path / "take.h5").rename(tmp_path / "run.h5")
    shell = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    for line in shell.splitlines():
        command = line.split("#")[0].split()
        if "/dev/ttyACM0" in command:
            continue   # no sensor here
        result = subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *command[1:]],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, (line, result.stderr)
    assert (tmp_path / "run.mcap").is_file() and (tmp_path / "run_bag" / "metadata.yaml").is_file()
    (tmp_path / "run.h5").rename(tmp_path / "take.h5")
    sensor = sensor_factory(protocol=1, channels=4, rate=500)
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    exec(compile(code.replace('"/dev/ttyACM0"', repr(sensor.path)), "README.md", "exec"), {})
    with BagReader(tmp_path / "take_bag") as reader:
        assert reader.message_count == 30
