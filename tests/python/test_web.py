"""The live view in a real browser (headless Chromium through Selenium) and its
server's guard, against a server process fed by a simulated sensor."""

import http.client
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import numpy as np
import pytest

websockets_sync = pytest.importorskip("websockets.sync.client")
from sorvanta_comm_web import updates  # noqa: E402

LEVEL = 1000  # channel c of a "counter" or "constant" frame is LEVEL + c, or LEVEL
CHROMEDRIVER = "/usr/bin/chromedriver"

def taxel_params(path, channels, coefs=(0.0, 2.0)):
    """Protocol 1; output c = coefs[0] + coefs[1] x raw channel c."""
    import msgpack

    records = [{"SensorParameters": {"sensor_type": 1, "input_map": {c: 0},
                                     "output_map": {0: c}},
                "lower": 0.0, "upper": 65535.0, "offset": 0.0, "coefs": list(coefs)}
               for c in range(channels)]
    path.write_bytes(msgpack.packb([1, records]))
    return path


class ViewServer:
    """`sorvanta view --web` in a process of its own; `url` is what it printed."""

    def __init__(self, tmp_path, *, channels=16, rate=200, pattern="counter", calibrated=False,
                 low=None, high=None, layout=None, record=True, fps=30, sensor=None,
                 extra=(), coefs=(0.0, 2.0), source=None):
        self.sensor = sensor
        options = ["--fps", fps]
        if low is not None:
            options += ["--min", low, "--max", high]
        if layout is not None:
            options += ["--layout", layout]
        env = dict(os.environ)
        if not record:  # installed without the [record] extra
            blocked = tmp_path / "no_h5py"
            blocked.mkdir()
            (blocked / "h5py.py").write_text("raise ImportError('No module named h5py')\n")
            env["PYTHONPATH"] = os.pathsep.join([str(blocked), env.get("PYTHONPATH", "")])
        params = taxel_params(tmp_path / "skin.msgpack", channels, coefs) if calibrated else "1"
        simulated = ["--sim-channels", channels, "--sim-rate", rate, "--sim-pattern", pattern]
        if source is None:  # one sensor: a device, or simulated
            source = [sensor.path] if sensor else ["--simulate"] + simulated
        elif "--simulate" in source:
            source = list(source) + simulated
        command = [sys.executable, "-m", "sorvanta_comm_cli", "view", *source, "-p", params,
                   "--web", "--web-port", 0, "--record-dir", tmp_path, *options, *extra]
        self.proc = subprocess.Popen([str(a) for a in command], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout],
                         daemon=True).start()
        try:
            line = lines.get(timeout=30)
        except queue.Empty:
            line = ""
        if not line.startswith("view: "):
            self.proc.kill()
            raise AssertionError("no address printed: %r %s" % (line, self.proc.stderr.read()))
        self.url = line.split(" ", 1)[1].strip()
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def unplug(self):
        self.sensor.vanish()

    def stop(self):
        """Ctrl-C; returns (exit status, stderr)."""
        self.proc.send_signal(signal.SIGINT)
        try:
            _, stderr = self.proc.communicate(timeout=30)
        finally:
            self.proc.kill()
        return self.proc.returncode, stderr

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def view_server(tmp_path):
    started = []

    def start(**options):
        server = ViewServer(tmp_path, **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium or not os.path.exists(CHROMEDRIVER):
        pytest.skip("no browser: install Debian's chromium and chromium-driver "
                    "(scripts/setup.sh does)")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--window-size=1280,900",
                     "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield driver
    driver.quit()


def wait_for(condition, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s" % what)


def text_of(driver, element_id):
    return driver.find_element("id", element_id).text


def sensor_row(sensor=None):
    return "tr.sensor-row" + ('[data-sensor="%s"]' % sensor if sensor else "")


def field(driver, name, sensor=None):
    """What the status line of `sensor` (the first when None) shows under
    `name`; "" before the page has its sensors."""
    found = driver.find_elements("css selector", "%s .%s" % (sensor_row(sensor), name))
    return found[0].text if found else ""


def map_part(driver, part, sensor=None):
    figure = ".sensor-map" + ('[data-sensor="%s"]' % sensor if sensor else "")
    return driver.find_element("css selector", "%s .%s" % (figure, part))


def view_call(driver, function, index, sensor=None):
    return driver.execute_script("return window.sorvantaView.%s(arguments[0], arguments[1])"
                                 % function, index, sensor)


def open_page(driver, server, sensor=None):
    driver.get(server.url)
    wait_for(lambda: field(driver, "connection", sensor) == "streaming", what="a streaming page")
    wait_for(lambda: view_call(driver, "cellCentre", 0, sensor), what="the first drawing")


def point_at(driver, index, click=False, sensor=None):
    """Moves the pointer onto cell `index` (clicks it) as a user would."""
    from selenium.webdriver import ActionChains

    canvas = map_part(driver, "map", sensor)
    centre = view_call(driver, "cellCentre", index, sensor)
    size = canvas.size
    actions = ActionChains(driver).move_to_element_with_offset(
        canvas, int(centre["x"] - size["width"] / 2), int(centre["y"] - size["height"] / 2))
    (actions.click() if click else actions).perform()


def hovered(driver, index, sensor=None):
    point_at(driver, index, sensor=sensor)
    return wait_for(lambda: map_part(driver, "tooltip", sensor).text, what="the tooltip")


def colour_at(driver, index, sensor=None):
    return driver.execute_script("""
        const c = window.sorvantaView.cellCentre(arguments[0], arguments[1]);
        const figure = arguments[1] ? '.sensor-map[data-sensor="' + arguments[1] + '"]'
                                    : '.sensor-map';
        const map = document.querySelector(figure + ' .map'), r = window.devicePixelRatio || 1;
        return Array.from(map.getContext('2d').getImageData(c.x * r, c.y * r, 1, 1).data);
    """, index, sensor)


def test_heat_map_shows_the_pattern_with_colours_hover_and_state(view_server, browser):
    server = view_server(channels=16, pattern="counter", low=LEVEL, high=LEVEL + 15)
    open_page(browser, server)
    assert hovered(browser, 5) == "cell 5: %d" % (LEVEL + 5)
    assert hovered(browser, 15) == "cell 15: %d" % (LEVEL + 15)
    cold, warm, hot = (colour_at(browser, i) for i in (1, 8, 15))
    assert cold[2] > cold[0] and hot[0] > hot[2], (cold, hot)  # blue end, red end
    assert warm not in (cold, hot)
    assert [map_part(browser, "scale-low").text, map_part(browser, "scale-high").text] == [
        str(LEVEL), str(LEVEL + 15)]
    assert field(browser, "protocol") == "1"
    assert field(browser, "channels") == "16"
    assert text_of(browser, "values") == "raw"
    wait_for(lambda: 150 <= float(field(browser, "rate")) <= 250, what="about 200 frames/s")
    # With raw values there is nothing to tare.
    assert not browser.find_element("id", "zero").is_enabled()
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_clicked_cells_get_plots_of_the_last_seconds(view_server, browser):
    server = view_server(channels=9, pattern="ramp")
    open_page(browser, server)
    for index in (3, 7):
        point_at(browser, index, click=True)
    plots = wait_for(lambda: browser.find_elements("css selector", ".plot"), what="plots")
    assert [p.get_attribute("data-index") for p in plots] == ["3", "7"]
    # A ramp climbs by one per frame: the plotted range grows with the history.
    label = wait_for(lambda: " to " in plots[0].text
                     and plots[0].find_element("css selector", "span").text, what="a range")
    low, high = (float(v) for v in label.split("(10 s: ")[1].rstrip(")").split(" to "))
    assert high > low
    point_at(browser, 3, click=True)
    wait_for(lambda: [p.get_attribute("data-index")
                      for p in browser.find_elements("css selector", ".plot")] == ["7"],
             what="the plot of cell 3 removed")


def test_layout_file_places_the_cells(view_server, browser, tmp_path):
    layout = tmp_path / "layout.json"
    # Four cells in a row from right to left, with a gap.
    layout.write_text(json.dumps({"cells": [{"index": i, "x": 10.0 - 2 * i, "y": 1.5}
                                            for i in range(4)]}))
    server = view_server(channels=6, pattern="counter", layout=layout)
    open_page(browser, server)
    centres = [view_call(browser, "cellCentre", i) for i in range(6)]
    xs = [c["x"] for c in centres[:4]]
    assert xs == sorted(xs, reverse=True)
    ys = [c["y"] for c in centres[:4]]
    assert max(ys) - min(ys) < 0.5
    assert centres[4:] == [None, None]  # not placed, not drawn
    assert hovered(browser, 2) == "cell 2: %d" % (LEVEL + 2)


def test_readme_layout_and_the_default_size_draw_no_overlapping_cells(tmp_path):
    import re
    from pathlib import Path

    from sorvanta_comm_web import load_layout, overlap_note

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    block = re.search(r"The `layout.json`.*?```json\n(.*?)```", readme, re.S).group(1)
    path = tmp_path / "layout.json"
    path.write_text(block)
    assert overlap_note(load_layout(path), path) is None
    # The same triangle without a size: the largest side at which no squares overlap.
    document = json.loads(block)
    del document["size"]
    path.write_text(json.dumps(document))
    assert load_layout(path)["size"] == pytest.approx(0.87)
    document["size"] = 1.0
    path.write_text(json.dumps(document))
    assert "cells 0 and 2 overlap at size 1" in overlap_note(load_layout(path), path)


def test_view_simulates_a_moving_touch():
    """`view --simulate` (only view) sends the touch pattern: a pressure blob
    that presses, moves over the grid and lifts, value 0 a taxel like the rest."""
    from sorvanta_comm_cli.main import build_parser
    from sorvanta_comm_sim.patterns import TOUCH_PRESS_FRAMES, pattern_values

    parser = build_parser()
    assert parser.parse_args(["view", "--simulate"]).sim_pattern == "touch"
    assert parser.parse_args(["stream", "--simulate"]).sim_pattern == "counter"
    channels, columns = 64, 8
    frames = [pattern_values("touch", f, channels, LEVEL) for f in range(2 * TOUCH_PRESS_FRAMES)]
    assert all(len(v) == channels and min(v) >= LEVEL for v in frames)
    peaks = [max(v) for v in frames]
    assert max(peaks) > 4 * LEVEL and min(peaks) == LEVEL  # pressed, and lifted off
    hottest = {(v.index(max(v)) % columns, v.index(max(v)) // columns)
               for v, peak in zip(frames, peaks) if peak > 2 * LEVEL}
    assert len(hottest) >= 4, hottest  # it moves
    # Value 0 follows the touch like its neighbours, never the frame number.
    assert {v[0] for v in frames} != set(range(len(frames)))
    assert max(abs(v[0] - v[1]) for v in frames) < LEVEL


def test_colour_scale_leaves_out_a_few_outlying_cells(view_server, browser, sensor_factory):
    from sorvanta_comm_sim.encoders import encode_frame

    sensor = sensor_factory(protocol=1, channels=64, rate=200)
    server = view_server(sensor=sensor)
    open_page(browser, server)
    sensor.pause()
    # One cell far above the rest (a frame counter, a broken taxel): the others
    # still spread over the colours.
    frame = encode_frame(1, [60000] + [100 + c for c in range(1, 64)])

    def sent_and_scaled():  # frames go on arriving until the last second holds only these
        sensor.send(frame * 5)
        return view_call(browser, "scale", None)["high"] < 200

    wait_for(sent_and_scaled, what="a scale without the outlier")
    assert hovered(browser, 0) == "cell 0: 60000"
    scale = view_call(browser, "scale", None)
    assert 100 <= scale["low"] < 110 and 155 < scale["high"] < 165, scale
    cold, hot, outlier = (colour_at(browser, i) for i in (1, 63, 0))
    assert cold[2] > cold[0] and hot[0] > hot[2], (cold, hot)
    assert outlier == hot  # beyond the scale: as hot as it gets


def test_cell_values_are_written_to_fit_their_cells(view_server, browser):
    # Calibrated -19.1337 (-38.2674 + 0.0191337 x 1000) in 64 small cells.
    server = view_server(channels=64, pattern="constant", calibrated=True,
                         coefs=(-38.2674, 0.0191337))
    open_page(browser, server)
    assert hovered(browser, 9) == "cell 9: -19.1337"
    label = view_call(browser, "cellLabel", 9)
    assert label["text"] in ("-19.134", "-19.13", "-19.1", "-19"), label
    assert 0 < label["width"] <= label["side"], label


def test_a_change_of_channel_count_redraws_the_map(view_server, browser, sensor_factory):
    from sorvanta_comm_sim.encoders import encode_frame

    sensor = sensor_factory(protocol=1, channels=4, rate=200)
    server = view_server(sensor=sensor)
    open_page(browser, server)
    assert view_call(browser, "cellCentre", 8) is None
    sensor.pause()
    sensor.send(b"".join(encode_frame(1, [7] * 9) for _ in range(3)))
    wait_for(lambda: field(browser, "channels") == "9", what="nine channels")
    assert hovered(browser, 8) == "cell 8: 7"
    sensor.resume()
    wait_for(lambda: field(browser, "channels") == "4", what="four channels again")
    assert view_call(browser, "cellCentre", 8) is None


def test_zero_brings_an_unloaded_skin_to_about_zero(view_server, browser):
    server = view_server(channels=4, pattern="constant", calibrated=True)
    open_page(browser, server)
    assert text_of(browser, "values") == "calibrated"
    assert field(browser, "channels") == "4 (4 outputs)"
    assert hovered(browser, 2) == "cell 2: %d" % (2 * LEVEL)
    browser.find_element("id", "zero").click()
    wait_for(lambda: hovered(browser, 2) == "cell 2: 0", what="a zeroed cell")
    assert hovered(browser, 3) == "cell 3: 0"
    assert text_of(browser, "message") == ""


def test_recording_from_the_page_keeps_every_frame(view_server, browser, tmp_path):
    h5py = pytest.importorskip("h5py")
    server = view_server(channels=8, rate=200, pattern="counter")
    open_page(browser, server)
    button = browser.find_element("id", "record")
    assert button.text == "Start recording"
    button.click()
    wait_for(lambda: button.text == "Stop recording", what="a recording")
    wait_for(lambda: "frames" in text_of(browser, "record-state")
             and int(text_of(browser, "record-state").split(": ")[1].split()[0]) >= 100,
             what="100 recorded frames")
    button.click()
    wait_for(lambda: text_of(browser, "record-state").startswith("saved"), what="a saved file")
    name = text_of(browser, "record-state").split()[1]
    frames = int(text_of(browser, "record-state").split("(")[1].split()[0])
    status, stderr = server.stop()
    assert status == 0, stderr
    assert name.startswith("sorvanta-") and name.endswith(".h5")
    with h5py.File(tmp_path / name, "r") as f:
        seq, raw = f["seq"][:], f["raw"][:]
        assert f.attrs["format"] == "sorvanta-recording"
        assert "calibrated" not in f  # the page showed raw values
    assert len(seq) == frames >= 100
    assert (seq[1:] - seq[:-1] == 1).all(), "frames missing or repeated"
    assert (raw[:, 1:] == LEVEL + 1 + np.arange(7)).all()
    # The capture begins with the first frame after it opened the port (the
    # simulator may have sent one that the open discarded): the counter runs in
    # step with the sequence numbers from wherever it began.
    assert (raw[:, 0] == (seq - seq[0] + int(raw[0, 0])) % 65536).all()


def test_record_button_names_the_missing_extra(view_server, browser):
    server = view_server(channels=4, record=False)
    open_page(browser, server)
    button = browser.find_element("id", "record")
    assert not button.is_enabled()
    assert "[record]" in button.text and "[record]" in button.get_attribute("title")


def test_unplugged_sensor_shows_as_disconnected(view_server, browser, sensor_factory):
    sensor = sensor_factory(protocol=1, channels=4, rate=200)
    server = view_server(channels=4, sensor=sensor)
    open_page(browser, server)
    assert browser.find_element("id", "record").is_enabled()
    server.unplug()
    wait_for(lambda: field(browser, "connection") == "disconnected", what="disconnected")
    assert "disconnected" in text_of(browser, "message")
    # Nothing arrives any more, and nothing can be recorded.
    assert field(browser, "rate") == "0"
    assert not browser.find_element("id", "record").is_enabled()
    status, stderr = server.stop()
    assert status == 1
    assert "disconnected" in stderr and "Traceback" not in stderr


def recorded(browser):
    """Frames the page says the recording holds (0 before it starts)."""
    state = text_of(browser, "record-state")
    return int(state.split(": ")[1].split()[0]) if ": " in state else 0


def test_a_sensor_that_comes_back_goes_on_on_the_page(view_server, browser, sensor_factory,
                                                      tmp_path):
    h5py = pytest.importorskip("h5py")
    link = tmp_path / "sensor"
    first = sensor_factory(protocol=1, channels=4, rate=200)
    link.symlink_to(first.path)
    server = view_server(source=[link, "--reconnect"])
    open_page(browser, server)
    record = browser.find_element("id", "record")
    record.click()  # a recording from before the unplug goes on after it
    wait_for(lambda: recorded(browser) >= 50, what="50 recorded frames")
    link.unlink()  # first: the old terminal's number may soon be another test's
    first.vanish()
    wait_for(lambda: field(browser, "connection") == "reconnecting", what="reconnecting")
    assert field(browser, "rate") == "0"
    assert record.text == "Stop recording" and record.is_enabled()  # it can always be stopped
    assert text_of(browser, "message").endswith("waiting for it to come back")
    second = sensor_factory(protocol=1, channels=4, rate=200)
    link.symlink_to(second.path)
    wait_for(lambda: field(browser, "connection") == "streaming", what="streaming again")
    assert "reconnected after" in text_of(browser, "message")
    wait_for(lambda: float(field(browser, "rate")) > 100, what="frames again")
    assert record.is_enabled()
    before = recorded(browser)
    wait_for(lambda: recorded(browser) > before + 50, what="frames recorded after the return")
    record.click()
    wait_for(lambda: text_of(browser, "record-state").startswith("saved"), what="a saved file")
    status, stderr = server.stop()
    assert status == 0, stderr
    assert "waiting for it to come back" in stderr and "reconnected after" in stderr
    with h5py.File(tmp_path / text_of(browser, "record-state").split()[1], "r") as f:
        seq = f["seq"][:]
    assert len(seq) > before + 50 and (np.diff(seq) == 1).all()  # one file, numbered on


def test_several_pages_and_a_clean_ctrl_c(view_server, browser):
    server = view_server(channels=4)
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as first:
        kinds = [json.loads(first.recv(timeout=10))["type"] for _ in range(3)]
        assert kinds == ["hello", "state", "recording"]
    open_page(browser, server)  # a second page after the first went away
    before = browser.execute_script("return window.sorvantaView.updates")
    wait_for(lambda: browser.execute_script("return window.sorvantaView.updates") > before + 5,
             what="updates after a page closed")
    status, stderr = server.stop()
    assert status == 0, stderr
    assert "Traceback" not in stderr
    wait_for(lambda: field(browser, "connection") == "server closed", what="a closed page")


# -- the feed and the guard, without a browser ------------------------------------

def ws_url(server, token=None):
    return "ws://%s:%d/ws?token=%s" % (server.host, server.port,
                                       server.token if token is None else token)


def origin(server):
    return "http://%s:%d" % (server.host, server.port)


def test_each_update_folds_every_frame_since_the_previous(view_server):
    # At 400 frames/s and 5 updates/s an update folds about 80 frames; the
    # counter's first value is the frame number, so its lowest and highest
    # tell which frames went in.
    server = view_server(channels=3, rate=400, pattern="counter", fps=5)
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as ws:
        got = []
        while len(got) < 6:
            message = ws.recv(timeout=10)
            if isinstance(message, bytes):
                got.append(updates.decode(message))
    # The counter runs in step with the sequence numbers from the first frame
    # after the capture opened the port (the open may have discarded one).
    offset = int(got[0]["latest"][0]) - int(got[0]["seq"])
    for previous, update in zip(got, got[1:]):
        assert update["frames"] == update["seq"] - previous["seq"]
        assert update["channels"] == 3
        assert update["high"][0] == update["latest"][0] == (int(update["seq"]) + offset) % 65536
        assert update["low"][0] == (int(previous["seq"]) + 1 + offset) % 65536, "a frame was not folded in"
        assert list(update["low"][1:]) == list(update["high"][1:]) == [LEVEL + 1, LEVEL + 2]
    assert sum(u["frames"] for u in got[1:]) > 10 * len(got[1:]), "frames were not folded"


def test_ctrl_c_while_recording_leaves_a_complete_file(view_server, tmp_path):
    h5py = pytest.importorskip("h5py")
    server = view_server(channels=4, rate=200)
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as ws:
        ws.send(json.dumps({"op": "record", "start": True}))
        while True:
            message = ws.recv(timeout=10)
            if isinstance(message, str):
                state = json.loads(message)
                if state["type"] == "recording" and state.get("frames", 0) >= 100:
                    break
        status, stderr = server.stop()
    assert status == 0, stderr
    (name,) = [n for n in os.listdir(tmp_path) if n.endswith(".h5")]
    assert "recorded" in stderr and name in stderr
    with h5py.File(tmp_path / name, "r") as f:
        seq = f["seq"][:]
    assert len(seq) >= 100 and (np.diff(seq) == 1).all()


def request(server, path, headers=()):
    connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
    try:
        connection.request("GET", path, headers=dict(headers))
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def test_page_and_files_need_the_token_and_the_right_host(view_server):
    server = view_server(channels=4)
    status, headers, body = request(server, "/?token=" + server.token)
    assert status == 200 and b"view.js?token=" + server.token.encode() in body
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert request(server, "/view.js?token=" + server.token)[0] == 200
    refused = [
        ("/", ()),                                              # no token
        ("/?token=" + server.token[:-1] + ("x" if server.token[-1] != "x" else "y"), ()),
        ("/view.js", ()),
        ("/?token=" + server.token, (("Host", "evil.example:%d" % server.port),)),  # rebinding
        ("/?token=" + server.token, (("Origin", "http://evil.example"),)),
    ]
    for path, headers in refused:
        assert request(server, path, headers)[0] == 403, (path, headers)
    assert request(server, "/../server.py?token=" + server.token)[0] == 404
    with socket.create_connection((server.host, server.port), timeout=10) as raw:
        raw.sendall(bytes(range(256)) * 4 + b"\r\n\r\n")  # not HTTP at all
        raw.recv(100)
    assert request(server, "/?token=" + server.token)[0] == 200
    twice = ("GET /?token=%s HTTP/1.1\r\nHost: %s:%d\r\nOrigin: http://evil.example\r\n"
             "Origin: http://%s:%d\r\n\r\n" % (server.token, server.host, server.port,
                                                server.host, server.port))
    with socket.create_connection((server.host, server.port), timeout=10) as raw:
        raw.sendall(twice.encode())
        assert raw.recv(100).startswith(b"HTTP/1.1 400")
    assert request(server, "/page/view.js?token=" + server.token)[0] == 404


def test_served_to_other_machines_any_host_name_but_still_the_token(view_server):
    server = view_server(channels=4, extra=["--web-host", "0.0.0.0"])
    named = (("Host", "skin-lab.example:%d" % server.port),)
    assert request(server, "/?token=" + server.token, named)[0] == 200
    assert request(server, "/", named)[0] == 403
    assert request(server, "/?token=" + server.token,
                   named + (("Origin", "http://evil.example"),))[0] == 403
    status, stderr = server.stop()
    assert status == 0 and "serving other machines too" in stderr


@pytest.mark.parametrize("token, origin_of", [
    ("wrong", lambda s: origin(s)),
    (None, lambda s: "http://evil.example"),
    (None, lambda s: "http://localhost:1"),
    (None, lambda s: None),
])
def test_websocket_refuses_other_origins_and_tokens(view_server, token, origin_of):
    from websockets.exceptions import InvalidStatus

    server = view_server(channels=4)
    with pytest.raises(InvalidStatus) as refused:
        websockets_sync.connect(ws_url(server, token), origin=origin_of(server), open_timeout=10)
    assert refused.value.response.status_code == 403


def test_requests_from_the_page_are_checked(view_server):
    server = view_server(channels=4)  # raw values: no zero
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as ws:
        for text in ('{"op": "record", "start": "yes"}', '{"op": "zero"}',
                     '{"op": "zero", "sensor": "nobody"}', '{"op": "format disk"}'):
            ws.send(text)
        errors = []
        while len(errors) < 4:
            message = ws.recv(timeout=10)
            if isinstance(message, str) and json.loads(message)["type"] == "error":
                errors.append(json.loads(message)["text"])
    assert errors[0] == errors[2] == errors[3] == "unknown request"
    assert errors[1].startswith("zero needs calibrated values")
    assert server.stop()[0] == 0


@pytest.mark.parametrize("message, code, error", [
    ("[" * 4000, 1007, "not a request: not JSON"),
    ("not json", 1007, "not a request: not JSON"),
    ("[]", 1007, 'not a request: expected an object with an "op"'),
    ('{"op": 5}', 1007, 'not a request: expected an object with an "op"'),
    (b"\x00\x01", 1008, "the page sends JSON texts, not binary messages"),
    ("x" * 5000, 1009, None),   # larger than any request
])
def test_a_message_that_is_no_request_closes_its_connection(view_server, message, code, error):
    from websockets.exceptions import ConnectionClosed

    server = view_server(channels=4)
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as ws:
        ws.send(message)
        texts = []
        with pytest.raises(ConnectionClosed) as closed:
            while True:
                got = ws.recv(timeout=10)
                if isinstance(got, str):
                    texts.append(json.loads(got))
    assert closed.value.rcvd.code == code
    if error is not None:
        assert {"type": "error", "text": error} in texts
    # The server goes on serving other pages.
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as ws:
        assert json.loads(ws.recv(timeout=10))["type"] == "hello"
    status, stderr = server.stop()
    assert status == 0 and "Traceback" not in stderr


def test_a_page_that_never_reads_is_dropped(view_server):
    """A client with the token that takes nothing: its connection is cut once a
    message has waited SEND_TIMEOUT for it, so it holds no memory for long."""
    import base64
    import select

    from sorvanta_comm_web.session import SEND_TIMEOUT

    server = view_server(channels=1023, rate=1000, fps=60)
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect((server.host, server.port))
    key = base64.b64encode(os.urandom(16)).decode()
    stuck.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: %s:%d\r\nOrigin: %s\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n"
                   % (server.token, server.host, server.port, origin(server), key)).encode())
    try:
        poller = select.poll()
        poller.register(stuck, select.POLLRDHUP)
        started = time.monotonic()
        assert poller.poll((SEND_TIMEOUT + 20) * 1000), "the stuck page was never dropped"
        assert time.monotonic() - started >= SEND_TIMEOUT - 1
    finally:
        stuck.close()
    # A page that reads is served on.
    with websockets_sync.connect(ws_url(server), origin=origin(server)) as ws:
        assert json.loads(ws.recv(timeout=10))["type"] == "hello"
    status, stderr = server.stop()
    assert status == 0 and "Traceback" not in stderr


# -- the command line ---------------------------------------------------------------

def cli(*args):
    return subprocess.run([sys.executable, "-m", "sorvanta_comm_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("args, status, message", [
    (["--layout", "x.json"], 2, "--layout needs --web"),
    (["--web-port", "80"], 2, "--web-port needs --web"),
    (["--web", "--frames", "3"], 2, "--frames is for the terminal view"),
    (["--web", "--web-port", "70000"], 2, "must be 0 to 65535"),
    (["--web", "--layout", "{missing}"], 1, "cannot read layout file"),
    (["--web", "--layout", "{bad}"], 1, '"x" must be a finite number'),
    (["--web", "--record-dir", "{missing}"], 1, "record directory not found"),
])
def test_view_web_argument_errors(tmp_path, args, status, message):
    bad = tmp_path / "bad.json"
    bad.write_text('{"cells": [{"index": 0, "x": "left", "y": 0}]}')
    args = [a.format(missing=tmp_path / "missing", bad=bad) for a in args]
    result = cli("view", "--simulate", *args)
    assert result.returncode == status, result.stderr
    assert message in result.stderr and len(result.stderr.strip().splitlines()) == 1


def test_a_port_in_use_is_one_line(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = cli("view", "--simulate", "--web", "--web-port", port)
    assert result.returncode == 1
    assert "cannot serve the page on 127.0.0.1:%d" % port in result.stderr
    assert "Traceback" not in result.stderr


# -- several sensors on one page ------------------------------------------------------

def test_several_sensors_arranged_as_the_hand_file_says(view_server, browser, tmp_path):
    h5py = pytest.importorskip("h5py")
    from sorvanta_comm_record import open_recording

    # thumb's map right of index's; thumb's four cells in a row.
    (tmp_path / "thumb.json").write_text(json.dumps(
        {"cells": [{"index": i, "x": float(i), "y": 0.0} for i in range(4)]}))
    hand = tmp_path / "hand.json"
    hand.write_text(json.dumps({"sensors": [
        {"name": "thumb", "layout": "thumb.json", "row": 1, "column": 2},
        {"name": "index", "row": 1, "column": 1}]}))
    server = view_server(channels=4, pattern="constant", calibrated=True,
                         source=["--simulate", "--hand", hand])
    for name in ("thumb", "index"):
        open_page(browser, server, sensor=name)
    rows = browser.find_elements("css selector", "tr.sensor-row")
    assert [r.get_attribute("data-sensor") for r in rows] == ["thumb", "index"]
    assert field(browser, "channels", "index") == "4 (4 outputs)"
    thumb, index = (map_part(browser, "map", n).rect for n in ("thumb", "index"))
    assert thumb["x"] > index["x"] + index["width"] / 2 and abs(thumb["y"] - index["y"]) < 5
    ys = {round(view_call(browser, "cellCentre", i, "thumb")["y"]) for i in range(4)}
    assert len(ys) == 1  # the hand file's layout, not a grid
    # Zero one sensor, then all.
    for name in ("thumb", "index"):
        assert hovered(browser, 2, name) == "cell 2: %d" % (2 * LEVEL)
    browser.find_element("css selector", sensor_row("index") + " .zero-one").click()
    wait_for(lambda: hovered(browser, 2, "index") == "cell 2: 0", what="index zeroed")
    assert hovered(browser, 2, "thumb") == "cell 2: %d" % (2 * LEVEL)
    zero_all = browser.find_element("id", "zero")
    assert zero_all.text == "Zero all"
    wait_for(lambda: zero_all.is_enabled(), what="zero all enabled")
    zero_all.click()
    wait_for(lambda: hovered(browser, 1, "thumb") == "cell 1: 0", what="thumb zeroed")
    # One recording of both sensors, every frame of each.
    button = browser.find_element("id", "record")
    button.click()
    wait_for(lambda: button.text == "Stop recording", what="a recording")
    wait_for(lambda: int(text_of(browser, "record-state").split(": ")[1].split()[0]) >= 200,
             what="200 recorded frames")
    button.click()
    wait_for(lambda: text_of(browser, "record-state").startswith("saved"), what="a saved file")
    name = text_of(browser, "record-state").split()[1]
    frames = int(text_of(browser, "record-state").split("(")[1].split()[0])
    status, stderr = server.stop()
    assert status == 0, stderr
    run = open_recording(str(tmp_path / name))
    assert list(run.sensors) == ["thumb", "index"]
    total = 0
    for sensor in run.sensors.values():
        seq = np.asarray(sensor.seq)
        assert len(seq) > 50 and (np.diff(seq) == 1).all(), "frames missing or repeated"
        assert (np.asarray(sensor.raw) == LEVEL).all()
        total += len(seq)
    assert total == frames


def test_one_of_two_sensors_unplugged(view_server, browser, sensor_factory):
    first = sensor_factory(protocol=1, channels=4, rate=200)
    second = sensor_factory(protocol=1, channels=9, rate=200)
    server = view_server(source=["--sensor", "left=" + first.path, "--sensor",
                                 "right=" + second.path])
    for name in ("left", "right"):
        open_page(browser, server, sensor=name)
    assert field(browser, "channels", "right") == "9"
    assert browser.find_element("id", "record").is_enabled()
    second.vanish()
    wait_for(lambda: field(browser, "connection", "right") == "disconnected",
             what="right disconnected")
    assert field(browser, "rate", "right") == "0"
    assert "sensor right disconnected" in text_of(browser, "message")
    assert not browser.find_element("id", "record").is_enabled()
    before = browser.execute_script("return window.sorvantaView.updates")
    wait_for(lambda: browser.execute_script("return window.sorvantaView.updates") > before + 5,
             what="the other sensor still drawn")
    assert field(browser, "connection", "left") == "streaming"
    status, stderr = server.stop()
    assert status == 1
    assert "sensor right on %s disconnected" % second.path in stderr
    assert "Traceback" not in stderr


@pytest.mark.parametrize("args, status, message", [
    (["--sim-sensors", "2"], 2, "--sim-sensors needs --web"),
    (["--web", "--sim-sensors", "2", "--layout", "nobody=x.json"], 2,
     "no sensor is named 'nobody'"),
    (["--web", "--sim-sensors", "2", "--layout", "s1={bad}", "--layout", "s1={bad}"], 2,
     "has its layout already"),
    (["--web", "--hand", "{hand}"], 1, '"row" and "column" place its map'),
])
def test_view_web_several_sensor_errors(tmp_path, args, status, message):
    bad = tmp_path / "bad.json"
    bad.write_text('{"cells": []}')
    hand = tmp_path / "hand.json"
    hand.write_text(json.dumps({"sensors": [{"name": "a", "row": 0, "column": 1}]}))
    args = [a.format(bad=bad, hand=hand) for a in args]
    result = cli("view", "--simulate", *args)
    assert result.returncode == status, result.stderr
    assert message in result.stderr and len(result.stderr.strip().splitlines()) == 1
