"""`sorvanta stream` on the capture: no frame lost while it prints and writes."""

import csv
import subprocess
import sys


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
    assert all((b - a) % 65536 == 1 for a, b in zip(first, first[1:])), "a frame was skipped"
    assert len(result.stdout.splitlines()) == 4000
    assert result.stderr.splitlines()[-1].startswith("4000 samples recorded in %s (" % out)
    assert result.stderr.splitlines()[-1].endswith(" per second), 0 dropped")
