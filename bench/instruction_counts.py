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

An AArch64 build (the NEON layer, e.g. the aarch64 preset's) is counted
under qemu-aarch64 instead, from its log of every translated block and
every block executed (-d in_asm,exec,nochain): the same instructions,
counted from the blocks that lie inside the kernel's symbol. Needs
qemu-user and the aarch64-linux-gnu cross compiler.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

SHAPES = [(20, 20000), (60, 3000), (1000, 16), (20, 200), (60, 40)]
AARCH64 = 183  # e_machine of an AArch64 ELF file
AARCH64_ROOT = "/usr/aarch64-linux-gnu"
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


def machine(library):
    with open(library, "rb") as elf:
        header = elf.read(20)
    return int.from_bytes(header[18:20], "little")


def count_under_qemu(driver, library, kernel, n, p, scratch):
    symbols = subprocess.run(["aarch64-linux-gnu-nm", "-S", "--defined-only", library],
                             check=True, capture_output=True, text=True).stdout
    found = re.search(rf"^([0-9a-f]+) ([0-9a-f]+) T {kernel}$", symbols, re.M)
    offset, size = int(found.group(1), 16), int(found.group(2), 16)
    log = scratch / f"qemu.{os.getpid()}.log"
    run = subprocess.run(["qemu-aarch64", "-L", AARCH64_ROOT, "-d", "in_asm,exec,nochain", "-D",
                          str(log), str(driver), library, kernel, str(n), str(p)],
                         check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    base = int(re.search(r"library at (0x[0-9a-f]+)", run.stderr).group(1), 16)
    low, high = base + offset, base + offset + size
    block_length = {}  # instructions of the block translated last at each address
    block = None
    total = 0
    with open(log) as lines:
        for line in lines:
            if line.startswith("IN:"):
                block = None
            elif line.startswith("0x") and ":  " in line:
                address = int(line.split(":", 1)[0], 16)
                if block is None:
                    block = address
                    block_length[block] = 0
                block_length[block] += 1
            elif line.startswith("Trace "):
                block = None
                executed = re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line)
                if executed:
                    address = int(executed.group(1), 16)
                    if low <= address < high:
                        total += block_length.get(address, 0)
    log.unlink()
    return total


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    libraries = []
    for argument in sys.argv[1:]:
        name, _, path = argument.rpartition("=")
        libraries.append((name or path, path))
    with tempfile.TemporaryDirectory(prefix="tolvek-counts-") as scratch:
        scratch = pathlib.Path(scratch)
        drivers = {}

        def counted(path, kernel, n, p):
            target = machine(path)
            if target not in drivers:
                drivers[target] = scratch / f"count_driver.{target}"
                compiler = "aarch64-linux-gnu-gcc" if target == AARCH64 else "cc"
                subprocess.run([compiler, "-O1", str(HERE / "count_driver.c"), "-o",
                                str(drivers[target]), "-ldl"], check=True)
            if target == AARCH64:
                return count_under_qemu(drivers[target], path, kernel, n, p, scratch)
            return count(drivers[target], path, kernel, n, p, scratch)

        header = f"{'kernel':9} {'shape':>11} {'walk':>9}" + "".join(
            f" {name:>14}" for name, _ in libraries)
        print("instructions per stored float (callgrind, or qemu for AArch64; one call)")
        print(header)
        for n, p in SHAPES:
            pairs = n * (n - 1) // 2
            walk = "streaming" if pairs * p * 4 >= STREAM_BYTES else "cached"
            for kernel in ("distfun_", "multfun_"):
                counts = [counted(path, kernel, n, p) / (pairs * p) for _, path in libraries]
                print(f"{kernel:9} {f'{n}x{p}':>11} {walk:>9}" +
                      "".join(f" {value:14.3f}" for value in counts), flush=True)


if __name__ == "__main__":
    main()
