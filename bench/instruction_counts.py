#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Instructions per stored float of each kernel, counted exactly with
callgrind over one call per shape (one row per pair): the same count on
any machine, whatever else runs on it, so it decides between two versions
of a kernel where timings on a shared machine cannot.

    /usr/bin/python3 bench/instruction_counts.py [NAME=]LIBRARY...

Each library is a build of libtolvek.so (NAME labels its column). Shapes:
below 8 MiB of output the cached walk runs, from 8 MiB the streaming walk
(on layers that have one). Needs valgrind and a C compiler (cc).
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

SHAPES = [(20, 20000), (60, 3000), (1000, 16), (20, 200), (60, 40)]
STREAM_BYTES = 8 << 20
HERE = pathlib.Path(__file__).resolve().parent


def count(driver, library, kernel, n, p, scratch):
    out = scratch / f"callgrind.{os.getpid()}.out"
    subprocess.run(["valgrind", "--tool=callgrind", f"--toggle-collect={kernel}",
                    f"--callgrind-out-file={out}", str(driver), library, kernel, str(n), str(p)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = out.read_text()
    out.unlink()
    match = re.search(r"^summary:\s+(\d+)", text, re.M) or re.search(r"^totals:\s+(\d+)", text,
                                                                     re.M)
    return int(match.group(1))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    libraries = []
    for argument in sys.argv[1:]:
        name, _, path = argument.rpartition("=")
        libraries.append((name or path, path))
    with tempfile.TemporaryDirectory(prefix="tolvek-counts-") as scratch:
        scratch = pathlib.Path(scratch)
        driver = scratch / "count_driver"
        subprocess.run(["cc", "-O1", str(HERE / "count_driver.c"), "-o", str(driver), "-ldl"],
                       check=True)
        header = f"{'kernel':9} {'shape':>11} {'walk':>9}" + "".join(
            f" {name:>14}" for name, _ in libraries)
        print("instructions per stored float (callgrind, one call)")
        print(header)
        for n, p in SHAPES:
            pairs = n * (n - 1) // 2
            walk = "streaming" if pairs * p * 4 >= STREAM_BYTES else "cached"
            for kernel in ("distfun_", "multfun_"):
                counts = [count(driver, path, kernel, n, p, scratch) / (pairs * p)
                          for _, path in libraries]
                print(f"{kernel:9} {f'{n}x{p}':>11} {walk:>9}" +
                      "".join(f" {value:14.3f}" for value in counts), flush=True)


if __name__ == "__main__":
    main()
