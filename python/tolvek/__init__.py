# SPDX-License-Identifier: MIT
"""Pairwise feature kernels: per-feature |x[i] - x[j]| or x[i] * x[j] for
every pair of rows i < j of a matrix, in the order (0,1), (0,2), ...,
(0,n-1), (1,2), ..., (n-2,n-1).

    import numpy as np, tolvek
    d = tolvek.pairwise(np.random.rand(100, 5), op="dist")   # (4950, 5) float32

The library is found from, in order: the path given to load(), the
TOLVEK_LIBRARY environment variable, the copy installed inside this
package, then the system's (ctypes.util.find_library("tolvek")).
"""
import ctypes
import ctypes.util
import os
import pathlib
import threading

import numpy as np

__all__ = ["load", "library_path", "pairwise", "__version__"]

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    try:
        __version__ = _version("tolvek")
    except PackageNotFoundError:  # imported from a source tree, not installed
        __version__ = "unknown"
except ImportError:  # Python < 3.8
    __version__ = "unknown"

_INT32_MAX = 2**31 - 1
_KERNELS = {"dist": "distfun_", "mult": "multfun_"}
_PACKAGE_COPY = pathlib.Path(__file__).resolve().parent / "libtolvek.so"

_lock = threading.Lock()
_loaded = {}      # path -> CDLL
_default = None   # path of the library load() picks without an argument


def _declare(library):
    for name in _KERNELS.values():
        function = getattr(library, name)
        # Pointers as plain addresses: every size and layout is checked here
        # before a call, from the arrays' base class.
        function.argtypes = [ctypes.c_void_p] * 5
        function.restype = None
    return library


def _find():
    """The path load() uses without an argument, in the documented order."""
    from_environment = os.environ.get("TOLVEK_LIBRARY")
    if from_environment:
        return from_environment
    if _PACKAGE_COPY.exists():
        return str(_PACKAGE_COPY)
    from_system = ctypes.util.find_library("tolvek")
    if from_system:
        return from_system
    raise OSError("libtolvek.so not found: pass a path to tolvek.load(), set TOLVEK_LIBRARY, "
                  "or install the package with pip so that it carries its own copy")


def load(path=None):
    """Loads the library once per path (the default one when path is None)
    and returns it. Each process loads its own; nothing of it is pickled."""
    global _default
    with _lock:
        if path is None:
            if _default is None:
                _default = _find()
            path = _default
        path = str(path)
        if path not in _loaded:
            _loaded[path] = _declare(ctypes.CDLL(path))
        return _loaded[path]


def library_path(library=None):
    """The file the default library (or `library`, a path) was loaded from."""
    path = str(library) if library is not None else None
    load(path)
    chosen = path if path is not None else _default
    return str(pathlib.Path(chosen).resolve()) if os.path.exists(chosen) else chosen


def _as_input(x):
    """x as a Fortran-ordered float32 ndarray of the base class: sizes are
    never taken from a subclass, and masked entries become NaN."""
    if isinstance(x, np.ma.MaskedArray):
        x = np.ma.getdata(x.astype(np.float32, copy=True).filled(np.nan))
    x = np.asarray(x)
    if x.dtype.kind not in "biuf":
        raise TypeError(f"x must hold real numbers, not {x.dtype}")
    if x.ndim != 2:
        raise ValueError(f"x must be 2-D (rows x features), not {x.ndim}-D")
    return np.asfortranarray(x, dtype=np.float32)


def _check_out(out, x, rows, p):
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    base = out.view(np.ndarray)  # the memory's real shape, whatever a subclass says
    if base.dtype != np.float32:
        raise TypeError(f"out must have dtype float32, not {base.dtype}")
    if base.ndim != 2 or base.shape[1] != p or (rows is not None and base.shape[0] != rows):
        want = f"({rows}, {p})" if rows is not None else f"(rows, {p})"
        raise ValueError(f"out must have shape {want}, not {base.shape}")
    if not base.flags.f_contiguous:
        raise ValueError("out must be in Fortran order (np.empty(shape, np.float32, order='F'))")
    if not base.flags.writeable:
        raise ValueError("out must be writeable")
    if np.shares_memory(base, x):
        raise ValueError("out must not overlap x")
    return base


def pairwise(x, op="dist", out=None, ldd=None, library=None):
    """Per-feature |x[i] - x[j]| (op="dist") or x[i] * x[j] (op="mult") for
    every pair of rows i < j.

    x: a 2-D array-like of real numbers, rows are observations. It is used
    as it is when it is a float32 array in Fortran order, and otherwise
    converted to one (as scipy's pdist converts); masked entries of a masked
    array become NaN.

    Returns an (ldd, p) float32 array in Fortran order whose row r holds
    pair r; ldd defaults to n(n-1)/2, and rows beyond n(n-1)/2 are left as
    they were. Pass `out` (float32, Fortran order, writeable, shape (ldd, p),
    not overlapping x; it is never converted) to write into an existing
    array. With n < 2 or p = 0 nothing is computed.
    """
    if op not in _KERNELS:
        raise ValueError(f"op must be 'dist' or 'mult', not {op!r}")
    x = _as_input(x)
    n, p = x.shape
    pairs = n * (n - 1) // 2
    if n > _INT32_MAX or p > _INT32_MAX or pairs > _INT32_MAX:
        raise ValueError(f"x of shape {x.shape} has {pairs} pairs of rows; the library's 32-bit "
                         "sizes allow at most 2^31 - 1 (n <= 65536)")
    if ldd is not None:
        if isinstance(ldd, bool) or not isinstance(ldd, (int, np.integer)):
            raise TypeError(f"ldd must be an integer, not {type(ldd).__name__}")
        if not pairs <= ldd <= _INT32_MAX:
            raise ValueError(f"ldd must be from {pairs} (n(n-1)/2) to 2^31-1, not {ldd}")
        ldd = int(ldd)
    if out is None:
        rows = pairs if ldd is None else ldd
        result = np.zeros((rows, p), dtype=np.float32, order="F")
        target = result
    else:
        target = _check_out(out, x, ldd, p)
        rows = target.shape[0]
        if rows < pairs:
            raise ValueError(f"out must have at least {pairs} rows (n(n-1)/2), not {rows}")
        if rows > _INT32_MAX:
            raise ValueError(f"out has {rows} rows; the library's leading dimension is at most "
                             "2^31 - 1")
        result = out
    if pairs == 0 or p == 0:
        return result
    kernel = getattr(load(library), _KERNELS[op])
    n_c, p_c, ldd_c = ctypes.c_int32(n), ctypes.c_int32(p), ctypes.c_int32(rows)
    # x and target stay referenced until the call returns; ctypes releases
    # the GIL for the call itself.
    kernel(x.ctypes.data, ctypes.addressof(n_c), ctypes.addressof(p_c), ctypes.addressof(ldd_c),
           target.ctypes.data)
    return result
