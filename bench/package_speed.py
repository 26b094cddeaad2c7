#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Python package side by side in one process: the input users pass
(float64 in C order) against float32 in Fortran order, the default thread
count against one thread, a call that allocates against one into a touched
`out`, tiny calls against numpy, and each layer the package carries against
the baseline one.

Every round times every item of a comparison once, in a fresh random
order; the figures are medians (and quartiles) of the per-round ratios, and
the best round over the best round. Beside each comparison stands a probe
of the core: a chain of additions in the cache (numpy's cumsum), which a
co-tenant on the core slows and memory-bound work does not.

    .venv/bin/python bench/package_speed.py [rounds] [section ...]

Sections: inputs, threads, tiny, short, layers (default: all). TOLVEK_BENCH_ROUNDS
sets the rounds too (default 15).
"""
import os
import random
import statistics
import sys
import time

import numpy as np

import tolvek

_PROBE = np.arange(4096, dtype=np.int64)


def core_probe():
    """Additions per nanosecond of a dependent chain in the L1 cache."""
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(50):
            np.cumsum(_PROBE)
        best = min(best, time.perf_counter() - started)
    return 50 * _PROBE.size / best / 1e9


def rounds_of(items, rounds):
    """{name: [seconds per round]} with every item once per round, in a
    fresh random order each round."""
    times = {name: [] for name in items}
    names = list(items)
    for name in names:   # one untimed run each: pages, pool threads, caches
        items[name]()
    for _ in range(rounds):
        random.shuffle(names)
        for name in names:
            started = time.perf_counter()
            items[name]()
            times[name].append(time.perf_counter() - started)
    return times


def report(title, times, baseline):
    print(f"{title}  [core probe {core_probe():.2f} additions/ns]")
    for name, seconds in times.items():
        if name == baseline:
            continue
        ratios = sorted(b / s for b, s in zip(times[baseline], seconds))
        quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
        best = min(times[baseline]) / min(seconds)
        print(f"  {name:>34} vs {baseline}: speed ratio median {statistics.median(ratios):.2f} "
              f"(quartiles {quartiles[0]:.2f}-{quartiles[2]:.2f}), best/best {best:.2f}; "
              f"median {statistics.median(seconds) * 1e3:.3f} ms against "
              f"{statistics.median(times[baseline]) * 1e3:.3f} ms")


def touched_out(n, p):
    out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
    out.fill(1)  # touched once, so that pages are not what is timed
    return out


def inputs(rounds):
    """float64 in C order (numpy's default) against the float32 Fortran-order
    input the library reads as it is, into the same touched out."""
    for n, p in [(20, 350000), (1000, 256)]:
        x64 = np.random.default_rng(n).standard_normal((n, p))
        x32 = np.asfortranarray(x64, np.float32)
        out = touched_out(n, p)
        for threads in (1, None):
            items = {"float32, Fortran order": lambda t=threads: tolvek.pairwise(
                         x32, "dist", out=out, threads=t),
                     "float64, C order": lambda t=threads: tolvek.pairwise(
                         x64, "dist", out=out, threads=t)}
            report(f"inputs, dist, n = {n}, p = {p} ({out.nbytes / 2**20:.0f} MiB, out= touched), "
                   f"threads={threads}", rounds_of(items, rounds), "float32, Fortran order")


def threads(rounds):
    """The default thread count against one thread, at outputs from 1 MiB
    up (n = 100, out= touched), and at 1000 x 256 with and without out=."""
    cores = tolvek._engine.usable_cores()
    for mib in (1, 4, 12, 19, 22, 54, 200):
        n = 100
        p = max(1, int(mib * 2**20 / (n * (n - 1) // 2 * 4)))
        x = np.asfortranarray(np.random.default_rng(p).standard_normal((n, p)), np.float32)
        out = touched_out(n, p)
        items = {"threads=1": lambda: tolvek.pairwise(x, "dist", out=out, threads=1),
                 "default threads": lambda: tolvek.pairwise(x, "dist", out=out)}
        default_threads = tolvek._engine.plan(tolvek._convert.Source(x), n * (n - 1) // 2)[2]
        report(f"threads, dist, n = {n}, p = {p} ({out.nbytes / 2**20:.1f} MiB, out= touched; "
               f"{cores} cores usable, default "
               f"{default_threads})", rounds_of(items, rounds),
               "threads=1")
    n, p = 1000, 256
    x = np.asfortranarray(np.random.default_rng(3).standard_normal((n, p)), np.float32)
    out = touched_out(n, p)
    counts = sorted({1, 2, 4, cores} & set(range(1, cores + 1)))
    items = {f"threads={t}": (lambda t=t: tolvek.pairwise(x, "dist", out=out, threads=t))
             for t in counts}
    items["default threads"] = lambda: tolvek.pairwise(x, "dist", out=out)
    items["default threads, allocating"] = lambda: tolvek.pairwise(x, "dist")
    report(f"threads, dist, n = {n}, p = {p} ({out.nbytes / 2**20:.0f} MiB, out= touched unless "
           f"allocating)", rounds_of(items, rounds), "threads=1")


def tiny(rounds):
    """The many small calls: 5 x 3 against numpy over triu_indices, each
    item a batch of calls."""
    x32 = np.asfortranarray(np.random.default_rng(5).standard_normal((5, 3)), np.float32)
    x64 = np.random.default_rng(5).standard_normal((5, 3))
    i, j = np.triu_indices(5, 1)
    batch = range(2000)

    def numpy_batch():
        for _ in batch:
            np.abs(x32[i] - x32[j])

    def tolvek_batch(x):
        for _ in batch:
            tolvek.pairwise(x, "dist")

    items = {"numpy, triu_indices given": numpy_batch,
             "tolvek, float32 Fortran order": lambda: tolvek_batch(x32),
             "tolvek, float64 C order": lambda: tolvek_batch(x64)}
    times = rounds_of(items, rounds)
    report("tiny calls, dist, n = 5, p = 3 (2000 calls per item)", times,
           "numpy, triu_indices given")


def short(rounds):
    """Small calls that should cost what the plain default call costs: an
    explicit threads=1, a pandas DataFrame and Series, a 1-D array, each
    against the same values as a float64 ndarray with no options."""
    batch = range(2000)

    def calls(x, **options):
        def run():
            for _ in batch:
                tolvek.pairwise(x, "dist", **options)
        return run

    for n, p in [(5, 3), (150, 4)]:
        x = np.random.default_rng(n).standard_normal((n, p))
        items = {"default": calls(x), "threads=1": calls(x, threads=1),
                 "threads=4": calls(x, threads=4)}
        report(f"short path, dist, n = {n}, p = {p} float64 (2000 calls per item)",
               rounds_of(items, rounds), "default")
    try:
        import pandas as pd
    except ImportError:
        pd = None
    x = np.random.default_rng(150).standard_normal((150, 4))
    if pd is not None:
        items = {"ndarray": calls(x), "DataFrame": calls(pd.DataFrame(x, columns=list("abcd")))}
        report("short path, dist, 150 x 4 float64 (iris's shape) as a DataFrame (2000 calls per "
               "item)", rounds_of(items, rounds), "ndarray")
    column = np.ascontiguousarray(x[:, 0])
    items = {"n x 1 array": calls(column.reshape(-1, 1)), "1-D array": calls(column)}
    if pd is not None:
        items["Series"] = calls(pd.Series(column))
    report("short path, dist, 150 float64 values as one feature (2000 calls per item)",
           rounds_of(items, rounds), "n x 1 array")


def layers(rounds):
    carried = tolvek._package_layers()
    runnable = {name: path for name, path in carried.items() if tolvek._engine.layer_runs(name)}
    baseline = next(name for name in ("sse2", "neon", "portable") if name in runnable)
    print(f"layers carried: {', '.join(sorted(carried))}; this CPU runs: "
          f"{', '.join(sorted(runnable))}; picked by default: {tolvek.layer()}")
    # Short columns (fewer rows than a wide vector) too, beyond the cache.
    for n, p in [(20, 2000), (60, 600), (20, 200000), (60, 30000), (1000, 64), (4, 3333333),
                 (6, 1333333), (8, 714285), (12, 303030)]:
        x = np.asfortranarray(np.random.default_rng(p).standard_normal((n, p)), np.float32)
        out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
        out.fill(1)  # touched once, so that pages are not what is timed
        for op in ("dist", "mult"):
            items = {name: (lambda path=path: tolvek.pairwise(x, op, out=out, library=path,
                                                              threads=1))
                     for name, path in runnable.items()}
            report(f"layers, {op}, n = {n}, p = {p} ({out.nbytes / 2**20:.1f} MiB, out= reused)",
                   rounds_of(items, rounds), baseline)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("TOLVEK_BENCH_ROUNDS",
                                                                             "15"))
    wanted = [name for name in sys.argv[2:]] or ["inputs", "threads", "tiny", "short", "layers"]
    print(f"tolvek {tolvek.__version__}, {tolvek.library_path()}; {rounds} rounds")
    sections = {"inputs": inputs, "threads": threads, "tiny": tiny, "short": short,
                "layers": layers}
    for name in wanted:
        sections[name](rounds)


if __name__ == "__main__":
    main()
