# SPDX-License-Identifier: MIT
"""Threaded calls that are interrupted or cannot start their threads: the
process goes on, the call raises only once every block has stopped, and no
memory is written after it has left. Each case runs in a fresh interpreter,
so that its pool starts empty and a crash fails the test instead of the
suite."""
import subprocess
import sys
import textwrap

import pytest

import tolvek

COMMON = """
import os, signal, sys, threading, time
import numpy as np
import tolvek
from tolvek import _blocks

def checksum(array):
    return hash(np.ndarray.view(array, np.ndarray).tobytes())
"""

# The real SIGINT, sent by the process to itself while the calling thread
# is inside its third block; the helpers are at work in other blocks.
INTERRUPT = """
compiled = {compiled}
x = np.random.default_rng(1).standard_normal((120, 6000))
if not compiled:
    x = (x * 1000).astype(np.int64)    # converted block by block in Python
out = np.full((7140, 6000), -7.0, np.float32, order="F")
steps = [0]
if compiled:
    real = _blocks._do_blocks
    def interrupting(job, buffer, limit):
        if limit == 1:
            steps[0] += 1
            if steps[0] == 3:
                os.kill(os.getpid(), signal.SIGINT)
        return real(job, buffer, limit)
    _blocks._do_blocks = interrupting
else:
    real_block = tolvek._convert.Source.block
    def interrupting(self, first, last, buffer):
        if threading.current_thread() is threading.main_thread():
            steps[0] += 1
            if steps[0] == 3:
                os.kill(os.getpid(), signal.SIGINT)
        return real_block(self, first, last, buffer)
    tolvek._convert.Source.block = interrupting
try:
    tolvek.pairwise(x, "dist", out=out, threads=4)
except KeyboardInterrupt:
    pass
else:
    sys.exit("the call ended without the interrupt")
after = checksum(out)
time.sleep(0.3)
assert checksum(out) == after, "out was written after the call raised"
assert (out == -7).any(), "every block ran despite the interrupt"
if compiled:
    _blocks._do_blocks = real
else:
    tolvek._convert.Source.block = real_block
# The pool serves the next call as if nothing had happened.
want = tolvek.pairwise(x.astype(np.float32), "dist", threads=1)
assert tolvek.pairwise(x, "dist", out=out, threads=4).tobytes() == want.tobytes()
print("ok")
"""

# Thread.start fails from the `allowed`-th start on: the call runs on the
# threads it has, or on the calling thread alone.
FAILED_START = """
allowed = {allowed}
real_start = threading.Thread.start
started = [0]
def failing_start(self):
    if started[0] >= allowed:
        raise RuntimeError("can't start new thread")
    started[0] += 1
    real_start(self)
threading.Thread.start = failing_start
x = np.random.default_rng(2).standard_normal((200, 400))
want = tolvek.pairwise(x.astype(np.float32), "dist", threads=1).tobytes()
for threads in (2, 8):
    assert tolvek.pairwise(x, "dist", threads=threads).tobytes() == want
assert started[0] == allowed
print("ok")
"""


def run_script(body):
    script = textwrap.dedent(COMMON) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled_blocks", "python_blocks"])
def test_an_interrupted_threaded_call_stops_every_block_before_it_raises(compiled):
    if compiled and not tolvek._blocks.compiled_available():
        pytest.skip("the package was installed without its compiled blocks")
    run_script(INTERRUPT.format(compiled=compiled))


@pytest.mark.parametrize("allowed", [0, 1])
def test_a_thread_that_cannot_start_leaves_the_call_on_fewer_threads(allowed):
    run_script(FAILED_START.format(allowed=allowed))


@pytest.mark.parametrize("n,p,dtype,order", [
    (1000, 256, "float32", "F"), (100, 635, "float32", "F"), (20, 350000, "float32", "F"),
    (20, 350000, "float64", "C"), (100, 10591, "float64", "C"), (1000, 3, "float64", "F"),
    (100, 424, "float32", "F"), (100, 423, "float32", "F"), (8, 200000, "float64", "C")])
def test_blocks_of_an_output_the_library_streams_stream_too(n, p, dtype, order):
    """A call that stores at least the library's streaming size is split
    into blocks that each store at least that much, but the last (and a
    converted block whose input would outgrow the worker's buffer: fewer
    than 17 rows); a smaller call into blocks of at most 4 MiB."""
    import numpy as np
    source = tolvek._convert.Source(np.zeros((n, p), dtype, order=order))
    pairs = n * (n - 1) // 2
    per_block, blocks = tolvek._split(source, pairs)
    assert (blocks - 1) * per_block < p <= blocks * per_block
    block_bytes = per_block * pairs * 4
    if pairs * p * 4 < tolvek._STREAM_BYTES:
        assert block_bytes <= 4 * 2**20
    elif source.direct or n >= 17:
        assert block_bytes >= tolvek._STREAM_BYTES
        assert blocks >= pairs * p * 4 // tolvek._STREAM_BYTES // 2
    else:
        assert per_block * n * 4 <= 2**20


def test_threads_beyond_the_useful_count_are_capped():
    """30 000 threads asked for two blocks: no more threads than blocks are
    started, and the bits are those of one thread."""
    import numpy as np
    import threading
    before = threading.active_count()
    x = np.random.default_rng(3).standard_normal((50, 2)).astype(np.float32, order="F")
    got = tolvek.pairwise(x, "dist", threads=30000)
    assert got.tobytes() == tolvek.pairwise(x, "dist", threads=1).tobytes()
    assert threading.active_count() - before <= 2
