#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""tolvek.dask.pairwise on 1, 2 and 4 local worker processes, against one
plain tolvek.pairwise call (into a result it allocates without zeroing, on
one thread and on every core) followed by the same reduction, on one large
shape. Two reductions: the row sums (city-block distances) and the mean of
every feature's term over all pairs, which needs the per-feature output.
Medians of a few runs each.

    .venv/bin/python bench/dask_scaling.py [n p]
"""
import statistics
import sys
import time

import numpy as np


def median_seconds(work, runs=3):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main():
    import tolvek
    import tolvek.dask
    from distributed import Client, LocalCluster

    n, p = (int(v) for v in sys.argv[1:3]) if len(sys.argv) > 2 else (1000, 1000)
    x = np.random.default_rng(0).standard_normal((n, p)).astype(np.float32)
    out_gb = n * (n - 1) // 2 * p * 4 / 1e9
    reductions = {"row sums": lambda d: d.sum(axis=1),
                  "feature means": lambda d: d.mean(axis=0, dtype=np.float64)}
    print(f"n={n} p={p} ({out_gb:.1f} GB of output)")
    plain = {}
    for name, reduce in reductions.items():
        for threads in (1, None):
            seconds = median_seconds(lambda: reduce(tolvek.pairwise(x, "dist", threads=threads)))
            plain[name, threads] = seconds
            print(f"  one call ({'1 thread' if threads else 'every core'}) + {name}: "
                  f"{seconds:.2f} s")
    for workers in (1, 2, 4):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            runs = iter(range(1, 100))
            for name, reduce in reductions.items():
                def reduce_fresh_graph():
                    # A new input each run, so no task can reuse a result that
                    # the scheduler still holds from the run before.
                    fresh = x.copy()
                    fresh[0, 0] = next(runs)
                    return reduce(tolvek.dask.pairwise(fresh, "dist")).compute()

                reduce_fresh_graph()  # warm: workers import tolvek and load the library
                seconds = median_seconds(reduce_fresh_graph)
                blocks = len(tolvek.dask.pairwise(x, "dist").chunks[1])
                print(f"  {workers} worker process(es), {blocks} blocks, {name}: {seconds:.2f} s, "
                      f"{plain[name, 1] / seconds:.2f}x one call on 1 thread, "
                      f"{plain[name, None] / seconds:.2f}x on every core")


if __name__ == "__main__":
    main()
