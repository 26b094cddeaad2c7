# SPDX-License-Identifier: MIT
"""A study beside the package: products' weighted pair sums through the
platform's BLAS, and the choice between that and the fused pass of
`tolvek.pair_sums`. The package does not use it (docs/routes.md says why);
bench/products_route.py times it and bench/tests/ holds its tests.

For one weight column c and feature k, the sum over pairs i < j of
z_ik z_jk w((i, j), c) is sum_i z_ik (U_c z_k)_i, U_c the strictly upper
triangular n x n matrix of the column's weights: matrix products of U_c's
blocks of rows with Z, then column sums of Z times them. The
products of two float32 values are exact in double, so the sum differs from
the fused pass's (a sum of float32 products) by at most 2^-24 of each term
plus double rounding: within the fused pass's own bound. Features whose
float32 products could overflow, fall below float32's normal range or meet
an infinity or NaN are handed to the fused pass, so that they give its
values exactly.

How fast a BLAS is decides the route; which BLAS is loaded is read from the
process's mapped shared objects. The crossover figures are in docs/routes.md.
"""
import functools

import numpy as np

from tolvek import pair_sums

# The smallest n from which one-thread OpenBLAS beat the fused pass by at
# least a tenth at every measured n up to 2000, by the least features p, for
# one weight column and for several (measured with 16); docs/routes.md holds
# the measurements. Below the smallest p listed the fused pass is taken. The
# reference BLAS never won, and a BLAS of unknown speed is not trusted to.
_OPENBLAS_CROSSOVER = {
    "one": {256: 500},
    "several": {256: 1000, 1024: 500},
}

# Bytes the stacked weight rows of one matrix product may take.
_STACK_BYTES = 64 << 20

_FLOAT32_MAX = float(np.finfo(np.float32).max)
_FLOAT32_NORMAL_MIN = float(np.finfo(np.float32).tiny)


def _block_rows(m):
    """Rows of the weights' upper triangle one product covers: fewer rows
    waste less of the triangle's diagonal blocks, more make longer
    products; 64 and 128 did alike with one weight column, 32 best with 16
    stacked."""
    return max(32, 128 // m)


@functools.lru_cache(maxsize=None)
def _mapped_objects():
    """The paths of the shared objects mapped into this process, read once:
    numpy loads its BLAS as it is imported, before this module runs."""
    try:
        with open("/proc/self/maps", encoding="utf-8") as maps:
            return tuple(sorted({line.split()[-1] for line in maps if "/" in line}))
    except OSError:
        return ()


@functools.lru_cache(maxsize=None)
def blas_kind():
    """"openblas", "reference" or "unknown": the BLAS numpy's matrix
    products run on in this process, from its mapped shared objects."""
    objects = _mapped_objects()
    names = [path.rsplit("/", 1)[-1].lower() for path in objects]
    if any("openblas" in path.lower() for path in objects):
        return "openblas"
    if any(name.startswith(("mkl", "libmkl", "libblis", "libflexiblas", "libarmpl"))
           for name in names):
        return "unknown"
    # Debian's reference BLAS, under its alternatives' own directory.
    if any(path.endswith(".so.3") or ".so.3." in path for path in objects
           if "/blas/libblas" in path):
        return "reference"
    return "unknown"


@functools.lru_cache(maxsize=None)
def _openblas_library():
    """The loaded OpenBLAS as a ctypes library, or None (looked up once)."""
    import ctypes

    for path in _mapped_objects():
        if "openblas" in path.rsplit("/", 1)[-1].lower():
            library = ctypes.CDLL(path)
            if hasattr(library, "openblas_set_num_threads"):
                return library
    return None


class _OneBlasThread:
    """OpenBLAS on one thread for the duration: its threads split a
    product's work in ways that change the result's bits, and the route's
    sums must not depend on a thread count. Other BLAS run as they are. The
    count is the process's: another thread's BLAS calls meanwhile run on one
    thread too, and one that sets it meanwhile is undone on exit."""

    def __enter__(self):
        self.library = _openblas_library()
        if self.library is not None:
            self.threads = self.library.openblas_get_num_threads()
            self.library.openblas_set_num_threads(1)
        return self

    def __exit__(self, *exception):
        if self.library is not None:
            self.library.openblas_set_num_threads(self.threads)


def products_route(n, p, m, blas=None):
    """"blas" or "fused": the faster route for the products' pair sums of
    n rows, p features and m weight columns on the BLAS `blas` ("openblas",
    "reference" or "unknown"; the default reads this process's). The choice
    depends on the shape and the BLAS kind alone, never on thread counts."""
    kind = blas_kind() if blas is None else blas
    if kind != "openblas" or n < 2 or p < 1 or m < 1:
        return "fused"
    table = _OPENBLAS_CROSSOVER["one" if m == 1 else "several"]
    least = [rows for features, rows in table.items() if p >= features]
    if not least:
        return "fused"
    return "blas" if n >= min(least) else "fused"


def _safe_features(x32):
    """Features whose every pair product is finite and, if not zero, a
    normal float32 in both float32 and double: where the route's exact
    products are within 2^-24 of the fused pass's float32 products."""
    with np.errstate(invalid="ignore", over="ignore"):
        magnitude = np.abs(x32.astype(np.float64))
        finite = np.isfinite(magnitude).all(axis=0)
        largest = magnitude.max(axis=0, initial=0.0)
        smallest = np.where(magnitude > 0, magnitude, np.inf).min(axis=0, initial=np.inf)
    return (finite & (largest * largest <= _FLOAT32_MAX)
            & (smallest * smallest >= _FLOAT32_NORMAL_MIN))


def products_through_blas(x32, w):
    """What ``pair_sums(x32, w, op="mult")`` gives, within its bound,
    through BLAS matrix products.

    x32 : float32 (n, p) or (n,) array (one feature), the features as
        `pairwise` rounds them.
    w : float64 (N,) or (N, m) array, N = n(n-1)/2 finite weights in pair
        order.

    Returns float64 (p,) for a vector `w` and (p, m) for a matrix, each sum
    within 1e-7 of the sum of its absolute products of the exact sum of the
    float32 products. Features with an infinity or NaN, or whose products
    could overflow or leave float32's normal range, are computed by
    `pair_sums` itself and give its bits. On OpenBLAS (held to one thread
    for the call) and the reference BLAS the bits do not depend on thread
    counts; another BLAS runs as it is set. A feature's bits may depend on
    the other features in the call (BLAS picks its kernels by the matrices'
    shapes).
    """
    x32 = np.asarray(x32)
    if x32.dtype != np.float32:
        raise TypeError("x32 must be a float32 array (the features as pairwise rounds them)")
    if x32.ndim == 1:
        x32 = x32[:, None]
    n, p = x32.shape
    w = np.asarray(w, np.float64)
    vector = w.ndim == 1
    weights = w[:, None] if vector else w
    if weights.ndim != 2 or weights.shape[0] != n * (n - 1) // 2:
        raise ValueError(f"w must have {n * (n - 1) // 2} rows, one per pair of {n} rows")
    m = weights.shape[1]
    sums = np.zeros((p, m), np.float64)
    safe = _safe_features(x32)
    if n >= 2 and m and safe.any():
        with _OneBlasThread():
            sums[safe] = _blas_sums(x32[:, safe].astype(np.float64), weights)
    if n >= 2 and m and not safe.all():
        sums[~safe] = pair_sums(x32[:, ~safe], weights, op="mult", threads=1)
    return sums[:, 0] if vector else sums


def _blas_sums(z, weights, block_rows=None, stack_bytes=_STACK_BYTES):
    """(p, m): column c is sum_i z_i * (U_c z)_i, U_c the strict upper
    triangle of weight column c. Taken a block of rows at a time, rows s to
    e - 1 of U_c are zero left of column s + 1, so the block's product is
    (e - s) x (n - s) by (n - s) x p: about half the work of the whole square.
    The block's rows of every weight column are stacked into one product, as
    many columns at a time as stack_bytes holds."""
    n, p = z.shape
    m = weights.shape[1]
    block_rows = _block_rows(m) if block_rows is None else block_rows
    sums = np.zeros((p, m))
    for start in range(0, n - 1, block_rows):
        end = min(start + block_rows, n - 1)
        rows, width = end - start, n - start
        # the block's pairs are contiguous in pair order: rows start ... end - 1
        first = start * n - start * (start + 1) // 2
        last = end * n - end * (end + 1) // 2
        # row r of the block holds its pairs from column r + 1 on
        lengths = np.arange(width - 1, width - 1 - rows, -1)
        row_starts = np.arange(rows) * (width + 1) + 1
        flat = np.arange(last - first) + np.repeat(row_starts - (np.cumsum(lengths) - lengths),
                                                   lengths)
        columns = max(1, min(m, stack_bytes // (8 * rows * width)))
        z_block = z[start:]
        for c0 in range(0, m, columns):
            count = min(columns, m - c0)
            stacked = np.zeros((count, rows * width))
            stacked[:, flat] = weights[first:last, c0:c0 + count].T
            products = (stacked.reshape(count * rows, width) @ z_block).reshape(count, rows, p)
            sums[:, c0:c0 + count] += np.einsum("cik,ik->kc", products, z[start:end])
    return sums
