# SPDX-License-Identifier: MIT
"""What tolvek.pairwise and tolvek.dask.pairwise share: the operations, the
library's size limits, the checks of whole-number arguments and the
conversion of an input, one block of features at a time, into the
Fortran-ordered float32 matrix the library reads.

Everything is taken through numpy's base class: a subclass may say what it
likes about its shape, strides or flags, it is never asked."""
import numpy as np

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
    """values as an int64 array: integers only, never bools or floats."""
    array = np.asarray(values)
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


def _pandas_values(x):
    """A pandas DataFrame or Series as a plain array: its own numpy dtype
    when every column shares one and none is an extension type, float64 with
    pd.NA as NaN otherwise; None when x is not one."""
    module = type(x).__module__ or ""
    if not module.startswith("pandas.") or not hasattr(x, "to_numpy"):
        return None
    dtypes = list(x.dtypes) if hasattr(x, "dtypes") and not hasattr(x.dtypes, "kind") \
        else [x.dtype]
    kinds = {getattr(dtype, "kind", "O") for dtype in dtypes}
    if not kinds <= set("biuf"):
        names = ", ".join(sorted({str(dtype) for dtype in dtypes if dtype.kind not in "biuf"}))
        raise TypeError(f"x must hold real numbers, not {names}")
    plain = all(isinstance(dtype, np.dtype) for dtype in dtypes)
    if plain and len(set(dtypes)) == 1:
        values = x.to_numpy()
    else:
        all_float32 = all(getattr(dtype, "numpy_dtype", dtype) == _FLOAT32 for dtype in dtypes)
        values = x.to_numpy(dtype=np.float32 if all_float32 else np.float64, na_value=np.nan)
    return np.ndarray.view(np.asarray(values), np.ndarray)


def _real_values(x):
    """x as a plain ndarray of real numbers and its mask (None without one)."""
    from_pandas = _pandas_values(x)
    if from_pandas is not None:
        return from_pandas, None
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
    return data, mask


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
    given = np.asarray(shift)
    if given.ndim != 1 or given.shape[0] != p:
        raise ValueError(f"shift must hold one value per feature ({p}), not shape {given.shape}")
    if given.dtype.kind not in "biuf":
        raise TypeError(f"shift must hold real numbers, not {given.dtype}")
    if wide.dtype.kind == "f":
        return given.astype(wide.dtype)
    if given.dtype.kind == "f" and not np.all(np.isfinite(given) & (given == np.round(given))):
        raise ValueError("shift must hold whole numbers for integer input")
    info = np.iinfo(wide.dtype)
    if given.size and (given.min() < info.min or given.max() > info.max):
        raise ValueError(f"shift must lie within {wide.dtype}'s range for this input")
    return np.array([int(value) for value in given.tolist()], dtype=wide.dtype)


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
        data, mask = _real_values(x)
        if data.ndim == 1:
            data = data.reshape(-1, 1)   # a vector is one feature
        if data.ndim != 2:
            raise ValueError(f"x must be 2-D (rows x features) or 1-D (one feature), not "
                             f"{data.ndim}-D")
        check_sizes(*data.shape)
        self.data = data
        self.mask = mask
        self.n, self.p = data.shape
        self.reference = None if shift is None else np.ascontiguousarray(
            column_reference(data, mask, shift))
