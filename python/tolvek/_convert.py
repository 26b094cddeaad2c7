# SPDX-License-Identifier: MIT
"""What tolvek.pairwise and tolvek.dask.pairwise share: the operations, the
library's size limits and the one conversion of an input to the matrix the
library reads. Everything is taken through numpy's base class: a subclass
may say what it likes about its shape, strides or flags, it is never
asked."""
import numpy as np

KERNELS = {"dist": "distfun_", "mult": "multfun_"}

INT32_MAX = 2**31 - 1
# The largest row count whose pair count, n(n-1)/2, fits the library's
# 32-bit signed sizes.
MAX_ROWS = 65536

# Integer and float types that float32 holds exactly: their values need no
# shift for the subtraction to be exact before rounding.
_EXACT_IN_FLOAT32 = (np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.float16, np.float32)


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


def check_integer(value, name, minimum=None):
    """value as an int: an int or numpy integer (never a bool), and at
    least `minimum` when one is given."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    return int(value)


def pair_count(n):
    return n * (n - 1) // 2


def base_array(value, name):
    """value's memory as a plain ndarray, whatever methods or properties a
    subclass overrides."""
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(value).__name__}")
    return np.ndarray.view(value, np.ndarray)


def _pandas_values(x):
    """A pandas DataFrame or Series as float64 or float32 values, pd.NA and
    NaN alike as NaN, or None when x is not one."""
    module = type(x).__module__ or ""
    if not module.startswith("pandas.") or not hasattr(x, "to_numpy"):
        return None
    dtypes = list(x.dtypes) if hasattr(x, "dtypes") and not hasattr(x.dtypes, "kind") \
        else [x.dtype]
    kinds = {getattr(dtype, "kind", "O") for dtype in dtypes}
    if not kinds <= set("biuf"):
        names = ", ".join(sorted({str(dtype) for dtype in dtypes if dtype.kind not in "biuf"}))
        raise TypeError(f"x must hold real numbers, not {names}")
    all_float32 = all(getattr(dtype, "numpy_dtype", dtype) == np.float32 for dtype in dtypes)
    values = x.to_numpy(dtype=np.float32 if all_float32 else np.float64, na_value=np.nan)
    return values.reshape(-1, 1) if values.ndim == 1 else values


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
    else:
        try:
            data = np.asarray(x)
        except (TypeError, ValueError) as error:
            raise TypeError(f"x must be an array-like of real numbers: {error}") from None
        data = np.ndarray.view(data, np.ndarray)
    if data.dtype.kind not in "biuf":
        raise TypeError(f"x must hold real numbers, not {data.dtype}")
    return data, mask


def _column_reference(values):
    """Per column, the midpoint of its finite values (0 without any): the
    shift that makes the largest |x - reference| smallest."""
    finite = np.isfinite(values)
    low = np.where(finite, values, np.inf).min(axis=0, initial=np.inf)
    high = np.where(finite, values, -np.inf).max(axis=0, initial=-np.inf)
    # Halves first: (low + high) may overflow where both are near the limit.
    return np.where(low <= high, low / 2 + high / 2, 0)


def as_input(x, op):
    """x as the Fortran-ordered float32 base-class matrix the library reads.

    float32 input is used as it is (copied only to reach Fortran order);
    other types are rounded to float32. For op="dist" on a type float32
    does not hold exactly (float64, integers wider than 16 bits), each
    column is first shifted by a reference value of its own in the input's
    precision: |x_i - x_j| does not change with the shift, and the rounding
    error then scales with the column's spread, not with its magnitude.
    Masked entries and pandas' NA become NaN.
    """
    data, mask = _real_values(x)
    if data.ndim != 2:
        raise ValueError(f"x must be 2-D (rows x features), not {data.ndim}-D")
    check_sizes(*data.shape)
    if op == "dist" and data.dtype.type not in _EXACT_IN_FLOAT32 and data.size:
        wide = data.astype(np.longdouble if data.dtype == np.longdouble else np.float64)
        shifted = wide - _column_reference(wide)
        if mask is not None:
            shifted[mask] = np.nan
        return np.asfortranarray(shifted, dtype=np.float32)
    if mask is not None and mask.any():
        values = np.array(data, dtype=np.float32, order="F")
        values[mask] = np.nan
        return values
    return np.asfortranarray(data, dtype=np.float32)
