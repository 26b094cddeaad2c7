# SPDX-License-Identifier: MIT
"""tolvek on Dask: the output split into blocks of features, one library
call per block, on whichever worker Dask chooses.

    import tolvek.dask
    d = tolvek.dask.pairwise(x, op="dist")   # dask array, (n(n-1)/2, p) float32
    d.sum(axis=1).compute()                  # city-block distances

Each worker process loads the library itself when it first runs a block;
what travels is the module-level function and numpy blocks, never a ctypes
object.
"""
import numpy as np

import dask.array as da

import tolvek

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


def default_features_per_block(n, p, target_bytes=TARGET_BLOCK_BYTES):
    """Features per block so that one output block is near target_bytes and
    at most a quarter of a worker's memory limit, when one is known."""
    pairs = n * (n - 1) // 2
    budget = target_bytes
    limit = _worker_memory_limit()
    if limit is not None:
        budget = min(budget, limit // 4)
    per_feature = max(pairs, 1) * 4
    return int(max(1, min(p, budget // per_feature)))


def _block(x_block, op):
    return tolvek.pairwise(x_block, op)


def pairwise(x, op="dist", features_per_block=None):
    """Like tolvek.pairwise(x, op), as a dask array chunked along features.

    x: a numpy or dask array (n, p); its rows are gathered into one chunk.
    features_per_block: features per output block (default: see
    default_features_per_block).
    """
    if op not in ("dist", "mult"):
        raise ValueError(f"op must be 'dist' or 'mult', not {op!r}")
    if not isinstance(x, da.Array):
        x = np.asarray(x)
    if x.ndim != 2:
        raise ValueError(f"x must be 2-D (rows x features), not {x.ndim}-D")
    n, p = (int(size) for size in x.shape)
    pairs = n * (n - 1) // 2
    if pairs > 2**31 - 1:
        raise ValueError(f"x has {pairs} pairs of rows; at most 2^31 - 1 (n <= 65536)")
    if features_per_block is None:
        features_per_block = default_features_per_block(n, p)
    if int(features_per_block) < 1:
        raise ValueError(f"features_per_block must be at least 1, not {features_per_block}")
    block = int(features_per_block)
    if isinstance(x, da.Array):
        x = x.rechunk((n, block))
    else:
        x = da.from_array(x, chunks=(n, block))
    if pairs == 0 or p == 0:
        return da.zeros((pairs, p), dtype=np.float32, chunks=(pairs, block))
    return x.map_blocks(_block, op, chunks=((pairs,), x.chunks[1]), dtype=np.float32,
                        meta=np.empty((0, 0), dtype=np.float32))
