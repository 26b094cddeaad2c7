#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The squared distance covariance of univariate features with one
univariate response, per feature, side by side in one process on one
thread: the pair pass tolvek.pair_sums(x, B, threads=1), B the response's
double-centred distances in pair order (built once, not timed: common to
every feature), against the sorted method of bench/dcov_sorted.cpp
(its response sort once a call, timed with it). Each method runs one
feature a call (repeated to last at least 50 ms) and at least 32 features a
call (grown to last at least 50 ms: the pair pass walks tiles of 16); the
figures are per feature.

Rounds, medians of the per-round ratios and the core probe are those of
package_speed.py. The sorted method's library is built here with c++ -O2
unless TOLVEK_DCOV_SORTED_LIBRARY names one (bench/CMakeLists.txt builds
tolvek_dcov_sorted).

    .venv/bin/python bench/dcov_route.py [rounds] [n ...]

The pair pass needs 8 n(n-1)/2 bytes of weights: 4.3 GiB at n = 32768,
and at n = 65536 (17 GiB) it is left out unless TOLVEK_BENCH_BIG_WEIGHTS=1.
"""
import ctypes
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tolvek

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from package_speed import core_probe, rounds_of  # noqa: E402


def sorted_library(directory):
    path = os.environ.get("TOLVEK_DCOV_SORTED_LIBRARY")
    if not path:
        path = os.path.join(directory, "libtolvek_dcov_sorted.so")
        subprocess.run(["c++", "-std=c++17", "-O2", "-shared", "-fPIC",
                        str(HERE / "dcov_sorted.cpp"), "-o", path], check=True)
    function = ctypes.CDLL(path).tolvek_dcov_sorted
    function.restype = ctypes.c_int
    function.argtypes = [ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64,
                         ctypes.c_void_p, ctypes.c_void_p]
    return function


def centred_pairs(y):
    """B in pair order, row by row: |y_i - y_j| - r_i - r_j + g."""
    n = y.size
    order = np.argsort(y)
    sorted_y = y[order]
    before = np.concatenate([[0.0], np.cumsum(sorted_y)[:-1]])
    rows = np.empty(n)
    rows[order] = sorted_y * (2 * np.arange(n) - n) + sorted_y.sum() - 2 * before
    means = rows / n
    grand = means.mean()
    b = np.empty(n * (n - 1) // 2)
    start = 0
    for i in range(n - 1):
        end = start + n - 1 - i
        b[start:end] = np.abs(y[i] - y[i + 1:]) - means[i] - means[i + 1:] + grand
        start = end
    return b


def calibrated(call, n, p, rng, floor=0.05):
    """(x, repeats): x of n rows and p features, or with p None as many
    features from 32 up as make a call last floor seconds; and the calls of
    call(x) one timing makes, so that it lasts at least floor seconds."""
    grow = p is None
    p = 32 if grow else p
    while True:
        x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
        started = time.perf_counter()
        call(x)
        seconds = time.perf_counter() - started
        if seconds >= floor:
            return x, 1
        if not grow:
            repeats = math.ceil(1.2 * floor / max(seconds, 1e-7))
            return np.asfortranarray(rng.standard_normal((n, repeats)), np.float32), repeats
        p = max(p + 1, math.ceil(p * min(16.0, 1.2 * floor / max(seconds, 1e-6))))


def repeated(call, x, repeats):
    """One call on all of x, or with repeats, one call a column of x: fresh
    data each call, as a loop over features would pass."""
    if repeats == 1:
        return lambda: call(x)
    columns = [x[:, k:k + 1] for k in range(repeats)]

    def timed():
        for column in columns:
            call(column)
    return timed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("TOLVEK_BENCH_ROUNDS",
                                                                             "5"))
    sizes = [int(a) for a in sys.argv[2:]] or [100, 500, 1000, 1500, 2000, 8000, 32768, 65536]
    print(f"tolvek {tolvek.__version__}, layer {tolvek.layer()}; {rounds} rounds; per feature")
    with tempfile.TemporaryDirectory(prefix="tolvek-dcov-") as directory:
        dcov_sorted = sorted_library(directory)
        for n in sizes:
            rng = np.random.default_rng(n)
            y = rng.standard_normal(n)

            def sorted_call(x):
                out = np.empty(x.shape[1])
                assert dcov_sorted(n, x.shape[1], x.ctypes.data, n, y.ctypes.data,
                                   out.ctypes.data) == 0
                return out

            calls = {"sorted": sorted_call}
            if n < 65536 or os.environ.get("TOLVEK_BENCH_BIG_WEIGHTS") == "1":
                b = centred_pairs(y)
                calls["pair pass"] = lambda x: tolvek.pair_sums(x, b, threads=1)
            items, features = {}, {}
            for name, call in calls.items():
                for p in (1, None):
                    x, repeats = calibrated(call, n, p, rng)
                    label = (f"{name}, {repeats} calls of p = 1" if repeats > 1
                             else f"{name}, p = {x.shape[1]}")
                    items[label] = repeated(call, x, repeats)
                    features[label] = x.shape[1]
            times = rounds_of(items, rounds)
            per_feature = {label: [t / features[label] for t in seconds]
                           for label, seconds in times.items()}
            print(f"n = {n}  [core probe {core_probe():.2f} additions/ns]")
            for label, seconds in per_feature.items():
                print(f"  {label:>32}: {statistics.median(seconds) * 1e6:10.1f} us a feature")
            labels = list(per_feature)
            for one, many in [(0, 2), (1, 3)]:
                if many < len(labels):
                    ratios = sorted(a / s for a, s in zip(per_feature[labels[many]],
                                                          per_feature[labels[one]]))
                    best = min(per_feature[labels[many]]) / min(per_feature[labels[one]])
                    print(f"  {labels[one]} vs {labels[many]}: speed ratio median "
                          f"{statistics.median(ratios):.2f} (range {ratios[0]:.2f}-"
                          f"{ratios[-1]:.2f}), best/best {best:.2f}")
            sys.stdout.flush()
            items = calls = b = None


if __name__ == "__main__":
    main()
