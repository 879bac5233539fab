"""An LSL marker stream in its own process, for the recording tests.

    python lsl_markers.py NAME TEXT...

Opens the string stream NAME, prints "ready" once an inlet has connected,
then sends each TEXT as a marker, 0.1 s apart, prints "sent" and the
markers' timestamps (LSL's clock) as one JSON line, and waits for its
standard input to close.
"""

import json
import sys
import time

import pylsl


def main():
    name, texts = sys.argv[1], sys.argv[2:]
    info = pylsl.StreamInfo(name, "Markers", 1, pylsl.IRREGULAR_RATE, pylsl.cf_string,
                            "markers-%s" % name)
    outlet = pylsl.StreamOutlet(info)
    deadline = time.monotonic() + 30
    while not outlet.wait_for_consumers(0.5):
        if time.monotonic() > deadline:
            print("no inlet", flush=True)
            return 1
    print("ready", flush=True)
    stamps = []
    for text in texts:
        stamps.append(pylsl.local_clock())
        outlet.push_sample([text], stamps[-1])
        time.sleep(0.1)
    print("sent " + json.dumps(stamps), flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
