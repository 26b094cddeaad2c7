#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The whole per-feature permutation tests on every usable core: tolvek.dcor
and tolvek.mantel of 500 rows x 10 000 features with 999 permutations,
against the pair sums alone of a blocked materialise + GEMM route on as many
threads (each thread its share of the features: their float32 terms once,
then per chunk of 64 permutations the gathered float32 weights and one
matmul; numpy releases the interpreter's lock in both). The route's time
leaves out the statistics' other steps, which tolvek's times include.
Interleaved rounds, medians of per-round ratios and best/best, the core
probe printed.

    .venv/bin/python bench/statistics_machine.py [rounds]

(minutes: the route takes about 25 s a round on 15 cores here).
"""
import concurrent.futures
import pathlib
import sys

import numpy as np

import tolvek

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from package_speed import rounds_of, report  # noqa: E402
from pair_sums_speed import (TEST_FEATURES, TEST_PERMUTATIONS, TEST_ROWS,  # noqa: E402
                             materialise_and_gemm)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cores = tolvek._engine.usable_cores()
    rng = np.random.default_rng(5)
    x = np.asfortranarray(rng.standard_normal((TEST_ROWS, TEST_FEATURES)), np.float32)
    y = rng.standard_normal(TEST_ROWS)
    w = np.abs(np.subtract.outer(y, y))[np.triu_indices(TEST_ROWS, 1)]
    rows = tolvek._convert.permutation_rows(TEST_PERMUTATIONS, TEST_ROWS, seed=1)
    shares = np.array_split(np.arange(TEST_FEATURES), cores)
    pool = concurrent.futures.ThreadPoolExecutor(cores)

    def route():
        parts = pool.map(lambda share: materialise_and_gemm(x[:, share], w, rows), shares)
        return np.concatenate(list(parts), axis=1)

    items = {"materialise + GEMM sums": route,
             "tolvek.dcor": lambda: tolvek.dcor(x, y=y, permutations=rows),
             "tolvek.mantel": lambda: tolvek.mantel(x, w, permutations=rows)}
    times = rounds_of(items, rounds)
    terms = TEST_ROWS * (TEST_ROWS - 1) / 2 * TEST_FEATURES * TEST_PERMUTATIONS
    for name in ("tolvek.dcor", "tolvek.mantel"):
        best = min(times[name])
        print(f"{name}: median {sorted(times[name])[rounds // 2]:.2f} s, best {best:.2f} s, "
              f"{terms / best / 1e9 / cores:.1f} G term-permutations per core and second")
    report(f"the whole tests, {cores} cores, n = {TEST_ROWS}, p = {TEST_FEATURES}, "
           f"R = {TEST_PERMUTATIONS}", times, "materialise + GEMM sums")


if __name__ == "__main__":
    main()
