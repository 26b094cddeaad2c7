# SPDX-License-Identifier: MIT
"""The Python and the R package on one table of cases: the same input (as
float64, int32 or bool, R's double, integer and logical), shift, thread
count and op give the same single-precision bits in both, the hostile
values included (beyond float32's range, integers beyond 2^24 and doubles
beyond 2^53, NaN, infinities, an outlier), and the same double bits of
pair_sums with two weight columns under the same permutation rows (the
identity first). The one exception is the
midpoint of integer columns, which the packages define apart: Python's is
the integer below the exact middle, R's the middle in double precision
(a half where the sum is odd); there each package is held to itself only.

    python packages_agree.py RSCRIPT R_LIBRARY [OTHER_SITE OTHER_R_LIBRARY]

Run with an interpreter whose `tolvek` is the installed package; R loads
the package from R_LIBRARY. With OTHER_SITE (a folder holding another
build's Python package) and OTHER_R_LIBRARY, that build's packages are held
to the same bits too, so that two commits can be compared.
"""
import importlib.util
import itertools
import os
import pathlib
import subprocess
import sys
import tempfile
import warnings

import numpy as np

import tolvek

R_SCRIPT = r"""
arguments <- commandArgs(trailingOnly = TRUE)
library(tolvek, lib.loc = arguments[1])
folder <- arguments[2]
cases <- read.table(file.path(folder, "cases.txt"), header = TRUE, stringsAsFactors = FALSE)
sizes <- scan(file.path(folder, "sums.txt"), quiet = TRUE)  # pairs, weight columns, permutations, n
w <- matrix(readBin(file.path(folder, "weights"), "double", sizes[1] * sizes[2]), sizes[1])
rows <- matrix(readBin(file.path(folder, "rows"), "double", sizes[3] * sizes[4]), sizes[3]) + 1
for (row in seq_len(nrow(cases))) {
  case <- cases[row, ]
  values <- readBin(file.path(folder, paste0(case$name, ".x")), "double", case$n * case$p)
  x <- matrix(values, case$n, case$p)
  if (case$type == "integer") storage.mode(x) <- "integer"
  if (case$type == "logical") storage.mode(x) <- "logical"
  shift <- switch(case$shift, none = NULL, median = "median", midpoint = "midpoint",
                  given = readBin(file.path(folder, paste0(case$name, ".shift")), "double",
                                  case$p))
  d <- suppressWarnings(pairwise(x, case$op, threads = case$threads, shift = shift))
  writeBin(as.vector(d), file.path(folder, paste0(case$name, ".r")))
  if (exists("pair_sums") && "permutations" %in% names(formals(pair_sums))) {
    s <- suppressWarnings(pair_sums(x, w, case$op, threads = case$threads, shift = shift,
                                    permutations = rows))
    writeBin(as.vector(s), file.path(folder, paste0(case$name, ".sums.r")))
  }
}
"""


def load_other(site):
    package = pathlib.Path(site, "tolvek")
    found = importlib.util.spec_from_file_location(
        "tolvek_other", package / "__init__.py", submodule_search_locations=[str(package)])
    module = importlib.util.module_from_spec(found)
    sys.modules["tolvek_other"] = module
    found.loader.exec_module(module)
    return module


def inputs():
    """(name, values as float64 in R's column-major order, type) of the table."""
    rng = np.random.default_rng(11)
    n, p = 37, 23
    plain = rng.standard_normal((n, p)) * 100
    hostile = plain.copy()
    hostile[0, 0], hostile[1, 1], hostile[2, 2] = 1e300, -4e38, np.nan
    hostile[3, 3], hostile[4, 4] = np.inf, -np.inf
    hostile[5:, 5] = 2.0**53 + rng.integers(0, 2**20, n - 5) * 2.0   # beyond 2^53
    hostile[:, 6] = 1e9 + rng.standard_normal(n)                        # an offset column
    hostile[7, 7] = 1e30                                                # an outlier
    wide_integers = rng.integers(-2**31 + 1, 2**31, (n, p)).astype(np.float64)
    wide_integers[0, :] = 2**24 + 1
    wide_integers[:, 3] = -2**31 + 1
    booleans = (rng.random((n, p)) < 0.5).astype(np.float64)
    return [("plain", plain, "double"), ("hostile", hostile, "double"),
            ("integers", wide_integers, "integer"), ("logical", booleans, "logical")]


def python_input(values, kind):
    if kind == "integer":
        return values.astype(np.int32)
    return values.astype(bool) if kind == "logical" else values


def sums_differ(case, x, op, threads, shift, weights, rows, outputs, r_library, apart):
    """1 when this build's R pair_sums (R x p x m, as R lays it out) gives
    other bits than its Python pair_sums ((R, p, m)) on the case, else 0;
    where the packages define the shift apart, only that R gave sums."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        sums = tolvek.pair_sums(x, weights, op, threads=threads, shift=shift, permutations=rows)
    from_r = outputs.get((r_library, case, "sums"))
    if from_r is None:
        print(f"{case}: R gave no pair sums")
        return 1
    if apart or np.array_equal(from_r.view(np.uint64), sums.ravel(order="F").view(np.uint64)):
        return 0
    where = np.flatnonzero(from_r.view(np.uint64) != sums.ravel(order="F").view(np.uint64))
    print(f"{case}: R's pair sums differ at {where[:3].tolist()}")
    return 1


def main():
    rscript, r_library = sys.argv[1], sys.argv[2]
    others = []
    if len(sys.argv) > 4:
        others = [(load_other(sys.argv[3]), sys.argv[4])]
    with tempfile.TemporaryDirectory() as folder:
        cases = []
        for (name, values, kind), shift, threads, op in itertools.product(
                inputs(), ["none", "median", "midpoint", "given"], [1, 4], ["dist", "mult"]):
            if op == "mult" and shift != "none":
                continue
            case = f"{name}_{shift}_{threads}_{op}"
            np.asfortranarray(values).ravel(order="F").tofile(os.path.join(folder, case + ".x"))
            given = np.round(np.nanmedian(np.where(np.isfinite(values), values, np.nan), axis=0))
            given = np.nan_to_num(given)
            given.tofile(os.path.join(folder, case + ".shift"))
            cases.append((case, values, kind, shift, threads, op, given))
        with open(os.path.join(folder, "cases.txt"), "w") as table:
            table.write("name type n p shift threads op\n")
            for case, values, kind, shift, threads, op, _ in cases:
                table.write(f"{case} {kind} {values.shape[0]} {values.shape[1]} {shift} {threads} "
                            f"{op}\n")
        n = cases[0][1].shape[0]
        rng = np.random.default_rng(12)
        weights = rng.standard_normal((n * (n - 1) // 2, 2))
        rows = np.vstack([np.arange(n)] + [rng.permutation(n) for _ in range(4)])
        weights.ravel(order="F").tofile(os.path.join(folder, "weights"))
        rows.astype(np.float64).ravel(order="F").tofile(os.path.join(folder, "rows"))
        with open(os.path.join(folder, "sums.txt"), "w") as sizes:
            sizes.write(f"{weights.shape[0]} {weights.shape[1]} {rows.shape[0]} {n}\n")
        script = os.path.join(folder, "pairwise.R")
        with open(script, "w") as source:
            source.write(R_SCRIPT)
        libraries = [r_library] + [library for _, library in others]
        outputs = {}
        for library in libraries:
            subprocess.run([rscript, script, library, folder], check=True)
            for case, *_ in cases:
                outputs[(library, case)] = np.fromfile(os.path.join(folder, case + ".r"))
                sums = os.path.join(folder, case + ".sums.r")
                if os.path.exists(sums):
                    outputs[(library, case, "sums")] = np.fromfile(sums)
                    os.remove(sums)
        failures = 0
        for case, values, kind, shift, threads, op, given in cases:
            x = python_input(values, kind)
            option = None if shift == "none" else given if shift == "given" else shift
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                got = {"python": tolvek.pairwise(x, op, threads=threads, shift=option)}
                for module, _ in others:
                    got["other python"] = module.pairwise(x, op, threads=threads, shift=option)
            want = got["python"].ravel(order="F").view(np.uint32)
            for label, result in got.items():
                if not np.array_equal(result.ravel(order="F").view(np.uint32), want):
                    print(f"{case}: {label} differs from python")
                    failures += 1
            from_r = [outputs[(library, case)].astype(np.float32).view(np.uint32)
                      for library in libraries]
            apart = kind != "double" and shift == "midpoint"
            for library, bits in zip(libraries, from_r):
                against = from_r[0] if apart else want
                if not np.array_equal(bits, against):
                    where = np.flatnonzero(bits != against)[:3]
                    print(f"{case}: R ({library}) differs at {where.tolist()}")
                    failures += 1
            failures += sums_differ(case, x, op, threads, option, weights, rows, outputs,
                                    r_library, apart)
        print(f"{len(cases)} cases, {len(libraries)} R and {1 + len(others)} Python builds, "
              f"{failures} differences")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
