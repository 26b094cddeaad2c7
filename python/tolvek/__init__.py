# SPDX-License-Identifier: MIT
"""Pairwise feature kernels: per-feature |x[i] - x[j]| or x[i] * x[j] for
every pair of rows i < j of a matrix, in the order (0,1), (0,2), ...,
(0,n-1), (1,2), ..., (n-2,n-1).

    import numpy as np, tolvek
    d = tolvek.pairwise(np.random.rand(100, 5), op="dist")   # (4950, 5) float32

The package carries one build of the library per instruction set its
platform has (on x86-64: sse2, avx2 and avx512) and loads the fastest one
this CPU and its operating system run: avx2 where they can, avx512 only
when asked for, the platform's baseline otherwise. The library is found
from, in order: the path given to load(), the TOLVEK_LIBRARY environment
variable, the package's own copy of the layer TOLVEK_ISA names (or of the
one picked), then the system's (ctypes.util.find_library("tolvek")).
"""
import ctypes
import ctypes.util
import os
import pathlib
import threading

import numpy as np

from . import _engine
from ._convert import (_FLOAT32, _FLOAT64, INT32_MAX, KERNELS, MAX_ROWS, Source, base_array,
                       check_integer, check_integers, check_op, pair_count, pandas_plain_values,
                       permutation_rows)
from ._stats import DcorResult, MantelResult, dcor, mantel

__all__ = ["load", "library_path", "layer", "pairwise", "pair_sums", "pair_index", "pair_row",
           "dcor", "mantel", "DcorResult", "MantelResult", "__version__"]

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    try:
        __version__ = _version("tolvek")
    except PackageNotFoundError:  # imported from a source tree, not installed
        __version__ = "unknown"
except ImportError:  # Python < 3.8
    __version__ = "unknown"

_PACKAGE = pathlib.Path(__file__).resolve().parent
# The package's copy of each layer: libtolvek-<layer>.so.
_PREFIX, _SUFFIX = "libtolvek-", ".so"

_lock = threading.Lock()
_loaded = {}      # path -> CDLL
_default = None   # path of the library load() picks without an argument


def _package_layers():
    """The layers whose copy this package carries, by name."""
    return {path.name[len(_PREFIX):-len(_SUFFIX)]: path
            for path in _PACKAGE.glob(f"{_PREFIX}*{_SUFFIX}")}


def _pick_package_copy():
    """The package's copy of the layer TOLVEK_ISA names, or of the one this
    machine runs fastest; None when the package carries none that runs. A
    named layer the package lacks, or that this machine cannot run, falls
    back to that choice with a warning."""
    carried = _package_layers()
    names = sorted(carried)
    chosen = _engine.choose_layer(names, os.environ.get("TOLVEK_ISA", "").strip().lower())
    return None if chosen is None else carried[names[chosen]]


def _declare(library):
    for name in KERNELS.values():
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
    package_copy = _pick_package_copy()
    if package_copy is not None:
        return str(package_copy)
    from_system = ctypes.util.find_library("tolvek")
    if from_system:
        return from_system
    raise OSError("libtolvek.so not found: pass a path to tolvek.load(), set TOLVEK_LIBRARY, "
                  "or install the package with pip so that it carries its own copy")


def load(path=None):
    """Load the library, once per path, and return it.

    Parameters
    ----------
    path : str or os.PathLike, optional
        The library file. Without one: ``TOLVEK_LIBRARY``, then the
        package's own copy of the layer ``TOLVEK_ISA`` names (or of the
        fastest one this machine runs), then the system's.

    Returns
    -------
    ctypes.CDLL
        The loaded library, its two kernels declared. Each process loads its
        own; nothing of it is pickled.

    Raises
    ------
    OSError
        When no library is found.

    Warns
    -----
    RuntimeWarning
        When ``TOLVEK_ISA`` names a layer the package lacks or this machine
        cannot run: the package then loads the one it would choose itself.

    Examples
    --------
    >>> library = tolvek.load()
    >>> hasattr(library, "distfun_") and hasattr(library, "multfun_")
    True
    """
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
    """The file a library was loaded from.

    Parameters
    ----------
    library : str or os.PathLike, optional
        A library path; without one, the default library's.

    Returns
    -------
    str
        The resolved path of the file (or the name the system loader was
        given, for a system library).

    Raises
    ------
    OSError
        As for `load`.

    Examples
    --------
    >>> tolvek.library_path().endswith(".so")
    True
    """
    path = str(library) if library is not None else None
    load(path)
    chosen = path if path is not None else _default
    return str(pathlib.Path(chosen).resolve()) if os.path.exists(chosen) else chosen


def layer(library=None):
    """The instruction-set layer a library was built for.

    Parameters
    ----------
    library : str or os.PathLike, optional
        A library path; without one, the default library's.

    Returns
    -------
    str or None
        ``"sse2"``, ``"avx2"``, ``"avx512"``, ``"neon"`` or ``"portable"``
        for the package's own copies, None for a file from elsewhere.

    Raises
    ------
    OSError
        As for `load`.

    Examples
    --------
    >>> tolvek.layer() in ("sse2", "avx2", "avx512", "neon", "portable", None)
    True
    """
    name = pathlib.Path(library_path(library)).name
    if name.startswith(_PREFIX) and name.endswith(_SUFFIX):
        return name[len(_PREFIX):-len(_SUFFIX)]
    return None


def pair_index(n):
    """The rows of every pair, in the order of the result's rows.

    Parameters
    ----------
    n : int
        The number of rows, 0 to 65536.

    Returns
    -------
    (ndarray, ndarray)
        ``(i, j)`` as ``np.triu_indices(n, 1)`` gives them, int64: row r of
        a result is the pair of rows ``i[r] < j[r]`` (0-based). They take
        8 n(n-1) bytes, nothing more while they are built: 32 GiB at the
        limit of 65536 rows (800 MB at 10 000). Where that much is not there,
        `pair_row` gives the row of any pair without them; the pairs of
        row ``i`` are the consecutive rows from ``pair_row(i, i + 1, n)``.

    Raises
    ------
    TypeError
        When `n` is not an integer (a float or a bool).
    ValueError
        When `n` is negative or above 65536.
    MemoryError
        When the two arrays do not fit the memory this process may take
        (its address-space limit, its control group's memory limit, or the
        machine's available memory and swap), before any is written.

    Examples
    --------
    >>> i, j = tolvek.pair_index(4)
    >>> list(zip(i.tolist(), j.tolist()))
    [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    """
    n = check_integer(n, "n", 0, MAX_ROWS)
    pairs = pair_count(n)
    needed = 2 * pairs * np.dtype(np.int64).itemsize
    available = _memory_available() if needed >= _PAIR_INDEX_CHECKED_BYTES else None
    refusal = MemoryError(
        f"pair_index({n}) needs {needed / 2**30:.1f} GiB for its two int64 arrays of {pairs} "
        f"pairs{'' if available is None else f', and {available / 2**30:.1f} GiB are available'}"
        f"; pair_row(i, j, n) gives the row of any pair without them")
    if available is not None and needed > available:
        raise refusal
    try:
        i = np.empty(pairs, np.int64)
        j = np.empty(pairs, np.int64)
    except MemoryError:
        raise refusal from None
    if pairs == 0:
        return i, j
    # Row r's pair, built in place without np.triu_indices' n x n mask: i
    # steps up by one and j restarts at i + 1 where a row's pairs begin.
    first = np.arange(1, n - 1, dtype=np.int64)
    starts = first * n - first * (first + 1) // 2
    i.fill(0)
    i[starts] = 1
    np.cumsum(i, out=i)
    j.fill(1)
    j[starts] = first + 2 - n
    np.cumsum(j, out=j)
    return i, j


# pair_index asks what memory is available from this size on: reading the
# system's figures costs more than building the smaller arrays.
_PAIR_INDEX_CHECKED_BYTES = 2**28


def _memory_available():
    """Bytes this process can still take in memory and swap, the smaller of
    what the machine has available and what its control group allows; None
    where the system does not say (anywhere but Linux)."""
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        available = (int(fields["MemAvailable"].split()[0])
                     + int(fields["SwapFree"].split()[0])) * 1024
    except (OSError, KeyError, ValueError):
        return None
    for limit_file, usage_file in _cgroup_memory_files():
        try:
            with open(limit_file) as limit, open(usage_file) as usage:
                text = limit.read().strip()
                if text != "max":
                    available = min(available, max(0, int(text) - int(usage.read())))
        except (OSError, ValueError):
            continue
    return available


def _cgroup_memory_files():
    """(limit, usage) files of this process's memory control group: the
    unified hierarchy's memory.max, or version 1's memory controller."""
    try:
        with open("/proc/self/cgroup") as cgroup:
            lines = cgroup.read().splitlines()
    except OSError:
        return []
    files = []
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            base = "/sys/fs/cgroup" + path.rstrip("/")
            files.append((base + "/memory.max", base + "/memory.current"))
        elif "memory" in controllers.split(","):
            base = "/sys/fs/cgroup/memory" + path.rstrip("/")
            files.append((base + "/memory.limit_in_bytes", base + "/memory.usage_in_bytes"))
    return files


def pair_row(i, j, n):
    """The result row of a pair of rows: the inverse of `pair_index`.

    Parameters
    ----------
    i, j : int or array_like of int
        Rows with ``0 <= i < j < n`` (0-based); elementwise on arrays.
    n : int
        The number of rows, 0 to 65536.

    Returns
    -------
    numpy.int64 or ndarray of int64
        ``i*n - i*(i+1)/2 + (j - i - 1)``; empty for empty `i` and `j`.

    Raises
    ------
    TypeError
        When `i` or `j` hold anything but integers, or `n` is not one.
    ValueError
        When `n` is out of range or a pair is not ``0 <= i < j < n``.

    Examples
    --------
    >>> int(tolvek.pair_row(1, 3, 4))
    4
    """
    n = check_integer(n, "n", 0, MAX_ROWS)
    i = check_integers(i, "i")
    j = check_integers(j, "j")
    if np.any((i < 0) | (i >= j) | (j >= n)):
        raise ValueError(f"pair_row needs 0 <= i < j < n = {n}")
    return i * n - i * (i + 1) // 2 + (j - i - 1)


def _check_out(out, source, rows, p):
    base = base_array(out, "out")
    if base.dtype != np.float32:
        raise TypeError(f"out must have dtype float32, not {base.dtype}")
    if base.ndim != 2 or base.shape[1] != p or (rows is not None and base.shape[0] != rows):
        want = f"({rows}, {p})" if rows is not None else f"(rows, {p})"
        raise ValueError(f"out must have shape {want}, not {base.shape}")
    if not base.flags.f_contiguous:
        raise ValueError("out must be in Fortran order (np.empty(shape, np.float32, order='F'))")
    if not base.flags.writeable:
        raise ValueError("out must be writeable")
    if not base.flags.aligned:
        raise ValueError("out must be aligned to its float32 elements")
    if np.shares_memory(base, source.data) or (
            source.mask is not None and np.shares_memory(base, source.mask)):
        raise ValueError("out must not overlap x")
    return base


# Output bytes a thread must have to write before waking it pays (the
# engine's sizing): a call below this runs on one thread, and takes the
# shortest path when it can.
_BYTES_PER_THREAD = _engine.fact("bytes per thread")


# Inputs of up to this many elements that the library cannot read as they
# are (float64, integers, C order) are cast whole on the shortest path: a
# copy that small costs less than the blocks.
_SMALL_INPUT = 4096
# The default library's kernel per op, for the shortest path.
_quick = {}
# The shortest path's (n, p, ldd) arguments per shape, with their address:
# building the three integers costs as much as a fifth of a tiny call, and
# the kernels only read them. A call holds its own reference, so a clear by
# another thread never frees the ones it passes.
_quick_sizes = {}
_QUICK_SIZES_KEPT = 256


def _quick_sizes_of(n, p, pairs):
    entry = _quick_sizes.get((n, p))
    if entry is None:
        if len(_quick_sizes) >= _QUICK_SIZES_KEPT:
            _quick_sizes.clear()
        sizes = (ctypes.c_int32 * 3)(n, p, pairs)
        entry = _quick_sizes[(n, p)] = (sizes, ctypes.addressof(sizes))
    return entry


# A writeable contiguous array's address through a ctypes view of its
# buffer: a third of the cost of x.ctypes.data. The view of a Fortran-order
# array's transpose (C order, the same memory) is taken; the view itself is
# dropped at once, and the array outlives the call.
_view_of_buffer = ctypes.c_char.from_buffer
_address_of = ctypes.addressof


def _quick_kernel(op):
    kernel = _quick.get(op)
    if kernel is None:
        kernel = _quick[op] = getattr(load(), KERNELS[op])
    return kernel


def _checked(x, op, threads, shift):
    """The arguments pairwise and pair_sums share, checked: x as the
    engine reads it, and the thread count (None for the default)."""
    check_op(op)
    if threads is not None:
        threads = check_integer(threads, "threads", 1)
    if shift is not None and op != "dist":
        raise ValueError("shift applies to op='dist' only: products change with a shift")
    return Source(x, shift), threads


def pairwise(x, op="dist", out=None, ldd=None, library=None, threads=None, shift=None):
    """Per-feature |x[i] - x[j]| or x[i] * x[j] for every pair of rows i < j.

    Parameters
    ----------
    x : array_like
        Real numbers, rows are observations: 2-D (rows x features) or 1-D
        (one feature); a numpy array of any real dtype and layout, a masked
        array (masked entries become NaN), a list, a pandas DataFrame or
        Series (``pd.NA`` becomes NaN). float32 in Fortran order is used
        where it is; anything else is rounded to float32 block by block, as
        ``x.astype(np.float32)`` rounds it, so the result has the bits of
        the call on the cast input. Each column of a DataFrame is rounded
        from its own dtype (a nullable Int64 column from int64).
    op : {"dist", "mult"}
        ``|x[i] - x[j]|`` or ``x[i] * x[j]``, one float32 operation each.
    out : ndarray, optional
        float32, Fortran order, aligned, writeable, shape ``(ldd, p)``, not
        overlapping `x`; written in place and returned. Its rows beyond
        n(n-1)/2 keep what they held. Never converted.
    ldd : int, optional
        The result's rows, from n(n-1)/2 (the default) to 2^31 - 1; rows
        beyond n(n-1)/2 of an allocated result are zero.
    library : str or os.PathLike, optional
        A library file to call instead of the default one (see `load`).
    threads : int, optional
        Threads that may work on the call, each on its own blocks of whole
        features. The default is one per block where the output streams
        (blocks of at least 8 MiB), otherwise one per 4 MiB of output, at
        most the cores this process may use; more than the blocks or the
        cores are not used, so a result under 4 MiB is one thread's
        whatever the count. Every count gives the same bits.
    shift : {None, "midpoint", "median"} or array_like, optional
        For ``op="dist"`` only: subtract, per feature, the middle of its
        smallest and largest value, its lower median, or the given value,
        in the input's own precision (exactly, for integers) before the
        rounding. Keeps the differences of data with a large common offset;
        see docs/packages.md for which to choose. A given value must be one
        the input's own arithmetic holds: a whole number within int64's
        range (uint64's for unsigned input) for integers, a finite float64
        (longdouble for longdouble input) for floats. A value less its
        shift that lies beyond float32's range becomes +-Inf, as any value
        beyond it does.

    Returns
    -------
    ndarray
        ``(ldd, p)`` float32 in Fortran order (or `out`): row r holds pair r
        (see `pair_index`). With n < 2 or p = 0 nothing is computed.

    Raises
    ------
    TypeError
        When `x` holds no real numbers, `out` is not a float32 array, or
        `threads` or `ldd` is not an integer.
    ValueError
        When a size is beyond the library's limits (65536 rows, 2^31 - 1
        features), `out` has the wrong shape, order or flags, `op` or
        `shift` is not one of its values, a given shift is one the input's
        arithmetic does not hold, or `threads` is below 1.
    KeyboardInterrupt
        Raised once every thread has stopped; the result (or `out`) is then
        partly written, and never written afterwards.

    Examples
    --------
    >>> x = [[1, -2], [4, -8], [9, 0.5]]
    >>> tolvek.pairwise(x, "dist")
    array([[3. , 6. ],
           [8. , 2.5],
           [5. , 8.5]], dtype=float32)
    >>> tolvek.pairwise(np.array([1e9 + 0.25, 1e9 - 7.5]), "dist", shift="median")
    array([[7.75]], dtype=float32)
    """
    if (out is None and ldd is None and library is None and shift is None
            and (threads is None or type(threads) is int and threads > 0)):
        # The shortest path, for the many small calls whose result is under
        # one thread's share: one thread whatever `threads` says (the general
        # path would use one too), no pool and no blocks. It takes a numpy
        # array, or the values of a pandas object of one numpy dtype without
        # a copy, and casts a small input of another type or layout whole
        # (the bits of the cast call by definition).
        values = x if type(x) is np.ndarray else pandas_plain_values(x)
        ndim = -1 if values is None else values.ndim
        if ndim == 1:
            values = values.reshape(-1, 1)   # a vector is one feature
        if ndim == 2 or ndim == 1:
            n, p = values.shape
            pairs = n * (n - 1) // 2
            if n <= MAX_ROWS and p <= INT32_MAX and pairs * p * 4 < _BYTES_PER_THREAD and (
                    op == "dist" or op == "mult"):
                flags = values.flags
                dtype = values.dtype
                if not (dtype is _FLOAT32 and flags.f_contiguous and flags.aligned) and (
                        values.size <= _SMALL_INPUT and (dtype is _FLOAT64
                                                         or dtype.kind in "biuf")):
                    # numpy's own cast: for inputs this small its one call
                    # costs less than a ctypes call into the engine.
                    values = values.astype(np.float32, order="F")
                    flags = values.flags
                    dtype = _FLOAT32
                if dtype is _FLOAT32 and flags.f_contiguous and flags.aligned:
                    result = np.empty((pairs, p), np.float32, order="F")
                    if pairs and p:
                        # sizes stays referenced here until the call returns.
                        sizes, address = _quick_sizes_of(n, p, pairs)
                        x_address = (_address_of(_view_of_buffer(values.T)) if flags.writeable
                                     else values.ctypes.data)
                        _quick_kernel(op)(x_address, address, address + 4, address + 8,
                                          _address_of(_view_of_buffer(result.T)))
                    return result
    source, threads = _checked(x, op, threads, shift)
    n, p = source.n, source.p
    pairs = pair_count(n)
    if ldd is not None:
        ldd = check_integer(ldd, "ldd")
        if not pairs <= ldd <= INT32_MAX:
            raise ValueError(f"ldd must be from {pairs} (n(n-1)/2) to 2^31-1, not {ldd}")
    if out is None:
        rows = pairs if ldd is None else ldd
        # Never zeroed here: the kernel writes every element but the
        # padding, and the threads that write a page touch it first.
        result = np.empty((rows, p), dtype=np.float32, order="F")
        if rows > pairs:
            result[pairs:] = 0
        target = result
    else:
        target = _check_out(out, source, ldd, p)
        rows = target.shape[0]
        if rows < pairs:
            raise ValueError(f"out must have at least {pairs} rows (n(n-1)/2), not {rows}")
        if rows > INT32_MAX:
            raise ValueError(f"out has {rows} rows; the library's leading dimension is at most "
                             "2^31 - 1")
        result = out
    if pairs == 0 or p == 0:
        return result
    kernel = getattr(load(library), KERNELS[op])
    # The engine keeps x, the result and the buffers until every thread has
    # finished its last block, and raises what a signal handler raised only
    # then.
    _engine.pairwise(source, kernel, target, rows, 0 if threads is None else threads)
    return result


def _weights_of(w, n, pairs):
    """w as a float64 (pairs, m) array read where it is when it can be, and
    whether it was one condensed vector."""
    values = pandas_plain_values(w)
    if values is None:
        values = np.asarray(w.to_numpy() if hasattr(w, "to_numpy") else w)
    values = np.ndarray.view(values, np.ndarray)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"w must hold real numbers, not {values.dtype}")
    vector = values.ndim == 1
    if values.ndim not in (1, 2):
        raise ValueError(f"w must be one weight per pair: a vector or a (pairs, m) matrix, not "
                         f"{values.ndim}-D")
    if values.shape[0] != pairs:
        square = "" if values.ndim != 2 or values.shape != (n, n) else (
            "; for a square matrix of pair values pass w[np.triu_indices(n, 1)]")
        raise ValueError(f"w must have {pairs} rows, one per pair of x's {n} rows (n(n-1)/2), "
                         f"not {values.shape[0]}{square}")
    if vector:
        values = values.reshape(-1, 1)
    if values.dtype != _FLOAT64 or not values.dtype.isnative or any(
            stride % 8 for stride in values.strides):
        values = values.astype(np.float64, order="F")
    return values, vector


def pair_sums(x, w, op="dist", threads=None, shift=None, permutations=None, seed=None):
    """Per-feature weighted sums of the pair terms, without the terms.

    ``S[k, c]`` is the sum over pairs ``r`` of ``t[r, k] * w[r, c]``, ``t``
    the float32 terms ``pairwise(x, op, shift=shift)`` gives: the result of
    ``pairwise(x, op).T @ w`` without its n(n-1)/2 x p matrix, in one pass
    over the pairs that holds a group of features' sums in registers. Each
    term is widened and multiplied by its weight in double precision and
    summed in double precision, in one fixed order: every thread count and
    layer give the same bits, and each sum lies within 1e-7 times the sum
    of its absolute products of the exact sum of the same terms.

    Parameters
    ----------
    x : array_like
        As for `pairwise`: 2-D (rows x features) or 1-D (one feature), any
        real dtype and layout, masked arrays, pandas.
    w : array_like
        One weight per pair, in the result's pair order (that of
        `pair_index`, scipy's ``pdist`` and R's ``dist``): a vector of
        n(n-1)/2 weights or an (n(n-1)/2, m) matrix of m weight columns;
        finite real numbers. float64 is read where it is; any other dtype
        is converted to a float64 copy. A square (n, n) matrix of pair
        values is not taken (it would be ambiguous with m = n columns when
        n = 3): pass ``w[np.triu_indices(n, 1)]``.
    op : {"dist", "mult"}
        The terms: ``|x[i] - x[j]|`` or ``x[i] * x[j]`` in float32.
    threads : int, optional
        Threads that may work on the call, each on its own blocks of whole
        features. The default is one per 2^23 products (pairs x features x
        weight columns x permutations), at most one per block of features
        and the cores this process may use.
    shift : {None, "midpoint", "median"} or array_like, optional
        As for `pairwise` (``op="dist"`` only).
    permutations : int or array_like, optional
        The sums for permutations of the rows of x: an (R, n) array of
        integers, each row one permutation of ``range(n)`` (0-based), or a
        count R, drawn as R successive ``rng.permutation(n)`` of
        ``numpy.random.default_rng(seed)``. Entry r of the result is
        ``pair_sums(x[P[r]], w)`` (the same terms added in another order:
        within the bound, not its bits; the identity gives the bits of the
        call without permutations), with no copy of x or w per permutation.
    seed : int or numpy.random.Generator, optional
        The seed of a count of `permutations`.

    Returns
    -------
    ndarray
        float64, ``(p,)`` for a vector `w` and ``(p, m)`` for a matrix;
        with `permutations`, ``(R, p)`` and ``(R, p, m)``. Zeros with fewer
        than two rows. A feature with a NaN in `x` sums to NaN, and no
        other does.

    Raises
    ------
    TypeError
        When `x` or `w` holds no real numbers, or `threads` is not an
        integer.
    ValueError
        When `w` does not have one row per pair, holds NaN or infinite
        values, or is more than 2-D; when a row of `permutations` is not a
        permutation of the rows of `x`, or `seed` comes without a count;
        and as `pairwise` raises.
    KeyboardInterrupt
        Raised once every thread has stopped.

    Examples
    --------
    >>> x = [[1, -2], [4, -8], [9, 0.5]]
    >>> tolvek.pair_sums(x, [1.0, 0.0, -1.0])
    array([-2. , -2.5])
    >>> tolvek.pair_sums(x, np.eye(3), op="mult")
    array([[ 4.,  9., 36.],
           [16., -1., -4.]])
    """
    source, threads = _checked(x, op, threads, shift)
    n, p = source.n, source.p
    weights, vector = _weights_of(w, n, pair_count(n))
    m = weights.shape[1]
    if permutations is None:
        if seed is not None:
            raise ValueError("seed draws the permutations of a count: it needs permutations")
        sums = np.zeros((p, m), np.float64, order="F")
        if p and m and n >= 2:
            _engine.pair_sums(source, op, weights, sums, 0 if threads is None else threads,
                              _sums_layer())
        return sums[:, 0] if vector else sums
    rows = permutation_rows(permutations, n, seed)
    sums = np.zeros((rows.shape[0], p, m), np.float64, order="F")
    if p and m and n >= 2:
        _engine.pair_sums_permuted(source, op, weights, rows, sums,
                                   0 if threads is None else threads, _sums_layer())
    return sums[:, :, 0] if vector else sums


def _sums_layer():
    """The walk pair_sums takes: with TOLVEK_ISA naming a layer, that of the
    layer the default library took for it (the choice TOLVEK_ISA makes for
    `pairwise` makes it for both); unasked, "" (the widest this CPU runs,
    which may be wider than pairwise's default layer: every walk gives the
    same bits)."""
    if os.environ.get("TOLVEK_ISA", "").strip().lower() in ("", "auto"):
        return ""
    try:
        return layer()
    except OSError:
        return None
