# SPDX-License-Identifier: MIT
"""Per-feature distance correlation and Mantel tests, each feature's pair
distances weighed against a response in one weighted pair sum.

The statistics are functions of three kinds of quantity:

- S_k = sum over pairs i < j of |x_ik - x_jk| * w_ij: one pair_sums call,
  w the double-centred response distances (dcor) or the centred w
  (mantel); a permutation changes S_k alone.
- per-feature moments of the pair distances (their sum, the sum of their
  squares, each row's sum): from the sorted column in O(n log n), as sums
  of non-negative terms, never from the pairs.
- moments of the response: computed once, in float64.

x is rounded to float32 as pairwise rounds it, and both the pair sums and
the moments are taken from those float32 values; the response is float64.
"""
import dataclasses

import numpy as np

import tolvek
from . import _engine
from ._convert import Source, check_integer, pair_count, permutation_rows

__all__ = ["dcor", "mantel", "DcorResult", "MantelResult"]

@dataclasses.dataclass(frozen=True, eq=False)
class DcorResult:
    """Per-feature distance correlation against one response.

    Attributes
    ----------
    statistic : ndarray
        dCor, the distance correlation (float64, one per feature).
    pvalue : ndarray
        The permutation test's p-value on n * dCov^2, NaN without
        permutations.
    dcov : ndarray
        dCov, the distance covariance (the square root of its V-statistic).
    features : list or None
        The features' names (a pandas input's columns), or None.
    """
    statistic: np.ndarray
    pvalue: np.ndarray
    dcov: np.ndarray
    features: list = None

    def to_frame(self):
        """The result as a pandas DataFrame, one row per feature."""
        import pandas as pd
        return pd.DataFrame({"statistic": self.statistic, "pvalue": self.pvalue,
                             "dcov": self.dcov}, index=self.features)


@dataclasses.dataclass(frozen=True, eq=False)
class MantelResult:
    """Per-feature Mantel statistic against one distance matrix.

    Attributes
    ----------
    statistic : ndarray
        Mantel's r, the Pearson correlation of the feature's pair distances
        with w's (float64, one per feature).
    pvalue : ndarray
        The one-sided permutation p-value, (1 + #{r_perm >= r}) / (R + 1).
    features : list or None
        The features' names (a pandas input's columns), or None.
    """
    statistic: np.ndarray
    pvalue: np.ndarray
    features: list = None

    def to_frame(self):
        """The result as a pandas DataFrame, one row per feature."""
        import pandas as pd
        return pd.DataFrame({"statistic": self.statistic, "pvalue": self.pvalue},
                            index=self.features)


def feature_names(x):
    """The features' names of a pandas input, None for anything else."""
    columns = getattr(x, "columns", None)
    if columns is not None and getattr(x, "ndim", 0) == 2:
        return list(columns)
    if getattr(x, "ndim", 0) == 1 and hasattr(x, "name") and hasattr(x, "to_numpy"):
        return [x.name]
    return None


def float32_features(x):
    """x as the (n, p) Fortran-ordered float32 matrix pairwise computes
    from: rounded as astype(np.float32) rounds, masked entries NaN."""
    source = Source(x)
    data = source.data
    if source.mask is None and data.dtype == np.float32 and data.flags.f_contiguous:
        return data
    return _engine.rounded(data, source.mask)


def _real_matrix(values, name):
    """An argument as a float64 ndarray, refused with errors naming it when
    it holds anything but finite real numbers."""
    if hasattr(values, "isna") and np.asarray(values.isna()).any():
        raise ValueError(f"{name} holds missing values")
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    array = np.ndarray.view(np.asarray(values), np.ndarray)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    array = array.astype(np.float64)
    if not np.isfinite(array).all():
        raise ValueError(f"{name} holds NaN or infinite values")
    return array


def _square_of_condensed(condensed, n):
    square = np.zeros((n, n))
    i, j = np.triu_indices(n, 1)
    square[i, j] = condensed
    square[j, i] = condensed
    return square


def pair_matrix(values, n, name):
    """A matrix of pair values as the square (n, n) float64 matrix: given
    condensed (n(n-1)/2 values in pair order) or square (symmetric, zero
    diagonal), finite; refused with errors naming `name`."""
    array = _real_matrix(values, name)
    pairs = pair_count(n)
    if array.ndim == 1:
        if array.shape[0] != pairs:
            raise ValueError(f"{name} must hold {pairs} pair values (n(n-1)/2 for the {n} rows of "
                             f"x) or be a square ({n}, {n}) matrix, not {array.shape[0]} values")
        return _square_of_condensed(array, n)
    if array.ndim != 2 or array.shape != (n, n):
        raise ValueError(f"{name} must be condensed ({pairs} values) or a square ({n}, {n}) "
                         f"matrix for the {n} rows of x, not of shape {array.shape}")
    if not np.array_equal(array, array.T):
        raise ValueError(f"{name} must be symmetric")
    if np.any(np.diagonal(array) != 0):
        raise ValueError(f"{name} must have a zero diagonal")
    return array


def response_distances(y, n):
    """The response's distances as a square float64 matrix: |y_i - y_j|
    for a vector, Euclidean distances between the rows of a matrix."""
    values = _real_matrix(y, "y")
    if values.ndim not in (1, 2):
        raise ValueError(f"y must be a vector or an (n, q) matrix, not {values.ndim}-D")
    if values.shape[0] != n:
        raise ValueError(f"y has {values.shape[0]} rows, but x has {n}")
    if values.ndim == 1:
        values = values[:, None]
    if values.shape[1] == 0:
        raise ValueError("y has no columns")
    squared = np.zeros((n, n))
    for column in values.T:
        difference = np.subtract.outer(column, column)
        squared += difference * difference
    return np.sqrt(squared)


def _condensed(square):
    return square[np.triu_indices(square.shape[0], 1)]


def double_centred(square):
    """B_ij = b_ij - b_i. / n - b_.j / n + b.. / n^2 of a symmetric b."""
    row_means = square.mean(axis=1)
    return square - row_means[:, None] - row_means[None, :] + row_means.mean()


def sorted_moments(xf):
    """Per feature of float32 columns, from the sorted column, in float64:
    (the sum of |x_i - x_j| over ordered pairs i != j, the sum of each
    row's sum squared, the sum of (x_i - x_j)^2 over ordered pairs, which
    features are finite).

    Each row's sum is the sum of its distances to the rows below it and to
    the rows above it, each built up gap by gap from non-negative terms
    (L_k = L_{k-1} + k * gap_k): no cancellation whatever the offset. The
    squares are 2n times the centred sum of squares."""
    n = xf.shape[0]
    values = xf.astype(np.float64)
    finite = np.isfinite(values).all(axis=0)
    values[:, ~finite] = 0.0
    ordered = np.sort(values, axis=0)
    gaps = np.diff(ordered, axis=0)
    below = np.arange(1, n, dtype=np.float64)[:, None]
    to_lower = np.zeros_like(ordered)
    to_lower[1:] = np.cumsum(below * gaps, axis=0)
    to_upper = np.zeros_like(ordered)
    to_upper[:-1] = np.cumsum(((n - below) * gaps)[::-1], axis=0)[::-1]
    row_sums = to_lower + to_upper
    centred = values - values.mean(axis=0)
    centred -= centred.mean(axis=0)
    squares = 2.0 * n * (centred * centred).sum(axis=0)
    return row_sums.sum(axis=0), (row_sums * row_sums).sum(axis=0), squares, finite


def distance_variance(total, row_squares, squares, n):
    """dVar^2 = (1/n^2) sum a_ij^2 - (2/n^3) sum a_i.^2 + a..^2 / n^4."""
    return squares / n**2 - 2.0 * row_squares / n**3 + (total / n**2) ** 2


def _observed_and_permuted(xf, w, rows, threads):
    """The observed sums and, given permutation rows, the permuted ones:
    the observed sums taken as the identity's column of the same call, so
    that a permutation that leaves the sums alone ties with them exactly."""
    if rows is None:
        return tolvek.pair_sums(xf, w, threads=threads), None
    identity = np.arange(xf.shape[0], dtype=rows.dtype)[None, :]
    sums = tolvek.pair_sums(xf, w, threads=threads, permutations=np.concatenate([identity, rows]))
    return sums[0], sums[1:]


def permutation_pvalues(observed, permuted):
    """(1 + #{S_perm >= S}) / (R + 1) per feature; NaN where S is NaN."""
    count = (permuted >= observed[None, :]).sum(axis=0)
    pvalues = (1.0 + count) / (permuted.shape[0] + 1.0)
    pvalues[np.isnan(observed)] = np.nan
    return pvalues


@dataclasses.dataclass(frozen=True)
class DcorResponse:
    """What every block of features needs of dcor's response: the
    double-centred distances, condensed, and its dVar^2."""
    centred: np.ndarray
    variance: float


@dataclasses.dataclass(frozen=True)
class MantelResponse:
    """What every block of features needs of mantel's w: the centred values,
    condensed, and their sum of squares."""
    centred: np.ndarray
    squares: float


def dcor_response(y, dist, n):
    if (y is None) == (dist is None):
        raise ValueError("give the response as exactly one of y (its values) and dist (its "
                         "distances)")
    if n < 2:
        raise ValueError(f"x must have at least 2 rows, not {n}")
    square = response_distances(y, n) if dist is None else pair_matrix(dist, n, "dist")
    centred = double_centred(square)
    return DcorResponse(_condensed(centred), float((centred * centred).sum() / n**2))


def mantel_response(w, n):
    if n < 3:
        raise ValueError(f"x must have at least 3 rows (2 pairs), not {n}")
    values = _condensed(pair_matrix(w, n, "w"))
    centred = values - values.mean()
    centred -= centred.mean()
    squares = float((centred * centred).sum())
    if squares == 0:
        raise ValueError("w is constant: its correlation with anything is undefined")
    return MantelResponse(centred, squares)


def dcor_permutations(permutations, n, seed):
    """dcor's permutation rows, None for permutations=0 (no test)."""
    if isinstance(permutations, (int, np.integer)) and not isinstance(
            permutations, (bool, np.bool_)) and permutations == 0:
        if seed is not None:
            raise ValueError("seed draws permutations, and permutations=0 asks for none")
        return None
    return permutation_rows(permutations, n, seed)


def dcor_block(xf, response, rows, threads=None):
    """(statistic, pvalue, dcov) of the float32 features xf."""
    n = xf.shape[0]
    observed, permuted = _observed_and_permuted(xf, response.centred, rows, threads)
    total, row_squares, squares, finite = sorted_moments(xf)
    x_variance = distance_variance(total, row_squares, squares, n)
    covariance = np.maximum(2.0 * observed / n**2, 0.0)
    product = x_variance * response.variance
    with np.errstate(invalid="ignore", divide="ignore"):
        statistic = np.where(product > 0, np.sqrt(covariance / np.sqrt(product)), 0.0)
    dcov = np.sqrt(covariance)
    if permuted is None:
        pvalue = np.full(xf.shape[1], np.nan)
    else:
        pvalue = permutation_pvalues(observed, permuted)
    for values in (statistic, dcov, pvalue):
        values[~finite | np.isnan(observed)] = np.nan
    return statistic, pvalue, dcov


def mantel_block(xf, response, rows, threads=None):
    """(statistic, pvalue) of the float32 features xf."""
    n = xf.shape[0]
    observed, permuted = _observed_and_permuted(xf, response.centred, rows, threads)
    total, _, squares, finite = sorted_moments(xf)
    pairs = pair_count(n)
    # Over the pairs i < j: sum d = total / 2, sum d^2 = squares / 2.
    d_squares = squares / 2.0 - (total / 2.0) ** 2 / pairs
    with np.errstate(invalid="ignore", divide="ignore"):
        statistic = observed / np.sqrt(d_squares * response.squares)
    statistic[~finite | ~(d_squares > 0)] = np.nan
    pvalue = permutation_pvalues(observed, permuted)
    pvalue[np.isnan(statistic)] = np.nan
    return statistic, pvalue


def dcor(x, y=None, dist=None, permutations=0, seed=None, threads=None):
    """Distance covariance and correlation of each feature with a response.

    For feature k with pair distances a_ij = |x_ik - x_jk| and the response's
    distances b_ij, A and B the double-centred n x n matrices, the
    V-statistics of Szekely, Rizzo and Bakirov (2007), as R's energy::dcov
    and energy::dcor report them:

        dCov^2 = (1/n^2) sum_ij A_ij B_ij = (2/n^2) sum_{i<j} a_ij B_ij
        dCor   = sqrt(dCov^2 / sqrt(dVar^2(x) dVar^2(y)))  (0 if either is 0)

    The first is one weighted pair sum; dVar^2(x) comes from the sorted
    column. With permutations, the p-value of the test on n * dCov^2 is
    (1 + #{T_perm >= T}) / (R + 1), as energy::dcov.test defines it.

    Parameters
    ----------
    x : array_like
        (n, p) or (n,): anything `pairwise` takes, rounded to float32 as it
        rounds. A feature holding NaN or +-Inf gets NaN throughout.
    y : array_like, optional
        The response's values: a vector of n (distances |y_i - y_j|) or an
        (n, q) matrix (Euclidean distances between its rows); finite.
    dist : array_like, optional
        Or the response's distances: condensed (n(n-1)/2 values in pair
        order, as scipy's ``pdist``) or square (n, n), symmetric with a zero
        diagonal; finite. Give exactly one of `y` and `dist`.
    permutations : int or array_like, optional
        0 (the default) for no test; a count R of permutations drawn from
        `seed`, or an (R, n) array of 0-based rows, each a permutation.
        Permutation r gives the statistic of ``x[rows[r]]`` against the
        response (the same as reordering the response by the inverse).
    seed : int or numpy Generator seed, optional
        Seeds numpy's ``default_rng`` for a count of permutations.
    threads : int, optional
        As for `pair_sums`.

    Returns
    -------
    DcorResult
        ``statistic`` (dCor), ``pvalue`` (NaN without permutations), ``dcov``
        (dCov), per feature; ``features``, a pandas input's column names.

    Raises
    ------
    TypeError
        When `x`, `y` or `dist` holds no real numbers.
    ValueError
        When neither or both of `y` and `dist` are given, either holds NaN,
        infinite or missing values, has the wrong number of rows or the
        wrong shape, a square `dist` is not symmetric or has a non-zero
        diagonal, or `permutations` are not permutations of the rows.

    Examples
    --------
    >>> x = np.array([[1.0, 5.0], [2.0, 3.0], [4.0, 4.0], [8.0, 1.0]])
    >>> result = tolvek.dcor(x, y=[1.0, 2.0, 3.0, 4.0])
    >>> np.round(result.statistic, 4)
    array([0.968 , 0.8573])
    """
    xf = float32_features(x)
    n = xf.shape[0]
    response = dcor_response(y, dist, n)
    rows = dcor_permutations(permutations, n, seed)
    if threads is not None:
        threads = check_integer(threads, "threads", 1)
    statistic, pvalue, dcov = dcor_block(xf, response, rows, threads)
    return DcorResult(statistic, pvalue, dcov, feature_names(x))


def mantel(x, w, permutations=999, seed=None, threads=None):
    """Mantel test of each feature's pair distances against a distance
    matrix w.

    Mantel's r is the Pearson correlation, over the N = n(n-1)/2 pairs, of
    the feature's distances d_ij = |x_ik - x_jk| with w_ij, as
    vegan::mantel computes it by default:

        r = (sum d w - N mean(d) mean(w)) / sqrt(sum (d - mean(d))^2 sum (w - mean(w))^2)

    The first sum is one weighted pair sum; the sums of d and d^2 come from
    the sorted column. The one-sided p-value is (1 + #{r_perm >= r}) /
    (R + 1).

    Parameters
    ----------
    x : array_like
        (n, p) or (n,), n >= 3: anything `pairwise` takes, rounded to
        float32 as it rounds. A feature holding NaN or +-Inf, or constant,
        gets NaN.
    w : array_like
        Condensed (n(n-1)/2 values in pair order, as scipy's ``pdist``) or
        square (n, n), symmetric with a zero diagonal; finite, not constant.
    permutations : int or array_like, optional
        A count R >= 1 of permutations drawn from `seed` (999), or an (R, n)
        array of 0-based rows, each a permutation. Permutation r gives the
        statistic of ``x[rows[r]]``: what vegan::mantel's matrix of
        permutations (1-based) does to its first argument.
    seed : int, optional
        Seeds numpy's ``default_rng`` for a count of permutations.
    threads : int, optional
        As for `pair_sums`.

    Returns
    -------
    MantelResult
        ``statistic`` (r) and ``pvalue`` per feature; ``features``, a pandas
        input's column names.

    Raises
    ------
    TypeError
        When `x` or `w` holds no real numbers.
    ValueError
        When `w` has the wrong length or shape, holds NaN, infinite or
        missing values, is constant, or a square `w` is not symmetric or has
        a non-zero diagonal; x has fewer than 3 rows; `permutations` is 0 or
        not permutations of the rows.

    Examples
    --------
    >>> x = np.array([[1.0, 5.0], [2.0, 3.0], [4.0, 4.0], [8.0, 1.0]])
    >>> w = [1.0, 3.0, 7.0, 2.0, 6.0, 4.0]
    >>> result = tolvek.mantel(x, w, permutations=99, seed=1)
    >>> np.round(result.statistic, 4)
    array([1.   , 0.677])
    """
    xf = float32_features(x)
    n = xf.shape[0]
    response = mantel_response(w, n)
    rows = permutation_rows(permutations, n, seed)
    if threads is not None:
        threads = check_integer(threads, "threads", 1)
    statistic, pvalue = mantel_block(xf, response, rows, threads)
    return MantelResult(statistic, pvalue, feature_names(x))
