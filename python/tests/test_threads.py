# SPDX-License-Identifier: MIT
"""Threaded calls that are interrupted, whatever a signal handler raises and
however often, or that cannot start their threads: the process goes on, the
call raises only once every block has stopped, no memory is written after
it has left, and the pool serves the next call on its threads. Each case
runs in a fresh interpreter, so that its pool starts empty and a crash
fails the test instead of the suite."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tolvek

COMMON = """
import os, resource, signal, sys, time
import numpy as np
import tolvek
from tolvek import _convert, _engine

def checksum(array):
    return hash(np.ndarray.view(array, np.ndarray).tobytes())

class Custom(Exception):
    pass

def outcome_of(x, threads, out=None):
    if out is None:
        out = np.empty((x.shape[0] * (x.shape[0] - 1) // 2, x.shape[1]), np.float32, order="F")
    kernel = tolvek.load().distfun_
    return _engine.pairwise(_convert.Source(x), kernel, out, out.shape[0], threads)

def threads_of(x, threads, out=None):
    return outcome_of(x, threads, out).threads

# What a call asking for `threads` is given on this machine.
def given(threads):
    return min(threads, _engine.usable_cores())
"""

# A one-shot timer or a storm of them while the call's blocks are under
# way: the handler raises once per call (`raises`, the handler's exception)
# and returns quietly for every later signal of the storm (`interval`: the
# timer's period, 0 for one shot). After each raise, out must stay as the
# call left it. `dtype` is the input's.
STORM = """
rng = np.random.default_rng(1)
x = rng.standard_normal((120, 3000))
if "{dtype}" != "float64":
    x = (x * 1000).astype("{dtype}")
out = np.full((7140, 3000), -7.0, np.float32, order="F")
armed = [False]
def handler(signum, frame):
    if armed[0]:
        armed[0] = False
        raise {raises}()
signal.signal(signal.SIGALRM, handler)
# Timers spread over the first 80 % of a call's time, so that most calls
# are interrupted under way.
started = time.perf_counter()
tolvek.pairwise(x, "dist", out=out, threads=6)
seconds = time.perf_counter() - started
raised = written_after = 0
rounds = {rounds}
for call in range(rounds):
    armed[0] = True
    try:
        signal.setitimer(signal.ITIMER_REAL, 1e-5 + 0.8 * seconds * (call % 20) / 20, {interval})
        tolvek.pairwise(x, "dist", out=out, threads=6)
        armed[0] = False
    except {raises}:
        raised += 1
        before = checksum(out)
        time.sleep(0.2 if call < 20 else 0.002)
        written_after += checksum(out) != before
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)
assert raised > rounds // 4, f"only {{raised}} of {{rounds}} calls were interrupted"
assert written_after == 0, f"out written after {{written_after}} raises"
# The pool serves a plain threaded call on its threads, with the bits of
# one: they are given to it, and they come (in one of a few calls, so that a
# thread slow to wake on a busy machine does not count).
want = tolvek.pairwise(x.astype(np.float32), "dist", threads=1)
assert tolvek.pairwise(x, "dist", out=out, threads=6).tobytes() == want.tobytes()
outcomes = [outcome_of(np.asfortranarray(x, np.float32), 6) for _ in range(5)]
assert all(outcome.threads == given(6) for outcome in outcomes)
assert any(outcome.joined == given(6) - 1 for outcome in outcomes), [o.joined for o in outcomes]
print("ok", raised)
"""

# A real SIGINT, from a timer thread of the OS, while a threaded call of a
# converted input is under way: KeyboardInterrupt, then nothing written.
INTERRUPT = """
x = (np.random.default_rng(1).standard_normal((120, 20000)) * 1000).astype(np.int64)
out = np.full((7140, 20000), -7.0, np.float32, order="F")
signal.signal(signal.SIGALRM, lambda *args: os.kill(os.getpid(), signal.SIGINT))
signal.setitimer(signal.ITIMER_REAL, 0.003)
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
print("ok")
"""

# Threads that cannot be started: the address space is capped a little above
# what the process uses, so that only the first few thread stacks fit.
FAILED_START = """
x = np.asfortranarray(np.random.default_rng(2).standard_normal((400, 800)), np.float32)
want = tolvek.pairwise(x, "dist", threads=1)
out = np.full(want.shape, -7.0, np.float32, order="F")
def same(a, b):   # in slices: no large temporary under the limit
    return all(np.array_equal(a[:, k:k + 8], b[:, k:k + 8]) for k in range(0, a.shape[1], 8))
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + {room}, resource.RLIM_INFINITY))
threads = threads_of(x, 8, out)
assert 1 <= threads < given(8), threads
assert same(out, want)
out[:] = -7
assert same(tolvek.pairwise(x, "dist", out=out, threads=8), want)
print("ok", threads)
"""


def run_script(body, timeout=300):
    script = textwrap.dedent(COMMON) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout, check=False)
    assert done.returncode == 0 and done.stdout.startswith("ok"), done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("raises,interval,dtype", [
    ("Custom", 0, "float64"),
    ("Custom", 0.0001, "float64"),
    ("KeyboardInterrupt", 0.0001, "float64"),
    ("KeyboardInterrupt", 0.0001, "int64"),
    ("Custom", 0, "float32"),
], ids=["custom_once", "custom_storm", "interrupt_storm", "interrupt_storm_int64", "float32_once"])
def test_no_write_after_a_signal_handler_raises(raises, interval, dtype):
    run_script(STORM.format(raises=raises, interval=interval, dtype=dtype, rounds=60))


def test_a_real_sigint_stops_every_block_before_it_raises():
    run_script(INTERRUPT)


def test_after_many_storms_the_pool_still_runs_on_its_threads():
    """300 storms of interrupts leave no lock held and no request queued: a
    plain call afterwards still gets all its threads."""
    run_script(STORM.format(raises="KeyboardInterrupt", interval=0.0001, dtype="float64",
                            rounds=300), timeout=600)


@pytest.mark.parametrize("room", [12 * 2**20, 28 * 2**20])
def test_a_thread_that_cannot_start_leaves_the_call_on_fewer_threads(room):
    if tolvek._engine.usable_cores() < 8:
        pytest.skip("fewer than 8 usable cores: the call would not ask for the threads")
    run_script(FAILED_START.format(room=room))


def test_a_forked_child_runs_threaded_calls_of_its_own():
    """The parent's pool threads stay in the parent: the child starts its own."""
    script = textwrap.dedent(COMMON) + textwrap.dedent("""
        x = np.asfortranarray(np.random.default_rng(4).standard_normal((300, 900)), np.float32)
        want = tolvek.pairwise(x, "dist", threads=1).tobytes()
        assert threads_of(x, 6) == given(6)
        child = os.fork()
        if child == 0:
            ok = (tolvek.pairwise(x, "dist", threads=6).tobytes() == want
                  and threads_of(x, 6) == given(6))
            os._exit(0 if ok else 1)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0 and done.stdout.startswith("ok"), done.stdout + done.stderr


@pytest.mark.parametrize("n,p,dtype,order", [
    (1000, 256, "float32", "F"), (100, 635, "float32", "F"), (20, 350000, "float32", "F"),
    (20, 350000, "float64", "C"), (100, 10591, "float64", "C"), (1000, 3, "float64", "F"),
    (100, 424, "float32", "F"), (100, 423, "float32", "F"), (8, 200000, "float64", "C")])
def test_blocks_of_an_output_the_library_streams_stream_too(n, p, dtype, order):
    """A call that stores at least the library's streaming size is split
    into blocks that each store at least that much, but the last (and a
    converted block whose input would outgrow the worker's buffer: fewer
    than 17 rows); a smaller call into blocks of at most 4 MiB."""
    source = tolvek._convert.Source(np.zeros((n, p), dtype, order=order))
    pairs = n * (n - 1) // 2
    per_block, blocks, _ = tolvek._engine.plan(source, pairs)
    assert (blocks - 1) * per_block < p <= blocks * per_block
    block_bytes = per_block * pairs * 4
    stream_bytes = tolvek._engine.stream_bytes()
    read_in_place = dtype == "float32" and order == "F"
    if pairs * p * 4 < stream_bytes:
        assert block_bytes <= 4 * 2**20
    elif read_in_place or n >= 17:
        assert block_bytes >= stream_bytes
        assert blocks >= pairs * p * 4 // stream_bytes // 2
    else:
        assert per_block * n * 4 <= 2**20


def test_threads_beyond_the_useful_count_are_capped():
    """30 000 threads asked for two blocks: no more threads than blocks
    work on it, and the bits are those of one thread."""
    x = np.random.default_rng(3).standard_normal((50, 2)).astype(np.float32, order="F")
    source = tolvek._convert.Source(x)
    assert tolvek._engine.plan(source, 1225, 30000)[2] <= 2
    got = tolvek.pairwise(x, "dist", threads=30000)
    assert got.tobytes() == tolvek.pairwise(x, "dist", threads=1).tobytes()
