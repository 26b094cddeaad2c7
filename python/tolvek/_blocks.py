# SPDX-License-Identifier: MIT
"""One call's work in blocks of whole features, for the worker threads of
_pool: done by the package's compiled blocks (libtolvek_blocks.so) where
they take the input as it is, and block by block in Python otherwise."""
import ctypes
import pathlib

import numpy as np


class Job(ctypes.Structure):
    """The compiled blocks' struct job, field for field."""
    _fields_ = [("kernel", ctypes.c_void_p), ("x", ctypes.c_void_p),
                ("reference", ctypes.c_void_p), ("d", ctypes.c_void_p),
                ("row_stride", ctypes.c_int64), ("column_stride", ctypes.c_int64),
                ("next_block", ctypes.c_int64), ("kind", ctypes.c_int32),
                ("n", ctypes.c_int32), ("p", ctypes.c_int32), ("ldd", ctypes.c_int32),
                ("per_block", ctypes.c_int32), ("blocks", ctypes.c_int32),
                ("stop", ctypes.c_int32), ("padding", ctypes.c_int32)]


FLOAT32_COLUMNS, FLOAT32_STRIDED, FLOAT64_STRIDED = 0, 1, 2


def _load():
    path = pathlib.Path(__file__).resolve().parent / "libtolvek_blocks.so"
    if not path.exists():
        return None
    compiled = ctypes.CDLL(str(path))
    do_blocks = compiled.tolvek_do_blocks
    do_blocks.argtypes = [ctypes.POINTER(Job), ctypes.c_void_p, ctypes.c_int32]
    do_blocks.restype = ctypes.c_int32
    return do_blocks


_do_blocks = _load()


def compiled_available():
    return _do_blocks is not None


class CompiledWork:
    """Blocks taken and done in C: a helper makes one call for all of its
    blocks; the calling thread one per block."""

    def __init__(self, source, kernel, target, rows, per_block, blocks):
        self._source = source      # kept alive until the call has left
        self._target = target
        data = source.data
        if source.direct:
            kind = FLOAT32_COLUMNS
        else:
            kind = FLOAT64_STRIDED if data.dtype == np.float64 else FLOAT32_STRIDED
        reference = source.reference
        self._job = Job(kernel=ctypes.cast(kernel, ctypes.c_void_p).value,
                        x=data.ctypes.data, d=target.ctypes.data,
                        reference=None if reference is None else reference.ctypes.data,
                        row_stride=source.strides[0], column_stride=source.strides[1],
                        next_block=0, kind=kind, n=source.n, p=source.p, ldd=rows,
                        per_block=per_block, blocks=blocks, stop=0)
        self._pointer = ctypes.pointer(self._job)
        # A block and the room the compiled blocks convert it in.
        self._buffer_floats = 0 if source.direct else 2 * source.n * per_block
        self._main_buffer = self._buffer()
        self._main_address = self._address(self._main_buffer)

    def _buffer(self):
        return np.empty(self._buffer_floats, np.float32) if self._buffer_floats else None

    @staticmethod
    def _address(buffer):
        return None if buffer is None else buffer.ctypes.data

    def help(self):
        buffer = self._buffer()
        _do_blocks(self._pointer, self._address(buffer), -1)

    def step(self):
        return _do_blocks(self._pointer, self._main_address, 1) == 1

    def stop(self):
        self._job.stop = 1


class PythonWork:
    """Blocks taken and converted in Python (masks, integers, the other
    types): one thread at a time converts, the kernels run side by side."""

    def __init__(self, source, kernel, target, rows, per_block, blocks):
        self._source = source
        self._target = target      # kept alive until the call has left
        self._d_address = target.ctypes.data
        self._kernel = kernel
        self._rows = rows
        self._per_block = per_block
        self._blocks = iter(range(blocks))
        self._stopped = False
        self._sizes = (ctypes.c_int32 * 2)(source.n, rows)
        self._main_buffer = self._buffer()

    def _buffer(self):
        return np.empty((self._source.n, self._per_block), np.float32, order="F")

    def _do_next(self, buffer):
        """Does the next block, if the call has one left; says whether."""
        # next() on a range iterator is one step under the interpreter's
        # lock: no two threads take the same block.
        block = None if self._stopped else next(self._blocks, None)
        if block is None:
            return False
        first = block * self._per_block
        last = min(first + self._per_block, self._source.p)
        values = self._source.block(first, last, buffer)
        features = ctypes.c_int32(last - first)
        address = ctypes.addressof(self._sizes)
        self._kernel(values.ctypes.data, address, ctypes.addressof(features), address + 4,
                     self._d_address + first * self._rows * 4)
        return True

    def help(self):
        buffer = self._buffer()
        while self._do_next(buffer):
            pass

    def step(self):
        return self._do_next(self._main_buffer)

    def stop(self):
        self._stopped = True
