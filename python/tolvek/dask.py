# SPDX-License-Identifier: MIT
"""tolvek on Dask: the output split into blocks of features, one library
call per block, on whichever worker Dask chooses.

    import tolvek.dask
    d = tolvek.dask.pairwise(x, op="dist")   # dask array, (n(n-1)/2, p) float32
    d.sum(axis=1).compute()                  # city-block distances

Each worker process loads the library itself when it first runs a block,
picking its layer as tolvek.load() does there; what travels is the
module-level function and numpy blocks, never a ctypes object.
"""
import math

import numpy as np

import dask
import dask.array as da

import tolvek
from tolvek import _stats
from tolvek._convert import (Source, check_integer, check_op, check_sizes, pair_count,
                             permutation_rows)

__all__ = ["pairwise", "pair_sums", "default_features_per_block", "dcor", "mantel"]

TARGET_BLOCK_BYTES = 128 * 2**20


def _worker_memory_limit():
    """The smallest worker memory limit of the current distributed client,
    or None without a client or a limit."""
    try:
        from distributed import get_client
        client = get_client()
    except (ImportError, ValueError):
        return None
    limits = [w.get("memory_limit") or 0 for w in client.scheduler_info()["workers"].values()]
    limits = [limit for limit in limits if limit > 0]
    return min(limits) if limits else None


def _feature_bytes(n):
    return max(pair_count(n), 1) * 4


def _too_large(n, limit):
    return ValueError(
        f"one feature's output for {n} rows is {_feature_bytes(n) / 2**20:.0f} MiB, more than a "
        f"quarter of the workers' memory limit ({limit / 2**20:.0f} MiB): a block cannot be "
        f"smaller than one feature, so use fewer rows or workers with more memory")


def default_features_per_block(n, p, target_bytes=TARGET_BLOCK_BYTES):
    """The default number of features per output block.

    Parameters
    ----------
    n, p : int
        Rows and features of the input.
    target_bytes : int, optional
        The output bytes a block aims at (128 MiB).

    Returns
    -------
    int
        Features per block: a block near `target_bytes` and at most a
        quarter of the smallest worker memory limit of the current
        distributed client, when there is one; between 1 and `p`.

    Raises
    ------
    ValueError
        When even one feature's output is over that quarter.

    Examples
    --------
    >>> tolvek.dask.default_features_per_block(1000, 400, target_bytes=2**23)
    4
    """
    budget = target_bytes
    limit = _worker_memory_limit()
    if limit is not None:
        if _feature_bytes(n) > limit // 4:
            raise _too_large(n, limit)
        budget = min(budget, limit // 4)
    return int(max(1, min(p, budget // _feature_bytes(n))))


def _check_block(features_per_block, n):
    """An explicit block size, held to the default's rule: a block's output
    at most a quarter of the smallest worker memory limit, which leaves room
    for its input, its result being reduced and Dask's own copies."""
    features_per_block = check_integer(features_per_block, "features_per_block", 1)
    limit = _worker_memory_limit()
    block_bytes = features_per_block * _feature_bytes(n)
    if limit is not None and block_bytes > limit // 4:
        raise ValueError(f"a block of {features_per_block} features for {n} rows is "
                         f"{block_bytes / 2**20:.0f} MiB, more than a quarter of a worker's "
                         f"memory limit ({limit / 2**20:.0f} MiB)")
    return features_per_block


def _feature_matrix(x):
    """A dask array as the (n, p) matrix of features pairwise takes, a 1-D
    array one feature; refused when its sizes are unknown, it holds no real
    numbers or it has more than two axes."""
    if any(math.isnan(size) for size in x.shape):
        raise ValueError("x has unknown chunk sizes: call x.compute_chunk_sizes() first")
    if np.dtype(x.dtype).kind not in "biuf":
        raise TypeError(f"x must hold real numbers, not {x.dtype}")
    if x.ndim == 1:
        x = x[:, None]
    if x.ndim != 2:
        raise ValueError(f"x must be 2-D (rows x features) or 1-D (one feature), not {x.ndim}-D")
    return x


def _feature_blocks(x, op, shift):
    """x as pairwise takes it on Dask: a dask array (rows of any chunks, a
    1-D array one feature) or a Source's data (masked where it has a mask),
    with the shift a worker applies to each block (a name, or None) and the
    given per-feature reference (or None); the sizes checked."""
    check_op(op)
    if shift is not None and op != "dist":
        raise ValueError("shift applies to op='dist' only: products change with a shift")
    reference = None
    if isinstance(x, da.Array):
        x = _feature_matrix(x)
        if shift is not None and not isinstance(shift, str):
            reference = np.asarray(shift)
            if reference.shape != (x.shape[1],):
                raise ValueError(f"shift must hold one value per feature ({x.shape[1]}), not "
                                 f"shape {reference.shape}")
            shift = None
    else:
        source = Source(x, shift)
        x = source.data if source.mask is None else np.ma.MaskedArray(source.data, source.mask)
        reference, shift = source.reference, None
    check_sizes(*(int(size) for size in x.shape))
    return x, shift, reference


def _rechunked(x, n, block):
    """x in chunks of all n rows and `block` features."""
    if isinstance(x, da.Array):
        return x.rechunk((n, block))
    return da.from_array(x, chunks=(n, block), asarray=False)


def _block(x_block, op, shift, reference_block=None):
    if reference_block is not None:
        shift = reference_block.ravel()
    return tolvek.pairwise(x_block, op, threads=1, shift=shift)


def pairwise(x, op="dist", features_per_block=None, shift=None):
    """Like tolvek.pairwise(x, op, shift=shift), as a dask array chunked
    along features, one library call per block on whichever worker Dask
    chooses.

    Parameters
    ----------
    x : dask.array.Array or array_like
        (n, p) or (n,), anything `tolvek.pairwise` takes, converted the same
        way and with the same bits. A dask array's rows are gathered into one
        chunk; each block is converted on its worker, and a numpy array is
        never copied whole.
    op : {"dist", "mult"}
    features_per_block : int, optional
        Features per output block; the default is
        `default_features_per_block`, and an explicit one is held to the
        same quarter of the workers' memory limit.
    shift : {None, "midpoint", "median"} or array_like, optional
        As for `tolvek.pairwise`; every block holds whole columns, so a
        reference chosen on a worker is the one the whole column gives.

    Returns
    -------
    dask.array.Array
        (n(n-1)/2, p) float32, chunked along features.

    Raises
    ------
    TypeError, ValueError
        As `tolvek.pairwise` for `x`, `op` and `shift`; for a
        `features_per_block` that is not a positive integer or whose block
        is over a quarter of the workers' memory limit; for a dask array of
        unknown chunk sizes.

    Examples
    --------
    >>> x = np.arange(12, dtype=np.float32).reshape(4, 3)
    >>> d = tolvek.dask.pairwise(x, "dist", features_per_block=2)
    >>> d.chunks
    ((6,), (2, 1))
    >>> bool((d.compute() == tolvek.pairwise(x, "dist")).all())
    True
    """
    x, shift, reference = _feature_blocks(x, op, shift)
    n, p = (int(size) for size in x.shape)
    pairs = pair_count(n)
    if features_per_block is None:
        block = default_features_per_block(n, p)
    else:
        block = _check_block(features_per_block, n)
    x = _rechunked(x, n, block)
    if pairs == 0 or p == 0:
        return da.zeros((pairs, p), dtype=np.float32, chunks=(pairs, block))
    extra = () if reference is None else (da.from_array(reference[None, :], chunks=(1, block)),)
    return da.map_blocks(_block, x, op, shift, *extra, chunks=((pairs,), x.chunks[1]),
                         dtype=np.float32, meta=np.empty((0, 0), dtype=np.float32))


# Features per block of dcor and mantel when neither the call nor a dask
# input's chunks say: a block's task is then seconds of pair sums at a few
# hundred rows and 999 permutations, long beside Dask's overhead per task.
STATISTIC_FEATURES_PER_BLOCK = 256


def _statistic_input(x, features_per_block):
    """x as a dask array of float32-convertible (n, block) chunks, one chunk
    of rows, and the features' names (None for a dask or Zarr input)."""
    names = None
    if not isinstance(x, da.Array):
        if type(x).__module__.split(".")[0] == "zarr":
            x = da.from_array(x, chunks=x.chunks)
        else:
            names = _stats.feature_names(x)
            x = _stats.float32_features(x)
            block = features_per_block or STATISTIC_FEATURES_PER_BLOCK
            x = da.from_array(x, chunks=(x.shape[0], min(block, max(x.shape[1], 1))))
    x = _feature_matrix(x)
    check_sizes(*x.shape)
    features = x.chunks[1] if features_per_block is None else check_integer(
        features_per_block, "features_per_block", 1)
    return x.rechunk((x.shape[0], features)), names


def _dcor_part(x_block, centred, variance, rows):
    return np.stack(_stats.dcor_block(_stats.float32_features(x_block),
                                      _stats.DcorResponse(centred, variance), rows, threads=1))


def _mantel_part(x_block, centred, squares, rows):
    return np.stack(_stats.mantel_block(_stats.float32_features(x_block),
                                        _stats.MantelResponse(centred, squares), rows, threads=1))


def _statistic_parts(part, x, response, rows):
    """One delayed task per block of features. The response's arrays and the
    permutation rows are one key each in the graph, so each worker receives
    them once, whatever the number of blocks it computes."""
    centred = dask.delayed(response[0], pure=True)
    scalar = response[1]
    rows = dask.delayed(rows, pure=True)
    compute = dask.delayed(part, pure=True)
    return [compute(block, centred, scalar, rows) for block in x.to_delayed().ravel()]


def dcor(x, y=None, dist=None, permutations=0, seed=None, features_per_block=None):
    """Like tolvek.dcor, block of features by block of features on whichever
    workers Dask chooses, with the same bits.

    Parameters
    ----------
    x : dask.array.Array, zarr.Array or array_like
        (n, p) or (n,). A dask array (``da.from_zarr`` included) keeps its
        chunks along features and has its rows gathered into one chunk;
        each block is rounded to float32 on its worker. Anything else is
        rounded as `tolvek.dcor` rounds it, and a pandas input's column
        names are kept.
    y, dist, permutations, seed
        As for `tolvek.dcor`, checked and prepared here: the double-centred
        response distances and the permutation rows are sent to each worker
        once.
    features_per_block : int, optional
        Features per task: a dask input's own chunks by default, else 256.

    Returns
    -------
    tolvek.DcorResult
        Computed: ``statistic``, ``pvalue``, ``dcov`` per feature.

    Examples
    --------
    >>> x = np.arange(24, dtype=np.float64).reshape(6, 4) ** 2 % 7
    >>> result = tolvek.dask.dcor(x, y=np.arange(6.0), features_per_block=3)
    >>> bool((result.statistic == tolvek.dcor(x, y=np.arange(6.0)).statistic).all())
    True
    """
    x, names = _statistic_input(x, features_per_block)
    n = x.shape[0]
    response = _stats.dcor_response(y, dist, n)
    rows = _stats.dcor_permutations(permutations, n, seed)
    parts = _statistic_parts(_dcor_part, x, (response.centred, response.variance), rows)
    statistic, pvalue, dcov = np.concatenate(dask.compute(*parts), axis=1)
    return _stats.DcorResult(statistic, pvalue, dcov, names)


def mantel(x, w, permutations=999, seed=None, features_per_block=None):
    """Like tolvek.mantel, block of features by block of features on
    whichever workers Dask chooses, with the same bits.

    Parameters
    ----------
    x : dask.array.Array, zarr.Array or array_like
        As for `dcor`.
    w, permutations, seed
        As for `tolvek.mantel`, checked and prepared here: the centred w and
        the permutation rows are sent to each worker once.
    features_per_block : int, optional
        As for `dcor`.

    Returns
    -------
    tolvek.MantelResult
        Computed: ``statistic`` and ``pvalue`` per feature.
    """
    x, names = _statistic_input(x, features_per_block)
    n = x.shape[0]
    response = _stats.mantel_response(w, n)
    rows = permutation_rows(permutations, n, seed)
    parts = _statistic_parts(_mantel_part, x, (response.centred, response.squares), rows)
    statistic, pvalue = np.concatenate(dask.compute(*parts), axis=1)
    return _stats.MantelResult(statistic, pvalue, names)


def _sums_block(x_block, w, op, shift, rows, reference_block=None):
    if reference_block is not None:
        shift = reference_block.ravel()
    return tolvek.pair_sums(x_block, w, op, threads=1, shift=shift, permutations=rows)


def pair_sums(x, w, op="dist", shift=None, permutations=None, seed=None, features_per_block=None):
    """Like tolvek.pair_sums, as a dask array chunked along features, one
    call per block of features on whichever worker Dask chooses, with the
    same bits.

    Parameters
    ----------
    x : dask.array.Array, zarr.Array or array_like
        As for `pairwise` (a Zarr array through ``da.from_zarr``, or
        directly).
    w, op, shift, permutations, seed
        As for `tolvek.pair_sums`, checked here: the weights and the
        permutation rows are one key each in the graph, so each worker
        receives them once, whatever the number of blocks it computes.
    features_per_block : int, optional
        Features per task: a dask input's own chunks by default, else 256.

    Returns
    -------
    dask.array.Array
        float64, shaped as `tolvek.pair_sums` gives, chunked along the
        features' axis.

    Examples
    --------
    >>> x = np.arange(24, dtype=np.float64).reshape(6, 4) ** 2 % 7
    >>> w = np.arange(15.0)
    >>> s = tolvek.dask.pair_sums(x, w, permutations=5, seed=1, features_per_block=3)
    >>> s.chunks
    ((5,), (3, 1))
    >>> bool((s.compute() == tolvek.pair_sums(x, w, permutations=5, seed=1)).all())
    True
    """
    if type(x).__module__.split(".")[0] == "zarr":
        x = da.from_array(x, chunks=x.chunks)
    given_chunks = isinstance(x, da.Array)
    x, shift, reference = _feature_blocks(x, op, shift)
    n, p = (int(size) for size in x.shape)
    pairs = pair_count(n)
    weights, vector = tolvek._weights_of(w, n, pairs)
    if not np.isfinite(weights).all():
        raise ValueError("w holds NaN or infinite values")
    rows = None if permutations is None else permutation_rows(permutations, n, seed)
    if features_per_block is not None:
        block = check_integer(features_per_block, "features_per_block", 1)
    elif given_chunks:
        block = max(x.chunks[1]) if x.chunks[1] else 1
    else:
        block = STATISTIC_FEATURES_PER_BLOCK
    x = _rechunked(x, n, max(1, min(block, max(p, 1))))
    weights = weights[:, 0] if vector else weights
    sent_weights = dask.delayed(weights, pure=True)
    sent_rows = dask.delayed(rows, pure=True)
    compute = dask.delayed(_sums_block, pure=True)
    columns = () if vector else (weights.shape[1],)
    lead = () if rows is None else (rows.shape[0],)
    starts = np.cumsum((0,) + x.chunks[1])
    parts = []
    for index, x_block in enumerate(x.to_delayed().ravel()):
        features = x.chunks[1][index]
        extra = () if reference is None else (reference[starts[index]:starts[index + 1]],)
        part = compute(x_block, sent_weights, op, shift, sent_rows, *extra)
        parts.append(da.from_delayed(part, lead + (features,) + columns, dtype=np.float64))
    if not parts:
        return da.zeros(lead + (p,) + columns, dtype=np.float64)
    return da.concatenate(parts, axis=len(lead))
