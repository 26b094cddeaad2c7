# SPDX-License-Identifier: MIT
"""What tolvek.pairwise and tolvek.dask.pairwise share: the operations, the
library's size limits, the checks of whole-number arguments and the
conversion of an input, one block of features at a time, into the
Fortran-ordered float32 matrix the library reads.

Everything is taken through numpy's base class: a subclass may say what it
likes about its shape, strides or flags, it is never asked."""
import sys

import numpy as np

from . import _engine

KERNELS = {"dist": "distfun_", "mult": "multfun_"}

INT32_MAX = 2**31 - 1
# The largest row count whose pair count, n(n-1)/2, fits the library's
# 32-bit signed sizes.
MAX_ROWS = 65536

SHIFTS = ("midpoint", "median")

_FLOAT32 = np.dtype(np.float32)
_FLOAT64 = np.dtype(np.float64)
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def check_op(op):
    if not isinstance(op, str) or op not in KERNELS:
        raise ValueError(f"op must be 'dist' or 'mult', not {op!r}")
    return op


def check_sizes(n, p):
    """Raises unless the library's 32-bit sizes can describe an n x p input
    and its n(n-1)/2 pairs; names the size that is too large."""
    if n > MAX_ROWS:
        raise ValueError(f"x has {n} rows; the pair count n(n-1)/2 must fit the library's 32-bit "
                         f"sizes, so at most {MAX_ROWS} rows")
    if p > INT32_MAX:
        raise ValueError(f"x has {p} features; the library's 32-bit sizes allow at most 2^31 - 1")


def check_integer(value, name, minimum=None, maximum=None):
    """value as an int: an int or numpy integer (never a bool or a float,
    whole or not), from `minimum` to `maximum` where they are given."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    if maximum is not None and value > maximum:
        raise ValueError(f"{name} must be at most {maximum}, not {value}")
    return int(value)


def check_integers(values, name):
    """values as an int64 array: integers only, never bools or floats. An
    empty list holds no value of the wrong type (numpy makes it float64)."""
    array = np.asarray(values)
    if array.size == 0 and array.dtype.kind in "fiu":
        return array.astype(np.int64)
    if array.dtype == object and array.size and all(type(value) is int for value in array.flat):
        raise ValueError(f"{name} holds values beyond the row limit")   # beyond 64 bits
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, not {array.dtype}")
    if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} holds values beyond the row limit")
    return array.astype(np.int64, copy=False)


def pair_count(n):
    return n * (n - 1) // 2


def base_array(value, name):
    """value's memory as a plain ndarray, whatever methods or properties a
    subclass overrides."""
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(value).__name__}")
    return np.ndarray.view(value, np.ndarray)


def _pandas():
    """pandas, when it has been imported: no input can come from it before."""
    return sys.modules.get("pandas")


def pandas_plain_values(x):
    """x's values as a plain array, without a copy, when x is a pandas
    DataFrame whose columns all share one numpy dtype, or a Series or Index
    of one; None for anything else. A frame's blocks say this at a fraction
    of the cost of its dtypes, a Series built anew on every access, which
    costs more than a small call."""
    pd = _pandas()
    if pd is None:
        return None
    if isinstance(x, pd.DataFrame):
        blocks = getattr(getattr(x, "_mgr", None), "blocks", None)
        if not blocks:
            return None
        dtype = blocks[0].dtype
        if not isinstance(dtype, np.dtype) or len(blocks) > 1 and any(
                block.dtype != dtype for block in blocks):
            return None
    elif isinstance(x, (pd.Series, pd.Index)):
        if not isinstance(x.dtype, np.dtype):
            return None
    else:
        return None
    values = x.to_numpy()
    return values if type(values) is np.ndarray else np.ndarray.view(values, np.ndarray)


def _held_dtype(dtype):
    """The numpy dtype a column's values are held in: its own, or that of a
    pandas extension dtype (int64 for Int64, bool for boolean)."""
    if isinstance(dtype, np.dtype):
        return dtype
    for name in ("numpy_dtype", "subtype"):
        held = getattr(dtype, name, None)
        if isinstance(held, np.dtype):
            return held
    raise TypeError(f"x has a column of {dtype}, which holds its values in no numpy type")


def _missing(values):
    """Where a pandas object holds a missing value, or None where it holds
    none."""
    mask = np.asarray(values.isna())
    return mask if mask.any() else None


def _pandas_values(x, shift):
    """A pandas DataFrame, Series, Index or array as (values, mask, shift
    still to subtract), each column rounded from its own type; None when x
    is no pandas object.

    Columns held in one numpy type (a nullable Int64 in int64, with pd.NA
    as the mask) are taken in it, and so are float columns of up to 64 bits
    in float64, which holds each of them exactly. Any other mix (int64 beside
    float64, whose common type would round the integers once before float32
    rounds them again) is rounded column type by column type into float32
    here, the shift subtracted first in each column's own type."""
    pd = _pandas()
    if pd is None:
        return None
    if isinstance(x, pd.DataFrame):
        dtypes = list(x.dtypes)
    elif isinstance(x, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        dtypes = [x.dtype]
    else:
        return None
    refused = sorted({str(dtype) for dtype in dtypes if getattr(dtype, "kind", "O") not in "biuf"})
    if refused:
        raise TypeError(f"x must hold real numbers, not {', '.join(refused)}")
    plain = pandas_plain_values(x)
    if plain is not None:
        return plain, None, shift
    held = [_held_dtype(dtype) for dtype in dtypes]
    if len(set(held)) == 1:
        common = held[0]
    elif all(dtype.kind == "f" and dtype.itemsize <= 8 for dtype in held):
        common = _FLOAT64
    else:
        return _rounded_by_column_type(x, held, shift), None, None
    values = x.to_numpy(dtype=common, na_value=np.nan if common.kind == "f" else 0)
    mask = None if common.kind == "f" else _missing(x)
    return np.ndarray.view(np.asarray(values), np.ndarray), mask, shift


def _rounded_by_column_type(frame, held, shift):
    """A frame of columns of several numpy types as a Fortran-ordered float32
    array: the columns of each type taken together in it, less their shift,
    rounded, and missing values made NaN."""
    n, p = frame.shape
    check_sizes(n, p)
    if shift is not None and not isinstance(shift, str):
        shift = _given_shift(shift, p)
    by_type = {}
    for position, dtype in enumerate(held):
        by_type.setdefault(dtype, []).append(position)
    result = np.empty((n, p), np.float32, order="F")
    for dtype, positions in by_type.items():
        columns = frame.iloc[:, positions]
        values = columns.to_numpy(dtype=dtype, na_value=np.nan if dtype.kind == "f" else 0)
        mask = _missing(columns)
        reference = None
        if shift is not None:
            reference = column_reference(values, mask, shift if isinstance(shift, str)
                                         else shift[positions])
        result[:, positions] = _engine.rounded(values, mask, reference)
    return result


def _real_values(x, shift):
    """x as a plain ndarray of real numbers, its mask (None without one) and
    the shift still to subtract from it."""
    from_pandas = _pandas_values(x, shift)
    if from_pandas is not None:
        return from_pandas
    mask = None
    if isinstance(x, np.ma.MaskedArray):
        data = np.ndarray.view(x, np.ndarray)
        mask = np.ma.getmask(x)
        if mask is np.ma.nomask:
            mask = None
        else:
            # Only ever chooses which entries become NaN, and only when it
            # is a boolean array of the data's own shape.
            if not isinstance(mask, np.ndarray):
                raise ValueError("x is a masked array whose mask is not an array")
            mask = np.ndarray.view(mask, np.ndarray)
            if mask.shape != data.shape or mask.dtype != np.bool_:
                raise ValueError("x is a masked array whose mask does not match its data")
            if not mask.any():
                mask = None
    else:
        try:
            data = np.asarray(x)
        except (TypeError, ValueError) as error:
            raise TypeError(f"x must be an array-like of real numbers: {error}") from None
        data = np.ndarray.view(data, np.ndarray)
    if data.dtype.kind not in "biuf":
        raise TypeError(f"x must hold real numbers, not {data.dtype}")
    return data, mask, shift


def _lower_median(values, valid):
    """Per column, the lower middle one of its valid values (0 without any):
    always one of the column's own values."""
    counts = valid.sum(axis=0)
    if values.dtype.kind == "f":
        ordered = np.sort(np.where(valid, values, np.nan), axis=0)   # NaN last
    else:
        # Invalid entries sort last as the type's largest value; a valid
        # value equal to it is the same number.
        ordered = np.sort(np.where(valid, values, np.iinfo(values.dtype).max), axis=0)
    index = np.maximum(counts - 1, 0) // 2
    middle = np.take_along_axis(ordered, index[None, :], axis=0)[0] if len(values) else \
        np.zeros(values.shape[1], values.dtype)
    return np.where(counts > 0, middle, 0).astype(values.dtype)


def _midpoint(values, valid):
    """Per column, the middle of its smallest and largest valid values (0
    without any): the shift that makes the largest |x - reference| smallest.
    Exact for integers (rounded down), in the input's precision for floats."""
    counts = valid.sum(axis=0)
    if values.dtype.kind == "f":
        low = np.where(valid, values, np.inf).min(axis=0, initial=np.inf)
        high = np.where(valid, values, -np.inf).max(axis=0, initial=-np.inf)
        # Halves first: low + high may overflow where both are near the limit.
        middle = low / 2 + high / 2
    else:
        info = np.iinfo(values.dtype)
        low = np.where(valid, values, info.max).min(axis=0, initial=info.max)
        high = np.where(valid, values, info.min).max(axis=0, initial=info.min)
        middle = low // 2 + high // 2 + (low % 2 + high % 2) // 2
    return np.where(counts > 0, middle, 0).astype(values.dtype)


def _wide(values):
    """values in the widest type of their kind, in which the shift is exact
    for integers and in the input's own precision for floats."""
    if values.dtype.kind == "f":
        return values.astype(np.longdouble if values.dtype == np.longdouble else np.float64,
                             copy=False)
    if values.dtype.kind == "u":
        return values.astype(np.uint64, copy=False)
    return values.astype(np.int64, copy=False)


def column_reference(data, mask, shift):
    """The per-column values the opt-in shift subtracts: `shift` is
    "midpoint", "median" or one value per column. Values beyond float32's
    range, non-finite values and masked entries take no part in choosing
    one, so that a single such value can only become +-Inf itself."""
    wide = _wide(data)
    p = data.shape[1]
    if isinstance(shift, str):
        if shift not in SHIFTS:
            raise ValueError(f"shift must be None, 'midpoint', 'median' or one value per feature, "
                             f"not {shift!r}")
        if wide.dtype.kind == "f":
            valid = np.isfinite(wide) & (np.abs(wide) <= _FLOAT32_MAX)
        else:
            valid = np.ones(wide.shape, bool)
        if mask is not None:
            valid &= ~mask
        return (_midpoint if shift == "midpoint" else _lower_median)(wide, valid)
    given = _given_shift(shift, p)
    if wide.dtype.kind == "f":
        try:
            with np.errstate(over="ignore"):
                reference = given.astype(wide.dtype)
        except OverflowError:   # a Python integer beyond every float
            reference = np.full(p, np.inf)
        if not np.all(np.isfinite(reference)):
            raise ValueError(f"shift must hold finite numbers within {wide.dtype}'s range for "
                             f"{data.dtype} input")
        return reference
    if given.dtype.kind == "f" and not np.all(np.isfinite(given) & (given == np.round(given))):
        raise ValueError("shift must hold whole numbers for integer input")
    # Compared as Python integers, which hold every value exactly: numpy
    # would compare 2.0**63 with int64's largest value as floats, equal.
    values = [int(value) for value in given.tolist()]
    info = np.iinfo(wide.dtype)
    if values and (min(values) < info.min or max(values) > info.max):
        raise ValueError(f"shift must lie within {wide.dtype}'s range ({info.min} to {info.max}) "
                         f"for {data.dtype} input")
    return np.array(values, dtype=wide.dtype)


def _given_shift(shift, p):
    """A given shift as an array of one real number per feature. A list of
    Python integers stays exact (numpy would make [-1, 2**64 - 1] float64)."""
    if isinstance(shift, (list, tuple)) and shift and all(type(value) is int for value in shift):
        given = np.empty(len(shift), object)
        given[:] = shift
    else:
        given = np.asarray(shift)
    if given.ndim != 1 or given.shape[0] != p:
        raise ValueError(f"shift must hold one value per feature ({p}), not shape {given.shape}")
    if given.dtype.kind not in "biuf" and not (
            given.dtype == object and all(type(value) is int for value in given)):
        raise TypeError(f"shift must hold real numbers, not {given.dtype}")
    return given


class Source:
    """x as the engine reads it, where it is: its plain array, the mask of
    a masked array (its entries become NaN) and, with `shift`, the
    per-column values subtracted in the input's own precision (exact
    integer arithmetic for integers) before the rounding to float32. The
    engine rounds one block of features at a time into a small buffer of
    the worker's own, so that no full-size copy is made.

    By default every value is rounded to float32 as astype(np.float32)
    rounds it, so a pair's values depend on its two rows alone."""

    def __init__(self, x, shift=None):
        data, mask, shift = _real_values(x, shift)
        if data.ndim == 1:
            data = data.reshape(-1, 1)   # a vector is one feature
            mask = None if mask is None else mask.reshape(-1, 1)
        if data.ndim != 2:
            raise ValueError(f"x must be 2-D (rows x features) or 1-D (one feature), not "
                             f"{data.ndim}-D")
        check_sizes(*data.shape)
        self.data = data
        self.mask = mask
        self.n, self.p = data.shape
        self.reference = None if shift is None else np.ascontiguousarray(
            column_reference(data, mask, shift))


def permutation_rows(permutations, n, seed=None):
    """The permutations a call is given, as an (R, n) C-ordered int32 array
    of 0-based rows, each row one permutation of range(n).

    `permutations` is a count R >= 1, drawn as R successive
    ``rng.permutation(n)`` of ``numpy.random.default_rng(seed)``, so that a
    seed gives the same rows in every function that takes one; or an (R, n)
    array of integers, each row a permutation (checked: in range, none
    repeated). `seed` goes with a count only."""
    if isinstance(permutations, (int, np.integer)) and not isinstance(permutations, (bool, np.bool_)):
        count = check_integer(permutations, "permutations", 1)
        rng = np.random.default_rng(seed)
        rows = np.empty((count, n), dtype=np.int32)
        for r in range(count):
            rows[r] = rng.permutation(n)
        return rows
    if seed is not None:
        raise ValueError("seed draws the permutations of a count; it cannot go with given "
                         "permutations")
    rows = check_integers(permutations, "permutations")
    if rows.ndim != 2 or rows.shape[1] != n:
        raise ValueError(f"permutations must be a count or an (R, {n}) array of rows, one "
                         f"permutation of the {n} rows of x per row, not of shape {rows.shape}")
    if rows.shape[0] == 0:
        raise ValueError("permutations must hold at least one permutation")
    if rows.size and (rows.min() < 0 or rows.max() >= n):
        raise ValueError(f"permutations must hold rows from 0 to {n - 1} (0-based)")
    if not np.array_equal(np.sort(rows, axis=1), np.broadcast_to(np.arange(n), rows.shape)):
        bad = int(np.flatnonzero((np.sort(rows, axis=1) != np.arange(n)).any(axis=1))[0])
        raise ValueError(f"permutations row {bad} repeats a row of x: each row must hold every "
                         f"row from 0 to {n - 1} once")
    return np.ascontiguousarray(rows, dtype=np.int32)
