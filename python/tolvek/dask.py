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

import dask.array as da

import tolvek
from tolvek._convert import as_input, check_integer, check_op, check_sizes, pair_count

__all__ = ["pairwise", "default_features_per_block"]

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
    """Features per block so that one output block is near target_bytes and
    at most a quarter of a worker's memory limit, when one is known. Raises
    ValueError when even one feature is over that quarter."""
    budget = target_bytes
    limit = _worker_memory_limit()
    if limit is not None:
        if _feature_bytes(n) > limit // 4:
            raise _too_large(n, limit)
        budget = min(budget, limit // 4)
    return int(max(1, min(p, budget // _feature_bytes(n))))


def _check_block(features_per_block, n):
    features_per_block = check_integer(features_per_block, "features_per_block", 1)
    limit = _worker_memory_limit()
    block_bytes = features_per_block * _feature_bytes(n)
    if limit is not None and block_bytes > limit:
        raise ValueError(f"a block of {features_per_block} features for {n} rows is "
                         f"{block_bytes / 2**20:.0f} MiB, more than a worker's memory limit "
                         f"({limit / 2**20:.0f} MiB)")
    return features_per_block


def _block(x_block, op):
    return tolvek.pairwise(x_block, op, threads=1)


def pairwise(x, op="dist", features_per_block=None):
    """Like tolvek.pairwise(x, op), as a dask array chunked along features.

    x: a dask array (n, p) or anything tolvek.pairwise takes, converted the
    same way (masked entries and pandas' NA become NaN; for op="dist" the
    columns of non-float32 input are shifted first). A dask array's rows
    are gathered into one chunk, and each block is converted on its worker.
    features_per_block: features per output block (default: see
    default_features_per_block).
    """
    check_op(op)
    if isinstance(x, da.Array):
        if any(math.isnan(size) for size in x.shape):
            raise ValueError("x has unknown chunk sizes: call x.compute_chunk_sizes() first")
        if np.dtype(x.dtype).kind not in "biuf":
            raise TypeError(f"x must hold real numbers, not {x.dtype}")
        if x.ndim != 2:
            raise ValueError(f"x must be 2-D (rows x features), not {x.ndim}-D")
    else:
        x = as_input(x, op)
    n, p = (int(size) for size in x.shape)
    check_sizes(n, p)
    pairs = pair_count(n)
    if features_per_block is None:
        block = default_features_per_block(n, p)
    else:
        block = _check_block(features_per_block, n)
    if isinstance(x, da.Array):
        x = x.rechunk((n, block))
    else:
        x = da.from_array(x, chunks=(n, block))
    if pairs == 0 or p == 0:
        return da.zeros((pairs, p), dtype=np.float32, chunks=(pairs, block))
    return x.map_blocks(_block, op, chunks=((pairs,), x.chunks[1]), dtype=np.float32,
                        meta=np.empty((0, 0), dtype=np.float32))
