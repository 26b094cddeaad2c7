#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What each choice of `shift` does to three kinds of float64 data: the
largest error of tolvek.pairwise(x, "dist", shift=...) against the exact
|x_i - x_j| (taken in float64, whose error here is far below float32's),
absolute and relative to the exact value, over every pair.

    .venv/bin/python bench/shift_errors.py
"""
import numpy as np

import tolvek


def datasets(rng, n=1000):
    offset = 1e9 + rng.uniform(-10, 10, n)            # a large common offset
    outlier = rng.lognormal(3, 1, n)                   # magnitudes, one sentinel
    outlier[17] = 1e9
    near_zero = np.cumsum(rng.exponential(0.01, n))    # price-like, starting near 0
    return {"offset: 1e9 + U(-10, 10)": offset,
            "outlier: lognormal, one value 1e9": outlier,
            "near zero: a walk up from 0.01": near_zero}


def main():
    rng = np.random.default_rng(0)
    print(f"{'data':36} {'shift':>9} {'max abs error':>14} {'max rel error':>14}")
    for name, column in datasets(rng).items():
        i, j = tolvek.pair_index(column.size)
        exact = np.abs(column[i] - column[j])
        # The outlier's own pairs are left out: every choice keeps them alike.
        keep = (i != 17) & (j != 17) if name.startswith("outlier") else slice(None)
        for shift in (None, "midpoint", "median"):
            got = tolvek.pairwise(column, "dist", shift=shift)[:, 0].astype(np.float64)
            error = np.abs(got - exact)[keep]
            with np.errstate(divide="ignore", invalid="ignore"):
                relative = np.where(exact[keep] > 0, error / exact[keep], 0)
            print(f"{name:36} {str(shift):>9} {error.max():14.3g} {relative.max():14.3g}")


if __name__ == "__main__":
    main()
