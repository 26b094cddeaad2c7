#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""tolvek.pair_sums side by side in one process against the materialising
route it replaces: tolvek.pairwise(x) and then numpy's float32 d.T @ w, with
its result allocated by the call (as a user writes it) and, for the
kernel's share alone, into a touched out=. On one thread (the package's
default layer), with one and with 16 weight columns; then the default
threads against one thread.

Rounds, medians of the per-round ratios and the core probe are those of
package_speed.py (rounds_of, report, core_probe).

    .venv/bin/python bench/pair_sums_speed.py [rounds] [section ...]

Sections: one_core, threads (default: both). TOLVEK_BENCH_ROUNDS sets the
rounds too (default 9).
"""
import os
import pathlib
import sys

import numpy as np

import tolvek

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from package_speed import rounds_of, report  # noqa: E402


def problem(n, p, m):
    """float32 Fortran-order x, and w in float64 (for pair_sums) and
    float32 (for the materialising route); a vector when m is 1."""
    rng = np.random.default_rng(n * 7 + p)
    x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
    pairs = n * (n - 1) // 2
    w = rng.standard_normal(pairs) if m == 1 else rng.standard_normal((pairs, m))
    return x, w, w.astype(np.float32)


def one_core(rounds):
    for n, p, m in [(1000, 256, 1), (200, 20000, 1), (2000, 1000, 1), (20, 350000, 1),
                    (1000, 256, 16)]:
        x, w, w32 = problem(n, p, m)
        out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
        out.fill(1)  # touched once, so that its pages are not what is timed
        items = {
            "materialising": lambda: tolvek.pairwise(x, threads=1).T @ w32,
            "materialising, out= touched": lambda: tolvek.pairwise(x, out=out, threads=1).T @ w32,
            "pair_sums": lambda: tolvek.pair_sums(x, w, threads=1),
        }
        report(f"one core, dist, n = {n}, p = {p}, m = {m} (terms {out.nbytes / 2**20:.0f} MiB; "
               f"layer {tolvek.layer()})", rounds_of(items, rounds), "materialising")
        del out


def threads(rounds):
    cores = tolvek._engine.usable_cores()
    for n, p, m in [(2000, 1000, 1), (1000, 256, 16)]:
        x, w, _ = problem(n, p, m)
        items = {"threads=1": lambda: tolvek.pair_sums(x, w, threads=1),
                 "default threads": lambda: tolvek.pair_sums(x, w)}
        report(f"threads, dist, n = {n}, p = {p}, m = {m} ({cores} cores usable)",
               rounds_of(items, rounds), "threads=1")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("TOLVEK_BENCH_ROUNDS",
                                                                             "9"))
    wanted = sys.argv[2:] or ["one_core", "threads"]
    print(f"tolvek {tolvek.__version__}, {tolvek.library_path()}; {rounds} rounds")
    sections = {"one_core": one_core, "threads": threads}
    for name in wanted:
        sections[name](rounds)


if __name__ == "__main__":
    main()
