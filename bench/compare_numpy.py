#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""tolvek against numpy, through the installed Python package, on the
benchmark's shapes.

Checks bit for bit that distfun_ equals numpy's abs(x[i] - x[j]) and multfun_
equals x[i] * x[j] over triu_indices (the same pair order), then times both
side by side and writes the medians as JSON.

    .venv/bin/python bench/compare_numpy.py build-bench/src/libtolvek.so [out.json]
"""
import json
import statistics
import sys
import time

import numpy as np

SHAPES = [  # (n, p): L2-resident to a few hundred MiB of output
    (20, 200), (60, 8), (100, 40), (200, 3), (300, 1), (60, 600), (1000, 2), (3000, 1),
    (20, 20000), (60, 4000), (100, 2000), (200, 200), (1000, 16), (3000, 4),
]


def load(path):
    """The two kernels of the library at `path`, called the package's way
    (its own checks and ctypes declarations), through the installed package
    and its engine."""
    import tolvek
    kernels = {}
    for op, name in (("dist", "distfun_"), ("mult", "multfun_")):
        kernels[name] = (lambda x, out, op=op: tolvek.pairwise(x, op, out=out, library=path,
                                                                threads=1))
    return kernels


def median_seconds(call, budget=0.5, at_least=3):
    times = []
    started = time.perf_counter()
    while len(times) < at_least or (time.perf_counter() - started < budget and len(times) < 200):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    kernels = load(sys.argv[1])
    out_path = sys.argv[2] if len(sys.argv) > 2 else "numpy_compare.json"
    rng = np.random.default_rng(7)
    rows = []
    for n, p in SHAPES:
        x = np.asfortranarray(rng.standard_normal((n, p), dtype=np.float32))
        pairs = n * (n - 1) // 2
        i, j = np.triu_indices(n, 1)
        d = np.zeros((pairs, p), dtype=np.float32, order="F")
        for name, numpy_op in (("distfun_", lambda: np.abs(x[i] - x[j])),
                               ("multfun_", lambda: x[i] * x[j])):
            kernel = kernels[name]

            def call():
                kernel(x, d)

            call()
            expected = numpy_op()
            if not np.array_equal(expected.view(np.uint32), d.view(np.uint32)):
                print(f"MISMATCH {name} n={n} p={p}", file=sys.stderr)
                sys.exit(1)
            out_bytes = pairs * p * 4
            tolvek_s = median_seconds(call)
            numpy_s = median_seconds(numpy_op)
            row = {"kernel": name, "n": n, "p": p, "out_bytes": out_bytes,
                   "tolvek_GBps": out_bytes / tolvek_s / 1e9,
                   "numpy_GBps": out_bytes / numpy_s / 1e9,
                   "vs_numpy": numpy_s / tolvek_s}
            rows.append(row)
            print(f"{name} n={n:5d} p={p:5d} {out_bytes / 2**20:9.2f} MiB  tolvek "
                  f"{row['tolvek_GBps']:6.2f} GB/s  numpy {row['numpy_GBps']:6.2f} GB/s  "
                  f"x{row['vs_numpy']:.1f}  (bit-identical)")
        del d
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump({"numpy": np.__version__, "rows": rows}, out, indent=1)
    print(f"{len(rows)} comparisons, all bit-identical; wrote {out_path}")


if __name__ == "__main__":
    main()
