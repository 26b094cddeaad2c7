#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Products' weighted pair sums, the fused pass against the route through
BLAS, side by side in one process on one thread: tolvek.pair_sums(x, w,
op="mult", threads=1) against products_through_blas(x, w) of
bench/products_blas.py (the study beside the package, not part of it),
over n rows, p features and m weight columns; with 16 columns also one
matrix product per column against the stacked product. Which BLAS runs is
the process's: select it with LD_LIBRARY_PATH (see docs/routes.md).

Rounds, medians of the per-round ratios and the core probe are those of
package_speed.py (rounds_of, report, core_probe). Shapes whose first call
takes over a second run 3 rounds.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/products_route.py [rounds] [p ...]

The features p default to 8, 64, 256 and 1024.
"""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")  # before numpy loads its BLAS

import pathlib  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tolvek  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import products_blas  # noqa: E402
from package_speed import rounds_of, report  # noqa: E402


def problem(n, p, m):
    """float32 Fortran-order x and float64 weights in Fortran order, the
    fused pass's faster layout of several weight columns."""
    rng = np.random.default_rng(n * 7 + p + m)
    x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
    w = np.asfortranarray(rng.standard_normal((n * (n - 1) // 2, m)))
    return x, w


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("TOLVEK_BENCH_ROUNDS",
                                                                             "9"))
    features = [int(p) for p in sys.argv[2:]] or [8, 64, 256, 1024]
    print(f"tolvek {tolvek.__version__}, layer {tolvek.layer()}; "
          f"BLAS {products_blas.blas_kind()}; "
          f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; {rounds} rounds")
    for m in (1, 16):
        for p in features:
            for n in (10, 20, 50, 100, 200, 500, 1000, 2000):
                x, w = problem(n, p, m)
                items = {"fused": lambda: tolvek.pair_sums(x, w, op="mult", threads=1),
                         "blas": lambda: products_blas.products_through_blas(x, w)}
                if m > 1:
                    items["blas, one product per column"] = lambda: _one_per_column(x, w)
                started = time.perf_counter()
                for item in items.values():
                    item()
                these = rounds if time.perf_counter() - started < 1 else 3
                route = products_blas.products_route(n, p, m)
                report(f"mult, n = {n}, p = {p}, m = {m} (route: {route})",
                       rounds_of(items, these), "fused")
                sys.stdout.flush()


def _one_per_column(x, w):
    """The sums through one matrix product per weight column (finite
    normal x: the route's check is not what is timed here)."""
    return products_blas._blas_sums(x.astype(np.float64), w, stack_bytes=1)


if __name__ == "__main__":
    main()
