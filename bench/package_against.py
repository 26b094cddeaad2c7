#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""This Python package against another build of it, side by side in one
process: the calls of package_speed.py (the input users pass, threads,
tiny calls, pandas), each timed once per round for both packages in a
fresh random order; the figures are medians of the per-round speed ratios
(this build over the other) and best over best, beside a probe of the core.

    .venv/bin/python bench/package_against.py OTHER_SITE [rounds]

OTHER_SITE is a folder holding the other build's tolvek package, e.g. one
made with `pip install --no-build-isolation --no-deps --target OTHER_SITE
<checkout>/python` from a checkout of another commit. It is imported under
another name, so both packages' libraries are loaded side by side.
"""
import importlib.util
import pathlib
import sys

import numpy as np

import tolvek

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from package_speed import core_probe, rounds_of  # noqa: E402


def load_other(site):
    package = pathlib.Path(site, "tolvek")
    found = importlib.util.spec_from_file_location(
        "tolvek_other", package / "__init__.py", submodule_search_locations=[str(package)])
    module = importlib.util.module_from_spec(found)
    sys.modules["tolvek_other"] = module
    found.loader.exec_module(module)
    return module


def touched_out(n, p):
    out = np.empty((n * (n - 1) // 2, p), np.float32, order="F")
    out.fill(1)
    return out


def shapes():
    """(label, x, keyword arguments) of the calls users make."""
    rng = np.random.default_rng(1)
    calls = []
    for n, p in [(20, 350000), (1000, 256), (100, 2600), (100, 13000)]:
        x64 = rng.standard_normal((n, p))
        x32 = np.asfortranarray(x64, np.float32)
        out = touched_out(n, p)
        mib = out.nbytes / 2**20
        for threads in (1, None):
            calls.append((f"{n} x {p} float64 C order, {mib:.0f} MiB out=, threads={threads}",
                          x64, dict(out=out, threads=threads)))
            calls.append((f"{n} x {p} float32 F order, {mib:.0f} MiB out=, threads={threads}",
                          x32, dict(out=out, threads=threads)))
        calls.append((f"{n} x {p} float64 C order, allocating, default threads", x64, {}))
    ints = (rng.standard_normal((120, 20000)) * 1000).astype(np.int64)
    calls.append(("120 x 20000 int64, allocating, default threads", ints, {}))
    calls.append(("120 x 20000 float64 shift=median, default threads",
                  rng.standard_normal((120, 20000)) + 1e9, dict(shift="median")))
    for n, p in [(5, 3), (150, 4)]:
        x = rng.standard_normal((n, p))
        for threads in (None, 1):
            calls.append((f"tiny {n} x {p} float64, threads={threads} (200 calls)", x,
                          dict(threads=threads, repeat=200)))
    return calls


def main():
    other = load_other(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    print(f"this: {tolvek.library_path()}; other: {other.library_path()}; {rounds} rounds")
    for label, x, options in shapes():
        options = dict(options)
        repeat = options.pop("repeat", 1)

        def call(module, x=x, options=options, repeat=repeat):
            for _ in range(repeat):
                module.pairwise(x, "dist", **options)

        times = rounds_of({"this": lambda: call(tolvek), "other": lambda: call(other)}, rounds)
        ratios = sorted(o / t for o, t in zip(times["other"], times["this"]))
        median = ratios[len(ratios) // 2]
        best = min(times["other"]) / min(times["this"])
        print(f"  {label:>62}: speed this/other median {median:.3f} "
              f"[{ratios[len(ratios) // 4]:.3f}, {ratios[3 * len(ratios) // 4]:.3f}], "
              f"best/best {best:.3f}; this {np.median(times['this']) * 1e3:.3f} ms "
              f"[core probe {core_probe():.2f} additions/ns]")


if __name__ == "__main__":
    main()
