"""The live view in the browser with a fast skin: 1000 frames/s of 1023 values.

Prints, side by side in one run, the CPU of the process that holds the capture
(its reader thread included) and, with pages open, the delay from a frame's
decoding on the host to its drawing in the page (measured in the page, on the
same clock):
  - floor: a bare loop that takes every frame from a capture at the page's
    update rate and does nothing with it;
  - the view's server with no page, one page and three pages open (headless
    Chromium).
The simulated sensor runs in a process of its own. Goals: server below 10% of
a core with one page open; delay below 100 ms.

    .venv/bin/python bench/web_bench.py [--seconds 20] [--fps 30]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import textwrap
import time

from sorvanta_comm_sim import SensorProcess

CHANNELS, RATE = 1023, 1000
TICK = os.sysconf("SC_CLK_TCK")

FLOOR = textwrap.dedent("""
    import sys, time
    import sorvanta_comm_capture as capture
    port, seconds, fps = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    frames = 0
    with capture.Capture(port, "1") as cap:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(1.0 / fps)
            while True:
                batch = cap.read(timeout=0)
                if not len(batch.seq):
                    break
                frames += len(batch.seq)
    print(frames)
""")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def measure_floor(port, seconds, fps):
    started = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", FLOOR, port, str(seconds), str(fps)],
                            stdout=subprocess.PIPE, text=True)
    # The whole child, start-up excluded: sample its CPU after a second.
    time.sleep(1.0)
    before, at = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds - 1.5)
    after, done = cpu_seconds(proc.pid), time.monotonic()
    frames = int(proc.communicate(timeout=60)[0])
    return {"cpu": (after - before) / (done - at), "frames": frames,
            "rate": frames / (time.monotonic() - started)}


def open_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--window-size=1280,900",
                     "--disable-dev-shm-usage"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def measure_server(port, seconds, fps, pages, driver):
    proc = subprocess.Popen(
        [sys.executable, "-m", "sorvanta_comm_cli", "view", port, "-p", "1", "--web",
         "--web-port", "0", "--fps", str(fps)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("view: "):
            raise SystemExit("the server printed no address: %r" % line)
        url = line.split(" ", 1)[1].strip()
        handles = []
        for page in range(pages):
            if page:
                driver.switch_to.new_window("window")
            driver.get(url)
            handles.append(driver.current_window_handle)
        time.sleep(3.0)  # pages loaded, the stream steady
        if handles:
            driver.switch_to.window(handles[0])
            driver.execute_script("window.sorvantaView.clearDelays()")
            updates_before = driver.execute_script("return window.sorvantaView.updates")
        before, at = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        after, done = cpu_seconds(proc.pid), time.monotonic()
        result = {"cpu": (after - before) / (done - at)}
        if handles:
            delays = driver.execute_script("return window.sorvantaView.delays()")
            updates = driver.execute_script("return window.sorvantaView.updates") - updates_before
            rate = float(driver.find_element("css selector", "tr.sensor-row .rate").text)
            result.update(delays=delays, updates=updates / (done - at), rate=rate)
        for handle in handles[1:]:
            driver.switch_to.window(handle)
            driver.close()
        if handles:
            driver.switch_to.window(handles[0])
            driver.get("about:blank")
        return result
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--fps", type=float, default=30.0)
    args = parser.parse_args()
    try:
        import sorvanta_comm_capture  # noqa: F401
    except ImportError as e:
        raise SystemExit("web_bench: needs the capture package (%s)" % e)
    if not (shutil.which("chromium") and os.path.exists("/usr/bin/chromedriver")):
        raise SystemExit("web_bench: needs Debian's chromium and chromium-driver")

    print("live view: %d frames/s of %d values, %g page updates/s, %g s per run"
          % (RATE, CHANNELS, args.fps, args.seconds))
    rows = []
    with SensorProcess(protocol=1, channels=CHANNELS, rate=RATE, pattern="sine") as sensor:
        floor = measure_floor(sensor.path, args.seconds, args.fps)
        rows.append(("floor: bare capture loop", floor["cpu"], None,
                     "%.0f frames/s taken" % floor["rate"]))
        driver = open_browser()
        try:
            for pages in (0, 1, 3):
                r = measure_server(sensor.path, args.seconds, args.fps, pages, driver)
                name = "view server, %d page%s" % (pages, "" if pages == 1 else "s")
                note = ("%.1f updates/s drawn, page shows %.0f frames/s"
                        % (r["updates"], r["rate"])) if pages else ""
                rows.append((name, r["cpu"], r.get("delays"), note))
        finally:
            driver.quit()

    print()
    print("%-28s %10s %12s %12s %12s  %s" % ("", "CPU (core)", "delay p50", "delay p99",
                                              "delay max", ""))
    for name, cpu, delays, note in rows:
        if delays:
            cells = ["%.1f ms" % statistics.median(delays), "%.1f ms" % percentile(delays, 99),
                     "%.1f ms" % max(delays)]
        else:
            cells = ["-", "-", "-"]
        print("%-28s %9.1f%% %12s %12s %12s  %s" % (name, 100 * cpu, *cells, note))
    print("\ngoals: view server with one page below 10% of a core; delay below 100 ms")


if __name__ == "__main__":
    main()
