#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""tolvek.pair_sums side by side in one process against the materialising
route it replaces: tolvek.pairwise(x) and then numpy's float32 d.T @ w, with
its result allocated by the call (as a user writes it) and, for the
kernel's share alone, into a touched out= (where the terms take at most
2 GiB). On one thread (the layer the
package loads: AVX2 by default, TOLVEK_ISA=avx512 for AVX-512), with one
and with 16 weight columns; then the default threads against one thread.
Under permutations of the rows: one core's share of the per-feature test
(500 x 10 000, 999 permutations, the features split among 15 cores), one
thread, against a blocked materialise + GEMM route; the whole test on the
default threads; and the peak memory of a permuted call.

Rounds, medians of the per-round ratios and the core probe are those of
package_speed.py (rounds_of, report, core_probe).

    .venv/bin/python bench/pair_sums_speed.py [rounds] [section ...]

Sections: one_core, threads, permutations, permutations_machine, memory
(default: one_core, threads, permutations). TOLVEK_BENCH_ROUNDS sets the
rounds too (default 9).
"""
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np

import tolvek

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from package_speed import core_probe, rounds_of, report  # noqa: E402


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
        terms_bytes = n * (n - 1) // 2 * p * 4
        items = {
            "materialising": lambda: tolvek.pairwise(x, threads=1).T @ w32,
            "pair_sums": lambda: tolvek.pair_sums(x, w, threads=1),
        }
        if terms_bytes <= 2**31:  # a second copy of the terms beside the route's own
            out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
            out.fill(1)  # touched once, so that its pages are not what is timed
            items["materialising, out= touched"] = (
                lambda: tolvek.pairwise(x, out=out, threads=1).T @ w32)
        report(f"one core, dist, n = {n}, p = {p}, m = {m} (terms {terms_bytes / 2**20:.0f} MiB; "
               f"layer {tolvek.layer()})", rounds_of(items, rounds), "materialising")
        items.clear()


def threads(rounds):
    cores = tolvek._engine.usable_cores()
    for n, p, m in [(2000, 1000, 1), (1000, 256, 16)]:
        x, w, _ = problem(n, p, m)
        items = {"threads=1": lambda: tolvek.pair_sums(x, w, threads=1),
                 "default threads": lambda: tolvek.pair_sums(x, w)}
        report(f"threads, dist, n = {n}, p = {p}, m = {m} ({cores} cores usable)",
               rounds_of(items, rounds), "threads=1")


# The per-feature permutation test: n x p, R permutations, its features
# split among this many cores.
TEST_ROWS, TEST_FEATURES, TEST_PERMUTATIONS, TEST_CORES = 500, 10000, 999, 15


def permutation_problem(p, seed=3):
    rng = np.random.default_rng(seed)
    x = np.asfortranarray(rng.standard_normal((TEST_ROWS, p)), np.float32)
    w = rng.standard_normal(TEST_ROWS * (TEST_ROWS - 1) // 2)
    rows = np.array([rng.permutation(TEST_ROWS) for _ in range(TEST_PERMUTATIONS)], np.int32)
    return x, w, rows


def materialise_and_gemm(x, w, rows, chunk=64):
    """The blocked route: the float32 terms of x's features once (in C
    order, which numpy's matmul takes fastest here), then per chunk of
    permutations the permuted weights (pair (i, j) of x takes the weight of
    the pair its rows become) as float32 rows and one matmul."""
    n = x.shape[0]
    d = np.ascontiguousarray(tolvek.pairwise(x, threads=1))   # (N, p) float32
    i, j = (index.astype(np.int32) for index in tolvek.pair_index(n))
    first = np.arange(n, dtype=np.int32)
    row_start = first * (2 * n - first - 1) // 2 - first - 1  # pair (a, b), a < b: row_start[a] + b
    w32 = w.astype(np.float32)
    sums = np.empty((rows.shape[0], x.shape[1]))
    for start in range(0, rows.shape[0], chunk):
        block = rows[start:start + chunk]
        inverse = np.empty_like(block)
        np.put_along_axis(inverse, block, np.broadcast_to(first, block.shape), axis=1)
        qi, qj = inverse[:, i], inverse[:, j]
        pair = row_start[np.minimum(qi, qj)] + np.maximum(qi, qj)
        permuted = np.ascontiguousarray(w32[pair])             # (chunk, N)
        sums[start:start + chunk] = permuted @ d
    return sums


def permutations(rounds):
    """One core's share of the test's features on one thread: per core and
    second, the figure the whole test divides by the cores."""
    p = -(-TEST_FEATURES // TEST_CORES)
    x, w, rows = permutation_problem(p)
    check = materialise_and_gemm(x, w, rows[:64])
    got = tolvek.pair_sums(x, w, threads=1, permutations=rows[:64])
    assert np.allclose(got, check, rtol=1e-3, atol=1e-2 * np.abs(check).max()), "routes differ"
    items = {"materialise + GEMM": lambda: materialise_and_gemm(x, w, rows),
             "pair_sums": lambda: tolvek.pair_sums(x, w, threads=1, permutations=rows)}
    times = rounds_of(items, rounds)
    terms = TEST_ROWS * (TEST_ROWS - 1) / 2 * p * TEST_PERMUTATIONS
    best = min(times["pair_sums"])
    report(f"permutations, one core, dist, n = {TEST_ROWS}, p = {p} (of {TEST_FEATURES} over "
           f"{TEST_CORES} cores), R = {TEST_PERMUTATIONS}, m = 1 (layer {tolvek.layer()}; "
           f"pair_sums best {best:.2f} s, {terms / best / 1e9:.1f} G term-permutations/s)",
           times, "materialise + GEMM")


def permutations_machine(rounds):
    """The whole test on the default threads (all usable cores)."""
    x, w, rows = permutation_problem(TEST_FEATURES)
    times = rounds_of({"pair_sums": lambda: tolvek.pair_sums(x, w, permutations=rows)}, rounds)
    cores = tolvek._engine.usable_cores()
    terms = TEST_ROWS * (TEST_ROWS - 1) / 2 * TEST_FEATURES * TEST_PERMUTATIONS
    median = sorted(times["pair_sums"])[len(times["pair_sums"]) // 2]
    print(f"permutations, {cores} cores, n = {TEST_ROWS}, p = {TEST_FEATURES}, "
          f"R = {TEST_PERMUTATIONS} (layer {tolvek.layer()})  [core probe {core_probe():.2f} "
          f"additions/ns]\n  median {median:.2f} s, best {min(times['pair_sums']):.2f} s: "
          f"{terms / median / 1e9 / cores:.1f} G term-permutations per core and second")


MEMORY = """
import resource, numpy as np, tolvek
n, p, count = {n}, {p}, {count}
rng = np.random.default_rng(0)
x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
w = rng.standard_normal(n * (n - 1) // 2)
rows = np.array([rng.permutation(n) for _ in range(count)], np.int32)
tolvek.pair_sums(x[:50], w[:1225], threads={threads}, permutations=2, seed=0)  # the pool
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
sums = tolvek.pair_sums(x, w, threads={threads}, permutations=rows)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(after - before)
"""


def memory(_rounds):
    """The peak resident memory a permuted call adds beyond x, w, the rows
    and its result (a fresh process, ru_maxrss), at n = 10 000: N = 5e7
    pairs, rows longer than one range of gathered weights."""
    n, p, count, threads = 10000, 64, 16, 4
    code = textwrap.dedent(MEMORY.format(n=n, p=p, count=count, threads=threads))
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    added_kib = int(done.stdout.split()[-1])
    pairs = n * (n - 1) // 2
    print(f"memory, n = {n}, p = {p}, R = {count}, {threads} threads: the call's peak adds "
          f"{added_kib / 1024:.1f} MiB (result {count * p * 8 / 2**20:.2f} MiB; N x p float32 "
          f"would be {pairs * p * 4 / 2**30:.1f} GiB, N x R doubles "
          f"{pairs * count * 8 / 2**30:.1f} GiB); {time.perf_counter() - started:.1f} s")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("TOLVEK_BENCH_ROUNDS",
                                                                             "9"))
    wanted = sys.argv[2:] or ["one_core", "threads", "permutations"]
    print(f"tolvek {tolvek.__version__}, {tolvek.library_path()}; {rounds} rounds")
    sections = {"one_core": one_core, "threads": threads, "permutations": permutations,
                "permutations_machine": permutations_machine, "memory": memory}
    for name in wanted:
        sections[name](rounds)


if __name__ == "__main__":
    main()
