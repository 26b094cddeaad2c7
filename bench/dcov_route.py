#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The squared distance covariance of univariate features with one
univariate response, per feature, side by side in one process on one
thread: the pair pass tolvek.pair_sums(x, B, threads=1), B the response's
double-centred distances in pair order (built once, not timed: common to
every feature), against the sorted method of engine/dcov_sorted.cpp
(its response sort once a call, timed with it). Each method gets the
features that make a call last at least 50 ms; the figures are per feature.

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
                        str(HERE.parent / "engine" / "dcov_sorted.cpp"), "-o", path], check=True)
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


def features_for(call, n, rng, floor=0.05):
    """Features that make call(x) of n rows last at least floor seconds,
    found by growing a trial call, and such an x."""
    p = 1
    while True:
        x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
        started = time.perf_counter()
        call(x)
        seconds = time.perf_counter() - started
        if seconds >= floor:
            return p, x
        p = max(p + 1, math.ceil(p * min(16.0, 1.2 * floor / max(seconds, 1e-6))))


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

            sorted_p, x_sorted = features_for(sorted_call, n, rng)
            items = {"sorted": lambda: sorted_call(x_sorted)}
            pair_p = None
            if n < 65536 or os.environ.get("TOLVEK_BENCH_BIG_WEIGHTS") == "1":
                b = centred_pairs(y)
                pair_p, x_pairs = features_for(lambda x: tolvek.pair_sums(x, b, threads=1), n, rng)
                items["pair pass"] = lambda: tolvek.pair_sums(x_pairs, b, threads=1)
            times = rounds_of(items, rounds)
            per_sorted = [t / sorted_p for t in times["sorted"]]
            line = (f"n = {n}: sorted {statistics.median(per_sorted) * 1e6:.1f} us a feature "
                    f"(p = {sorted_p})")
            if pair_p is not None:
                per_pair = [t / pair_p for t in times["pair pass"]]
                ratios = sorted(a / s for a, s in zip(per_pair, per_sorted))
                line += (f"; pair pass {statistics.median(per_pair) * 1e6:.1f} us (p = {pair_p}); "
                         f"sorted vs pair pass: speed ratio median {statistics.median(ratios):.2f} "
                         f"(range {ratios[0]:.2f}-{ratios[-1]:.2f}), best/best "
                         f"{min(per_pair) / min(per_sorted):.2f}")
            print(f"{line}  [core probe {core_probe():.2f} additions/ns]")
            sys.stdout.flush()
            items = b = None


if __name__ == "__main__":
    main()
