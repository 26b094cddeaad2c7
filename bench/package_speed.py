#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Python package side by side in one process: what a call costs with
and without its own allocation, each layer the package carries against the
baseline one, and threads against one thread.

Every round times every item of a comparison once, in a fresh random
order; the figures are medians (and quartiles) of the per-round ratios, and
the best round over the best round.

    .venv/bin/python bench/package_speed.py [rounds]

TOLVEK_BENCH_ROUNDS sets the rounds too (default 15).
"""
import os
import random
import statistics
import sys
import time

import numpy as np

import tolvek


def rounds_of(items, rounds):
    """{name: [seconds per round]} with every item once per round, in a
    fresh random order each round."""
    times = {name: [] for name in items}
    names = list(items)
    for _ in range(rounds):
        random.shuffle(names)
        for name in names:
            started = time.perf_counter()
            items[name]()
            times[name].append(time.perf_counter() - started)
    return times


def report(title, times, baseline):
    print(title)
    for name, seconds in times.items():
        if name == baseline:
            continue
        ratios = sorted(b / s for b, s in zip(times[baseline], seconds))
        quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
        best = min(times[baseline]) / min(seconds)
        print(f"  {name:>28} vs {baseline}: speed ratio median {statistics.median(ratios):.2f} "
              f"(quartiles {quartiles[0]:.2f}-{quartiles[2]:.2f}), best/best {best:.2f}; "
              f"median {statistics.median(seconds) * 1e3:.1f} ms against "
              f"{statistics.median(times[baseline]) * 1e3:.1f} ms")


def allocation(rounds):
    for n, p in [(1000, 100), (20, 200000)]:
        x = np.asfortranarray(np.random.default_rng(n).standard_normal((n, p)), np.float32)
        pairs = n * (n - 1) // 2

        def fresh_out():
            out = np.empty((pairs, p), np.float32, order="F")
            tolvek.pairwise(x, out=out, threads=1)

        items = {"np.empty + out=": fresh_out,
                 "pairwise(x)": lambda: tolvek.pairwise(x, threads=1)}
        report(f"allocation, n = {n}, p = {p} ({pairs * p * 4 / 2**20:.0f} MiB, fresh memory, "
               "one thread)", rounds_of(items, rounds), "pairwise(x)")


def layers(rounds):
    carried = tolvek._package_layers()
    features = tolvek._cpu_features()
    runnable = {name: path for name, path in carried.items() if tolvek._runs(name, features)[0]}
    baseline = next(name for name in ("sse2", "neon", "portable") if name in runnable)
    print(f"layers carried: {', '.join(sorted(carried))}; this CPU runs: "
          f"{', '.join(sorted(runnable))}; picked by default: {tolvek.layer()}")
    for n, p in [(20, 2000), (60, 600), (20, 200000), (60, 30000), (1000, 64)]:
        x = np.asfortranarray(np.random.default_rng(p).standard_normal((n, p)), np.float32)
        out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
        out.fill(1)  # touched once, so that pages are not what is timed
        for op in ("dist", "mult"):
            items = {name: (lambda path=path: tolvek.pairwise(x, op, out=out, library=path,
                                                              threads=1))
                     for name, path in runnable.items()}
            report(f"layers, {op}, n = {n}, p = {p} ({out.nbytes / 2**20:.1f} MiB, out= reused)",
                   rounds_of(items, rounds), baseline)


def threads(rounds):
    n, p = 1000, 256
    x = np.asfortranarray(np.random.default_rng(3).standard_normal((n, p)), np.float32)
    out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
    out.fill(1)
    cores = tolvek._default_threads()
    counts = sorted({1, 2, 4, cores} & set(range(1, cores + 1)))
    items = {f"threads={t}": (lambda t=t: tolvek.pairwise(x, "dist", out=out, threads=t))
             for t in counts}
    report(f"threads, dist, n = {n}, p = {p} ({out.nbytes / 2**20:.0f} MiB, out= reused; "
           f"{cores} cores usable)", rounds_of(items, rounds), "threads=1")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("TOLVEK_BENCH_ROUNDS",
                                                                             "15"))
    print(f"tolvek {tolvek.__version__}, {tolvek.library_path()}; {rounds} rounds")
    allocation(rounds)
    layers(rounds)
    threads(rounds)


if __name__ == "__main__":
    main()
