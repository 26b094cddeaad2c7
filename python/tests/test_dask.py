# SPDX-License-Identifier: MIT
"""tolvek.dask.pairwise on a local cluster of worker processes: the same
bits as one call, outputs larger than the workers' memory, Zarr."""
import numpy as np
import pytest

import tolvek

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import tolvek.dask  # noqa: E402

WORKER_MEMORY = 300 * 2**20


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  memory_limit=WORKER_MEMORY, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


def random_x(n, p, seed=1):
    x = np.random.default_rng(seed).standard_normal((n, p)).astype(np.float32)
    x[0, 0] = np.nan
    x[1, 1] = -np.inf
    return x


@pytest.mark.parametrize("op", ["dist", "mult"])
def test_blocks_on_worker_processes_equal_one_call(client, op):
    x = random_x(50, 37)
    d = tolvek.dask.pairwise(x, op, features_per_block=8)
    assert d.shape == (1225, 37) and d.dtype == np.float32 and len(d.chunks[1]) == 5
    got = d.compute()
    assert got.tobytes() == tolvek.pairwise(x, op).tobytes()


def test_dask_array_input_with_rows_in_several_chunks(client):
    x = random_x(40, 21, seed=2)
    d = tolvek.dask.pairwise(da.from_array(x, chunks=(7, 5)), "dist")
    assert d.compute().tobytes() == tolvek.pairwise(x, "dist").tobytes()


def test_threaded_scheduler_equals_one_call():
    x = random_x(30, 50, seed=3)
    d = tolvek.dask.pairwise(x, "mult", features_per_block=7)
    got = d.compute(scheduler="threads")
    assert got.tobytes() == tolvek.pairwise(x, "mult").tobytes()


def test_default_blocks_respect_the_worker_memory_limit(client):
    n = 300
    pairs = n * (n - 1) // 2
    block = tolvek.dask.default_features_per_block(n, 100000)
    assert 1 <= block and block * pairs * 4 <= WORKER_MEMORY // 4


def test_reduction_of_an_output_larger_than_the_workers_memory(client):
    n, p = 300, 8000  # 1.43 GB of output, against 2 x 300 MiB of workers
    x = np.random.default_rng(4).uniform(-1, 1, (n, p)).astype(np.float32)
    d = tolvek.dask.pairwise(x, "dist")
    assert d.nbytes > 2 * 2 * WORKER_MEMORY
    sums = d.sum(axis=1, dtype=np.float64).compute()
    want = np.zeros(n * (n - 1) // 2)
    for start in range(0, p, 1000):
        want += tolvek.pairwise(x[:, start:start + 1000], "dist").sum(axis=1, dtype=np.float64)
    np.testing.assert_allclose(sums, want, rtol=1e-9)


def test_zarr_round_trip_keeps_every_bit(client, tmp_path):
    pytest.importorskip("zarr")
    x = random_x(25, 19, seed=5)
    d = tolvek.dask.pairwise(x, "dist", features_per_block=4)
    d.to_zarr(str(tmp_path / "d.zarr"))
    back = da.from_zarr(str(tmp_path / "d.zarr")).compute()
    assert back.dtype == np.float32
    assert back.tobytes() == tolvek.pairwise(x, "dist").tobytes()


@pytest.mark.parametrize("n,p", [(1, 5), (6, 0)])
def test_nothing_to_compute(n, p):
    d = tolvek.dask.pairwise(np.ones((n, p), dtype=np.float32))
    assert d.shape == (n * (n - 1) // 2, p)
    assert d.compute().shape == (n * (n - 1) // 2, p)


def test_masked_entries_become_nan_as_in_one_call():
    x = np.ma.array([[1., 2.], [3., 4.], [5., 6.]], mask=[[0, 1], [0, 0], [0, 0]])
    got = tolvek.dask.pairwise(x, "dist").compute(scheduler="threads")
    assert got.tobytes() == tolvek.pairwise(x, "dist").tobytes()
    assert np.isnan(got[0, 1]) and np.isnan(got[1, 1]) and got[2, 1] == 2
    chunked = da.from_array(x, chunks=(2, 1), asarray=False)
    assert chunked.compute(scheduler="threads").mask.any()
    got = tolvek.dask.pairwise(chunked, "dist").compute(scheduler="threads")
    assert got.tobytes() == tolvek.pairwise(x, "dist").tobytes()


@pytest.mark.parametrize("shift", [None, "midpoint", "median", "given"])
def test_float64_with_every_shift_equals_one_call(shift):
    x = 1e9 + np.random.default_rng(6).uniform(-10, 10, (40, 9))
    x[3, 2] = 5e9   # an outlier: the median keeps the others' differences
    if shift == "given":
        shift = np.round(x[0])
    want = tolvek.pairwise(x, "dist", shift=shift).tobytes()
    for given in (x, da.from_array(x, chunks=(13, 4))):
        got = tolvek.dask.pairwise(given, "dist", features_per_block=2, shift=shift)
        assert got.compute(scheduler="threads").tobytes() == want


def test_unknown_chunk_sizes_are_refused_with_a_way_out():
    x = da.from_array(np.ones((6, 2), np.float32), chunks=(3, 2))
    unknown = x[x[:, 0] > 0]
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        tolvek.dask.pairwise(unknown)


@pytest.mark.parametrize("error,value", [(TypeError, float("nan")), (TypeError, float("inf")),
                                         (TypeError, 2.7), (TypeError, "4"), (TypeError, True),
                                         (ValueError, 0)])
def test_features_per_block_must_be_a_positive_integer(error, value):
    with pytest.raises(error, match="features_per_block"):
        tolvek.dask.pairwise(np.ones((4, 3), np.float32), features_per_block=value)


def test_a_block_that_cannot_fit_a_worker_is_refused_before_computing(client):
    n = 7000  # one feature: 93 MiB, over a quarter of the workers' 300 MiB
    with pytest.raises(ValueError, match="more than a quarter of the workers' memory limit"):
        tolvek.dask.default_features_per_block(n, 2)
    x = np.ones((n, 2), np.float32)
    with pytest.raises(ValueError, match="7000 rows"):
        tolvek.dask.pairwise(x)
    # An explicit block size is held to the default's rule: 13 features of
    # 17 MiB are within the limit itself but over its quarter.
    with pytest.raises(ValueError, match="more than a quarter of a worker's memory limit"):
        tolvek.dask.pairwise(np.ones((3000, 100), np.float32), features_per_block=13)
    assert tolvek.dask.pairwise(np.ones((3000, 100), np.float32), features_per_block=4) \
        .chunks[1][0] == 4


def statistics_case(seed=6):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((40, 23))
    x[3, 4] = np.nan
    y = rng.standard_normal((40, 2))
    w = np.sqrt(((y[:, None] - y[None]) ** 2).sum(axis=2))
    return x, y, w


def test_dcor_and_mantel_on_worker_processes_equal_one_call(client):
    pd = pytest.importorskip("pandas")
    x, y, w = statistics_case()
    frame = pd.DataFrame(x, columns=[f"f{k}" for k in range(23)])
    got = tolvek.dask.dcor(frame, y=y, permutations=29, seed=3, features_per_block=5)
    want = tolvek.dcor(x, y=y, permutations=29, seed=3)
    for field in ("statistic", "pvalue", "dcov"):
        assert getattr(got, field).tobytes() == getattr(want, field).tobytes(), field
    assert got.features == list(frame.columns)
    got = tolvek.dask.mantel(da.from_array(x, chunks=(9, 4)), w, permutations=29, seed=3)
    want = tolvek.mantel(x, w, permutations=29, seed=3)
    assert got.statistic.tobytes() == want.statistic.tobytes()
    assert got.pvalue.tobytes() == want.pvalue.tobytes()
    assert got.features is None


def test_dcor_from_zarr_keeps_its_feature_chunks(client, tmp_path):
    zarr = pytest.importorskip("zarr")
    x, y, w = statistics_case(seed=7)
    stored = zarr.open(str(tmp_path / "x.zarr"), mode="w", shape=x.shape, chunks=(40, 6),
                       dtype=np.float32)
    stored[:] = x
    want = tolvek.dcor(x.astype(np.float32), dist=w, permutations=19, seed=4)
    for form in (da.from_zarr(str(tmp_path / "x.zarr")), stored):
        got = tolvek.dask.dcor(form, dist=w, permutations=19, seed=4)
        assert got.statistic.tobytes() == want.statistic.tobytes()
        assert got.pvalue.tobytes() == want.pvalue.tobytes()


def test_the_response_and_the_permutations_are_one_key_each():
    x, y, w = statistics_case(seed=8)
    blocks, names = tolvek.dask._statistic_input(x, 3)
    response = tolvek._stats.mantel_response(w, 40)
    rows = tolvek._convert.permutation_rows(50, 40, seed=1)
    parts = tolvek.dask._statistic_parts(tolvek.dask._mantel_part, blocks,
                                         (response.centred, response.squares), rows)
    assert len(parts) == 8
    graph = {}
    for part in parts:
        graph.update(dict(part.__dask_graph__()))
    held = [value for value in graph.values() if isinstance(value, np.ndarray)]
    assert sum(value is response.centred for value in held) == 1
    assert sum(value is rows for value in held) == 1


def test_dask_statistics_refuse_bad_input_before_computing():
    x, y, w = statistics_case(seed=9)
    with pytest.raises(ValueError, match="w must hold 780 pair values"):
        tolvek.dask.mantel(x, w[0])
    with pytest.raises(ValueError, match="y has 39 rows, but x has 40"):
        tolvek.dask.dcor(da.from_array(x), y=y[1:])
    with pytest.raises(ValueError, match="permutations row 0 repeats"):
        tolvek.dask.dcor(x, y=y, permutations=np.zeros((1, 40), int))
    with pytest.raises(ValueError, match="features_per_block must be at least 1"):
        tolvek.dask.mantel(da.from_array(x), w, features_per_block=0)


@pytest.mark.parametrize("form", ["vector", "matrix", "permuted vector", "permuted matrix"])
def test_pair_sums_on_worker_processes_equal_one_call(client, form):
    x = random_x(30, 23, seed=11)
    rng = np.random.default_rng(12)
    w = rng.standard_normal(435) if "vector" in form else rng.standard_normal((435, 3))
    rows = tolvek._convert.permutation_rows(7, 30, seed=5) if "permuted" in form else None
    got = tolvek.dask.pair_sums(da.from_array(x, chunks=(11, 5)), w, permutations=rows)
    want = tolvek.pair_sums(x, w, permutations=rows)
    assert got.shape == want.shape
    computed = got.compute()
    assert computed.dtype == np.float64 and computed.tobytes() == want.tobytes()


@pytest.mark.parametrize("op,shift", [("dist", "median"), ("dist", "given"), ("mult", None)])
def test_pair_sums_of_float64_blocks_with_a_shift_equal_one_call(op, shift):
    x = np.random.default_rng(13).normal(1e4, 1.0, (25, 9))
    if shift == "given":
        shift = x[3]
    w = np.random.default_rng(14).standard_normal(300)
    got = tolvek.dask.pair_sums(x, w, op, shift=shift, permutations=4, seed=2,
                                features_per_block=4)
    assert got.chunks == ((4,), (4, 4, 1))
    want = tolvek.pair_sums(x, w, op, shift=shift, permutations=4, seed=2)
    assert got.compute().tobytes() == want.tobytes()


def test_pair_sums_from_zarr_sends_the_weights_and_permutations_once(tmp_path):
    zarr = pytest.importorskip("zarr")
    x = random_x(20, 14, seed=15)
    stored = zarr.open(str(tmp_path / "x.zarr"), mode="w", shape=x.shape, chunks=(20, 4),
                       dtype=np.float32)
    stored[:] = x
    w = np.random.default_rng(16).standard_normal(190)
    got = tolvek.dask.pair_sums(stored, w, permutations=3, seed=9)
    assert got.chunks == ((3,), (4, 4, 4, 2))
    held = [value for value in dict(got.__dask_graph__()).values()
            if isinstance(value, np.ndarray)]
    assert sum(value.shape == (190,) for value in held) == 1
    assert sum(value.shape == (3, 20) for value in held) == 1
    assert got.compute().tobytes() == tolvek.pair_sums(x, w, permutations=3, seed=9).tobytes()


def test_dask_pair_sums_refuse_bad_input_before_computing():
    x = random_x(20, 6, seed=17)
    w = np.ones(190)
    for bad, message in [(np.ones(189), "w must have 190 rows"),
                         (np.full(190, np.nan), "w holds NaN or infinite values")]:
        with pytest.raises(ValueError, match=message):
            tolvek.dask.pair_sums(x, bad)
    with pytest.raises(ValueError, match="permutations row 0 repeats"):
        tolvek.dask.pair_sums(x, w, permutations=np.zeros((1, 20), int))
    with pytest.raises(ValueError, match="shift applies to op='dist' only"):
        tolvek.dask.pair_sums(x, w, "mult", shift="median")
    with pytest.raises(ValueError, match="features_per_block must be at least 1"):
        tolvek.dask.pair_sums(da.from_array(x), w, features_per_block=0)
