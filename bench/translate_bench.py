"""Per-sample cost of calibration: the session's translate against the same
calibration written in NumPy, vectorised over channels, on the same samples.

    .venv/bin/python bench/translate_bench.py [--samples 1000] [--cxx build/release/translate_bench]

Writes three parameter files (1023 taxel polynomial models of degree 3, 1023
lookup models of 16 entries, 256 triaxial models of degree 3) and the raw
samples into a temporary directory, then prints per sample:
  - NumPy, one vectorised evaluation per sample (inputs already NumPy arrays);
  - the C++ translate (translate_bench run on the same files: no Python in
    the loop, which is how the reader thread calibrates every sample);
  - translate called from Python (includes converting the lists);
and the largest difference between the NumPy and the module's results.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import msgpack
import numpy as np

import sorvanta_comm_py

CHANNELS = 1024
DEGREE = 3


def common(sensor_type, input_map, output_map):
    return {"sensor_type": sensor_type, "input_map": input_map, "output_map": output_map}


def make_calibrations(rng):
    poly = [{
        "SensorParameters": common(1, {i: 0}, {0: i}),
        "lower": float(50 * rng.random()), "upper": float(4000 + 100 * rng.random()),
        "offset": float(100 * rng.random()),
        "coefs": [float(rng.random()), float(1 + rng.random()), float(1e-3 * rng.random()),
                  float(1e-7 * rng.random())],
    } for i in range(1023)]
    lookup = [{
        "SensorParameters": common(2, {i: 0}, {0: i}),
        "lower": 0.0, "upper": float(4000 + 100 * rng.random()),
        "offset": float(100 * rng.random()),
        "lut": [float(k * k * (1 + rng.random())) for k in range(16)],
    } for i in range(1023)]
    tri = []
    for s in range(256):
        rec = {"SensorParameters": common(0, {4 * s + j: j for j in range(4)},
                                          {j: 3 * s + j for j in range(3)})}
        for key, scale in (("lower", 50), ("upper", 5000), ("offset", 50)):
            rec[key] = [float(scale * v) for v in rng.random(4)]
        for key in ("coefs_x", "coefs_y", "coefs_z"):
            rec[key] = [float(rng.random()), float(1 + rng.random()), float(1e-3 * rng.random()),
                        float(1e-7 * rng.random())]
        tri.append(rec)
    return {"taxel_polyfit": poly, "taxel_lookup": lookup, "triaxial": tri}


# -- the same calibrations in NumPy -------------------------------------------

class NumpyPolyfit:
    def __init__(self, records):
        self.inp = np.array([min(r["SensorParameters"]["input_map"]) for r in records])
        self.out = np.array([r["SensorParameters"]["output_map"][0] for r in records])
        self.offset = np.array([r["offset"] for r in records])
        self.bound = np.maximum(np.array([r["lower"] for r in records]), 0.0)
        self.coefs = np.array([r["coefs"] for r in records])
        self.k = np.arange(self.coefs.shape[1], dtype=float)
        at_bound = (self.coefs * self.bound[:, None] ** self.k).sum(axis=1)
        self.slope = np.where(self.bound < 1e-6, 0.0, at_bound / np.where(self.bound < 1e-6, 1, self.bound))
        self.size = int(self.out.max()) + 1

    def __call__(self, raw):
        x = raw[self.inp] - self.offset
        y = (self.coefs * x[:, None] ** self.k).sum(axis=1)
        y = np.where(x > self.bound, y, x * self.slope)
        return np.bincount(self.out, weights=y, minlength=self.size)


class NumpyLookup:
    def __init__(self, records):
        self.inp = np.array([min(r["SensorParameters"]["input_map"]) for r in records])
        self.out = np.array([r["SensorParameters"]["output_map"][0] for r in records])
        self.offset = np.array([r["offset"] for r in records])
        self.lower = np.array([r["lower"] for r in records])
        self.lut = np.array([r["lut"] for r in records])
        n = self.lut.shape[1]
        self.step = (np.array([r["upper"] for r in records]) - self.lower) / (n - 1)
        self.last = n - 2
        self.rows = np.arange(len(records))
        self.size = int(self.out.max()) + 1

    def __call__(self, raw):
        x = raw[self.inp] - self.offset
        j = np.clip(np.floor((x - self.lower) / self.step), 0, self.last).astype(np.intp)
        f = (x - (self.lower + self.step * j)) / self.step
        y = self.lut[self.rows, j] * (1 - f) + self.lut[self.rows, j + 1] * f
        return np.bincount(self.out, weights=y, minlength=self.size)


class NumpyTriaxial:
    def __init__(self, records):
        self.inp = np.array([sorted(r["SensorParameters"]["input_map"]) for r in records])
        self.out = np.array([[r["SensorParameters"]["output_map"][j] for j in range(3)]
                             for r in records])
        self.offset = np.array([r["offset"] for r in records])
        self.lower = np.array([r["lower"] for r in records])
        self.coefs = np.stack([np.array([r[k] for r in records])
                               for k in ("coefs_x", "coefs_y", "coefs_z")], axis=1)  # (n, 3, deg+1)
        self.k = np.arange(self.coefs.shape[2], dtype=float)
        self.size = int(self.out.max()) + 1

    def __call__(self, raw):
        a = raw[self.inp] - self.offset
        c = np.where(a < self.lower, 0.0, a - self.lower)
        c0, c1, c2, c3 = c[:, 0], c[:, 1], c[:, 2], c[:, 3]
        comps = np.stack([((c3 + c2) - c1) - c0, ((c1 + c3) - c2) - c0, ((c0 + c1) + c2) + c3],
                         axis=1)
        values = (self.coefs * comps[:, :, None] ** self.k).sum(axis=2)
        result = np.zeros(self.size)
        result[self.out] = values
        return result


NUMPY = {"taxel_polyfit": NumpyPolyfit, "taxel_lookup": NumpyLookup, "triaxial": NumpyTriaxial}
MODELS = {"taxel_polyfit": "1023 models, degree 3", "taxel_lookup": "1023 models, 16 entries",
          "triaxial": "256 models, degree 3"}


def per_sample(fn, samples, passes=3):
    best = float("inf")
    for _ in range(passes):
        start = time.perf_counter()
        for raw in samples:
            fn(raw)
        best = min(best, (time.perf_counter() - start) / len(samples))
    return best


def run_cxx(binary, directory):
    if not binary or not os.path.exists(binary):
        return {}
    text = subprocess.run([binary, directory], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in text.splitlines():
        words = line.split()
        if words and words[0] in MODELS:
            figures[words[0]] = (float(words[words.index("us") - 1]) * 1e-6,
                                 float(words[words.index("allocations") + 3]))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--cxx", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                      "release", "translate_bench"),
                        help="the C++ translate_bench program")
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    calibrations = make_calibrations(rng)
    samples = 4000 * rng.random((args.samples, CHANNELS))
    with tempfile.TemporaryDirectory() as directory:
        paths = {}
        for name, records in calibrations.items():
            paths[name] = os.path.join(directory, name + ".msgpack")
            with open(paths[name], "wb") as f:
                f.write(msgpack.packb([1, records]))
        samples.astype("<f8").tofile(os.path.join(directory, "samples.f64"))
        cxx = run_cxx(os.path.abspath(args.cxx), directory)

        lists = [row.tolist() for row in samples]
        print("translate per sample over %d samples of %d raw values (best of 3 passes)"
              % (args.samples, CHANNELS))
        print("%-14s %-24s %12s %12s %10s %14s %12s" % ("calibration", "models", "NumPy", "C++",
                                                        "NumPy/C++", "from Python", "max diff"))
        for name, records in calibrations.items():
            numpy_fn = NUMPY[name](records)
            session = sorvanta_comm_py.SorvantaComms()
            session.init(paths[name])
            diff = max(float(np.max(np.abs(np.array(session.translate(l)) - numpy_fn(r))
                                    / np.maximum(1.0, np.abs(numpy_fn(r)))))
                       for l, r in zip(lists[:50], samples[:50]))
            t_numpy = per_sample(numpy_fn, samples)
            t_python = per_sample(session.translate, lists)
            t_cxx, allocs = cxx.get(name, (float("nan"), float("nan")))
            print("%-14s %-24s %9.1f us %9.1f us %9.1fx %11.1f us %12.2g" % (
                name, MODELS[name], t_numpy * 1e6, t_cxx * 1e6, t_numpy / t_cxx,
                t_python * 1e6, diff))
            if cxx:
                print("%-14s allocations per sample in C++ translate: %g" % ("", allocs))
        if not cxx:
            print("(C++ figures missing: build with -DSORVANTA_BUILD_BENCH=ON and pass --cxx)")


if __name__ == "__main__":
    sys.exit(main())
