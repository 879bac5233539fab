"""An LSL inlet in its own process, for the publishing tests.

    python lsl_inlet.py NAME CHANNELS COUNT [UNTIL]

Waits for the stream NAME with CHANNELS channels, prints its description as
one JSON line, then receives COUNT samples and prints them with their
timestamps and the local clock at receipt as a second JSON line (or stops
early at a sample whose first value is UNTIL). The first
line comes once the inlet is connected: every sample pushed after it arrives.
"""

import json
import sys
import time

import pylsl


def main():
    name, channels, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    until = float(sys.argv[4]) if len(sys.argv) > 4 else None
    deadline = time.monotonic() + 30
    info = None
    while info is None and time.monotonic() < deadline:
        for found in pylsl.resolve_byprop("name", name, timeout=1.0):
            if found.channel_count() == channels:
                info = found
    if info is None:
        print(json.dumps({"error": "stream not found"}), flush=True)
        return 1
    inlet = pylsl.StreamInlet(info, max_buflen=60, recover=False)
    inlet.open_stream(timeout=10)
    full = inlet.info(timeout=10)
    desc = full.desc()
    labels, child = [], desc.child("channels").child("channel")
    while not child.empty():
        labels.append(child.child_value("label"))
        child = child.next_sibling()
    described = {"format": full.channel_format(), "channels": full.channel_count(),
                 "rate": full.nominal_srate(), "labels": labels,
                 "unit": desc.child_value("unit"), "protocol": desc.child_value("protocol"),
                 "package_version": desc.child_value("package_version")}
    for key in ("recording_id", "sensor"):  # the streams of several sensors
        if desc.child_value(key):
            described[key] = desc.child_value(key)
    print(json.dumps(described), flush=True)
    samples, stamps, received = [], [], []
    while len(samples) < count and time.monotonic() < deadline:
        chunk, times = inlet.pull_chunk(timeout=0.5, max_samples=4096)
        now = pylsl.local_clock()
        samples.extend([list(s) for s in chunk])
        stamps.extend(times)
        received.extend([now] * len(times))
        if until is not None and samples and samples[-1][0] >= until:
            break
    print(json.dumps({"samples": samples, "stamps": stamps, "received": received}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
