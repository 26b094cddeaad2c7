# SPDX-License-Identifier: MIT
"""The package's worker threads: started once, on the first call that wants
them, and kept for the next, so that a call pays for waking a thread, not
for starting one.

A call's work is split into blocks that threads take one at a time. The
calling thread works on blocks too, returning to Python after each, so that
an interrupt takes effect between two of its blocks. run() returns, or
raises, only once every thread that took part has finished its last block:
no block of a call is ever running after the call has left, whatever
stopped it (a KeyboardInterrupt, an error in a block, a thread that could
not be started)."""
import os
import queue
import threading


class _Call:
    def __init__(self, work):
        self._work = work
        self._state = threading.Condition()   # guards _active and _closed
        self._active = 0
        self._closed = False
        self.error = None

    def help(self):
        """One helper's part. A helper that comes to a call which has
        already left does nothing."""
        with self._state:
            if self._closed:
                return
            self._active += 1
        try:
            self._work.help()
        except BaseException as error:  # handed to the caller's thread
            self._work.stop()
            with self._state:
                self.error = self.error or error
        finally:
            with self._state:
                self._active -= 1
                self._state.notify_all()

    def close(self):
        """Stops the call and waits until every helper at work has finished
        its block; an interrupt meanwhile is raised once they have."""
        interrupted = None
        while True:
            try:
                self._work.stop()
                with self._state:
                    self._closed = True
                    while self._active:
                        self._state.wait()
                break
            except KeyboardInterrupt as error:
                interrupted = error
        if interrupted is not None:
            raise interrupted


class _Pool:
    def __init__(self):
        self._lock = threading.Lock()
        self._tasks = queue.SimpleQueue()
        self._threads = 0

    def _serve(self):
        while True:
            self._tasks.get().help()

    def _grow(self, count):
        """Starts threads until there are `count`; a thread that cannot be
        started leaves the pool smaller. Returns how many there are."""
        with self._lock:
            while self._threads < count:
                thread = threading.Thread(target=self._serve, name="tolvek-worker", daemon=True)
                try:
                    thread.start()
                except RuntimeError:
                    break
                self._threads += 1
            return self._threads

    def run(self, threads, work):
        """Runs `work` on the calling thread and up to threads - 1 helpers:
        work.help() takes blocks until none is left or work.stop() was
        called; work.step() does one block on the calling thread and says
        whether it found one."""
        call = _Call(work)
        try:
            helpers = min(threads - 1, self._grow(threads - 1))
            for _ in range(helpers):
                self._tasks.put(call)
            while work.step():
                pass
        finally:
            call.close()
        if call.error is not None:
            raise call.error


_pool = _Pool()


def _after_fork():
    # A forked child has only the thread that forked: the pool's threads
    # stayed behind in the parent.
    global _pool
    _pool = _Pool()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


def run(threads, work):
    _pool.run(threads, work)


def usable_cores():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)
