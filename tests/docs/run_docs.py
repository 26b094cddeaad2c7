#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs every fenced sh, r and python block of README.md and then of
docs/*.md (in name order), each file's in order, in a scratch clone of the
repository, and fails on the first block that fails or when the clone's
`git status` is not clean afterwards. The docs pages may use what the
README's blocks built (build/, .venv, the installed R package).

    /usr/bin/python3 tests/docs/run_docs.py SOURCE_DIR WORK_DIR

sh blocks run in bash (-e, -o pipefail), r blocks with Rscript, python
blocks with the clone's .venv/bin/python (which an earlier sh block makes),
each from the clone's root. The long runs are shortened unless the caller
set their variables: TOLVEK_BENCH_FILTER, TOLVEK_BENCH_REPETITIONS,
TOLVEK_BENCH_ROUNDS, TOLVEK_FUZZ_SECONDS. A line equal to
TOLVEK_DOCS_ALREADY_RAN is left out: .ci/run sets it to the README's test
command, which it has just run exactly as written in a clean checkout.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

SHORT = {"TOLVEK_BENCH_FILTER": "n:60/p:8/", "TOLVEK_BENCH_REPETITIONS": "1",
         "TOLVEK_BENCH_ROUNDS": "2", "TOLVEK_FUZZ_SECONDS": "10"}
FENCE = re.compile(r"^```(sh|r|python)\n(.*?)^```\n", re.S | re.M)


def blocks(readme):
    return [(match.group(1), match.group(2)) for match in FENCE.finditer(readme)]


def main():
    source, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    work.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", str(source), str(work)], check=True)
    environment = dict(os.environ)
    for name, value in SHORT.items():
        environment.setdefault(name, value)
    pages = [work / "README.md"] + sorted((work / "docs").glob("*.md"))
    found = [(page.relative_to(work), language, body) for page in pages
             for language, body in blocks(page.read_text())]
    if not found:
        sys.exit("no shell blocks found in README.md")
    already_ran = os.environ.get("TOLVEK_DOCS_ALREADY_RAN", "").strip()
    for number, (page, language, body) in enumerate(found, 1):
        first = body.strip().splitlines()[0]
        if already_ran and language == "sh":
            lines = body.splitlines(keepends=True)
            kept = [line for line in lines if line.strip() != already_ran]
            if len(kept) != len(lines):
                print(f"=== block {number}: leaving out the line the caller ran: {already_ran}",
                      flush=True)
                body = "".join(kept)
        print(f"=== block {number}/{len(found)} ({page}, {language}): {first}", flush=True)
        if language == "sh":
            command = ["bash", "-e", "-o", "pipefail", "-c", body]
        elif language == "r":
            command = ["Rscript", "-e", body]
        else:
            command = [str(work / ".venv" / "bin" / "python"), "-c", body]
        started = time.monotonic()
        if subprocess.run(command, cwd=work, env=environment).returncode != 0:
            sys.exit(f"block {number} of {page} ({language}) failed:\n{body}")
        print(f"=== block {number} took {time.monotonic() - started:.0f} s", flush=True)
    status = subprocess.run(["git", "status", "--porcelain"], cwd=work, check=True,
                            capture_output=True, text=True).stdout
    if status:
        sys.exit(f"the documented commands changed tracked or unignored files:\n{status}")
    print(f"all {len(found)} blocks of README.md and docs/ ran; git status is clean")


if __name__ == "__main__":
    main()
