#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A reduction that needs every pair's per-feature term: for each feature k,
the sum over pairs of |x_ik - x_jk| weighted by the pair's distance in
another variable y, s = d.T @ w with w_ij = |y_i - y_j|. (A feature's mean
term needs no pair terms: sorting the column gives it, see mean_by_sort.)

Timed side by side, each item once per round in a fresh random order,
medians and best runs, all against the best plain numpy loop we know
(row by row, one BLAS matrix-vector product per row):

    .venv/bin/python bench/dask_weighted.py [n p rounds]
"""
import statistics
import sys

import numpy as np

from package_speed import rounds_of   # the same interleaved rounds


def numpy_rows(x, w):
    """Row i against every later row: |x[i+1:] - x[i]| (n-i-1, p), then its
    transpose times that run of w (float32, as for the others)."""
    n, p = x.shape
    total = np.zeros(p)
    start = 0
    for i in range(n - 1):
        count = n - i - 1
        total += np.abs(x[i + 1:] - x[i]).T @ w[start:start + count]
        start += count
    return total


def mean_by_sort(column):
    """Mean of |x_i - x_j| over all pairs of one column, from its sorted
    values: sum_k (2k - n + 1) x_(k), divided by the pair count."""
    ordered = np.sort(column.astype(np.float64))
    n = ordered.size
    return float(np.dot(2 * np.arange(n) - n + 1, ordered)) / (n * (n - 1) / 2)


def main():
    import tolvek
    import tolvek.dask
    from distributed import Client, LocalCluster

    n, p = (int(v) for v in sys.argv[1:3]) if len(sys.argv) > 2 else (1000, 400)
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n, p)).astype(np.float32)
    y = rng.standard_normal(n)
    w = tolvek.pairwise(y, "dist")[:, 0].copy()   # |y_i - y_j| per pair, float32
    with LocalCluster(n_workers=4, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster):
        items = {
            "numpy, row by row": lambda: numpy_rows(x, w),
            "tolvek.pairwise + d.T @ w": lambda: tolvek.pairwise(x, "dist").T @ w,
            "tolvek.dask, 4 workers": lambda: (tolvek.dask.pairwise(x, "dist").T @ w).compute(),
        }
        want = numpy_rows(x, w)
        for name, work in items.items():   # every item's answer agrees
            assert np.allclose(work(), want, rtol=1e-3), name
        times = rounds_of(items, rounds)
    base = times["numpy, row by row"]
    print(f"n = {n}, p = {p}: {n * (n - 1) // 2 * p * 4 / 1e6:.0f} MB of pair terms, "
          f"{rounds} rounds")
    for name, seconds in times.items():
        ratios = [b / s for b, s in zip(base, seconds)]
        print(f"  {name:28} median {statistics.median(seconds):.3f} s; speed against numpy: "
              f"median {statistics.median(ratios):.2f}, best/best {min(base) / min(seconds):.2f}")
    column = x[:, 0]
    i, j = np.triu_indices(n, 1)
    assert np.isclose(mean_by_sort(column), np.abs(column[i] - column[j]).mean(dtype=np.float64))


if __name__ == "__main__":
    main()
