"""A small ctypes binding for tolvek.

    import numpy as np, tolvek
    x = np.asfortranarray(np.random.rand(100, 5), dtype=np.float32)
    d = tolvek.pairwise(x, op="dist")     # (n(n-1)/2) x p, Fortran order

The library is found from, in order: the `path` given to load(), the
TOLVEK_LIBRARY environment variable, then the build folders of this source
tree.
"""
import ctypes
import os
import pathlib

import numpy as np

__all__ = ["load", "pairwise"]

_HERE = pathlib.Path(__file__).resolve().parent
_CANDIDATES = [_HERE.parents[1] / folder / "src" / "libtolvek.so"
               for folder in ("build", "build-tests", "build-bench")]
_loaded = {}


def load(path=None):
    """Loads the library once per path and declares both entry points."""
    if path is None:
        path = os.environ.get("TOLVEK_LIBRARY")
    if path is None:
        found = [c for c in _CANDIDATES if c.exists()]
        if not found:
            raise OSError("libtolvek.so not found: pass a path or set TOLVEK_LIBRARY")
        path = found[0]
    path = str(path)
    if path not in _loaded:
        library = ctypes.CDLL(path)
        x_type = np.ctypeslib.ndpointer(dtype=np.float32, ndim=2, flags="F_CONTIGUOUS")
        d_type = np.ctypeslib.ndpointer(dtype=np.float32, ndim=2,
                                        flags=("F_CONTIGUOUS", "WRITEABLE"))
        size = ctypes.POINTER(ctypes.c_int32)
        for name in ("distfun_", "multfun_"):
            function = getattr(library, name)
            function.argtypes = [x_type, size, size, size, d_type]
            function.restype = None
        _loaded[path] = library
    return _loaded[path]


_INT32_MAX = 2**31 - 1


def pairwise(x, op="dist", out=None, ldd=None, library=None):
    """Per-feature |x[i] - x[j]| (op="dist") or x[i] * x[j] (op="mult") for
    every pair of rows i < j, in the order (0,1), (0,2), ..., (n-2,n-1).

    x must be a 2-D float32 array in Fortran order (np.asfortranarray(x,
    dtype=np.float32) makes one). The result is an (ldd x p) float32 array in
    Fortran order whose row r holds pair r; ldd defaults to n(n-1)/2. Pass
    `out` to write into an existing array of that shape. Rows beyond
    n(n-1)/2 of `out` are left as they are.
    """
    kernels = {"dist": "distfun_", "mult": "multfun_"}
    if op not in kernels:
        raise ValueError(f"op must be 'dist' or 'mult', not {op!r}")
    if not isinstance(x, np.ndarray):
        raise TypeError("x must be a numpy array")
    if x.dtype != np.float32:
        raise TypeError(f"x must have dtype float32, not {x.dtype}")
    if x.ndim != 2:
        raise ValueError(f"x must be 2-D (rows x features), not {x.ndim}-D")
    if not x.flags.f_contiguous:
        raise ValueError("x must be in Fortran order: use np.asfortranarray(x)")
    n, p = x.shape
    pairs = n * (n - 1) // 2
    if n > _INT32_MAX or p > _INT32_MAX or pairs > _INT32_MAX:
        raise ValueError(f"x of shape {x.shape} is too large for 32-bit sizes")
    if ldd is None:
        ldd = out.shape[0] if out is not None else pairs
    if not isinstance(ldd, (int, np.integer)) or ldd < pairs or ldd > _INT32_MAX:
        raise ValueError(f"ldd must be an integer from {pairs} (n(n-1)/2) to 2^31-1, not {ldd!r}")
    if out is None:
        out = np.zeros((ldd, p), dtype=np.float32, order="F")
    else:
        if not isinstance(out, np.ndarray):
            raise TypeError("out must be a numpy array")
        if out.dtype != np.float32:
            raise TypeError(f"out must have dtype float32, not {out.dtype}")
        if out.ndim != 2 or out.shape != (ldd, p):
            raise ValueError(f"out must have shape ({ldd}, {p}), not {out.shape}")
        if not out.flags.f_contiguous or not out.flags.writeable:
            raise ValueError("out must be a writeable array in Fortran order")
        if np.shares_memory(out, x):
            raise ValueError("out must not overlap x")
    library = load(library)
    n_c, p_c, ldd_c = ctypes.c_int32(n), ctypes.c_int32(p), ctypes.c_int32(ldd)
    # x and out are referenced here until the call returns, so numpy cannot
    # free them while the library runs.
    getattr(library, kernels[op])(x, ctypes.byref(n_c), ctypes.byref(p_c), ctypes.byref(ldd_c),
                                  out)
    return out
