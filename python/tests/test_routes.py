# SPDX-License-Identifier: MIT
"""The products' route through BLAS against a float64 reference sum and
against pair_sums, its choice, and the sorted distance covariance against a
plain double-centred reference."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tolvek
from tolvek import _routes

ROOT = pathlib.Path(__file__).resolve().parents[2]


def float32_products(x32):
    """(N, p): x_i * x_j rounded to float32 for every pair i < j, in pair
    order, from numpy's own float32 multiplication."""
    i, j = np.triu_indices(x32.shape[0], 1)
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        return x32[i] * x32[j]


def reference_sums(x32, w):
    """The float64 sums of the float32 products times the weights, and the
    sums of their absolute values: the bound's S_ref and scale."""
    terms = float32_products(x32).astype(np.float64)
    return terms.T @ w, np.abs(terms).T @ np.abs(w)


SHAPES = [(n, p, m) for n in (1, 2, 3, 20, 300) for p in (1, 37) for m in (1, 4)]


@pytest.mark.parametrize("n, p, m", SHAPES)
@pytest.mark.parametrize("offset", [0.0, 1000.0])
def test_blas_sums_within_the_bound(n, p, m, offset):
    rng = np.random.default_rng(n * 100 + p * 10 + m)
    x32 = (rng.standard_normal((n, p)) + offset).astype(np.float32)
    w = rng.standard_normal((n * (n - 1) // 2, m))
    sums = _routes.products_through_blas(x32, w)
    exact, scale = reference_sums(x32, w)
    assert sums.shape == (p, m) and sums.dtype == np.float64
    assert np.all(np.abs(sums - exact) <= 1e-7 * scale)
    fused = tolvek.pair_sums(x32, w, op="mult")
    assert np.all(np.abs(sums - fused) <= 2e-7 * scale)


def test_blas_sums_over_every_block_and_stack_size():
    # rows spread over several blocks of the triangle, weight columns over
    # several stacked products, the last of each short
    rng = np.random.default_rng(7)
    n, p, m = 301, 5, 7
    x32 = rng.standard_normal((n, p)).astype(np.float32)
    w = rng.standard_normal((n * (n - 1) // 2, m))
    exact, scale = reference_sums(x32, w)
    for block_rows, stack_bytes in [(1, 8), (32, 8 * 32 * n * 3), (100, 1 << 30), (400, 1 << 30)]:
        sums = _routes._blas_sums(x32.astype(np.float64), w, block_rows, stack_bytes)
        assert np.all(np.abs(sums - exact) <= 1e-7 * scale), (block_rows, stack_bytes)


def test_vector_weights_and_one_feature():
    rng = np.random.default_rng(3)
    x32 = rng.standard_normal(40).astype(np.float32)
    w = rng.standard_normal(40 * 39 // 2)
    sums = _routes.products_through_blas(x32, w)
    assert sums.shape == (1,)  # as pair_sums gives for one feature
    exact, scale = reference_sums(x32[:, None], w[:, None])
    assert abs(sums[0] - exact[0, 0]) <= 1e-7 * scale[0, 0]
    # twice the feature: every product and sum exactly four times as large
    # (a feature's bits may depend on the others beside it: BLAS picks its
    # kernels by the matrices' shapes)
    many = _routes.products_through_blas(np.stack([x32, 2 * x32], axis=1), w)
    assert many.shape == (2,) and many[1] == 4 * many[0]


def test_features_blas_cannot_match_give_pair_sums_bits():
    """A NaN or infinity, float32 products that overflow where the exact
    ones do not, and products below float32's normal range: pair_sums'
    values, NaN only where it has them, and the clean feature untouched."""
    rng = np.random.default_rng(11)
    n = 60
    x32 = rng.standard_normal((n, 6)).astype(np.float32)
    x32[5, 1] = np.nan
    x32[9, 2] = np.inf
    x32[[3, 17], 3] = 2e19  # 4e38 overflows float32; 2e19 times the rest does not
    x32[:, 4] *= np.float32(1e-20)  # products near 1e-40, below the normal range
    x32[[0, 1], 5] = np.float32(1.8e19)  # 3.24e38: finite in float32 and in double
    w = rng.standard_normal((n * (n - 1) // 2, 3))
    sums = _routes.products_through_blas(x32, w)
    fused = tolvek.pair_sums(x32, w, op="mult")
    np.testing.assert_array_equal(sums[1:5], fused[1:5])
    assert np.isnan(sums[1]).all() and not np.isnan(sums[[0, 3, 4, 5]]).any()
    assert np.isinf(sums[3]).any() and (sums[4] != 0).all()
    exact, scale = reference_sums(x32[:, [0, 5]], w)
    assert np.all(np.abs(sums[[0, 5]] - exact) <= 1e-7 * scale)


def test_arguments_are_checked():
    x32 = np.zeros((4, 2), np.float32)
    with pytest.raises(TypeError, match="float32"):
        _routes.products_through_blas(x32.astype(np.float64), np.zeros(6))
    with pytest.raises(ValueError, match="6 rows"):
        _routes.products_through_blas(x32, np.zeros(5))


def test_route_never_takes_a_blas_it_has_not_measured_winning():
    shapes = [(n, p, m) for n in (0, 1, 2, 50, 1000, 65536) for p in (0, 1, 8, 4096)
              for m in (0, 1, 16)]
    for kind in ("reference", "unknown"):
        assert {_routes.products_route(*shape, blas=kind) for shape in shapes} == {"fused"}
    chosen = {_routes.products_route(*shape, blas="openblas") for shape in shapes}
    assert chosen <= {"fused", "blas"}
    for n, p, m in shapes:
        if n < 2 or p < 1 or m < 1:
            assert _routes.products_route(n, p, m, blas="openblas") == "fused"


def test_blas_kind_names_what_is_loaded():
    kind = _routes.blas_kind()
    assert kind in ("openblas", "reference", "unknown")
    with open("/proc/self/maps", encoding="utf-8") as maps:
        mapped = maps.read().lower()
    assert (kind == "openblas") == ("openblas" in mapped)


RESULT_BITS = """
import hashlib, numpy as np
from tolvek import _routes
rng = np.random.default_rng(5)
x32 = rng.standard_normal((700, 40)).astype(np.float32)
w = rng.standard_normal((700 * 699 // 2, 3))
sums = _routes.products_through_blas(x32, w)
print(_routes.blas_kind(), _routes.products_route(700, 40, 3),
      hashlib.sha256(sums.tobytes()).hexdigest())
"""


def test_blas_bits_and_route_do_not_depend_on_threads():
    lines = set()
    for count in ("1", "4"):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=count, OMP_NUM_THREADS=count)
        run = subprocess.run([sys.executable, "-c", RESULT_BITS], env=env, capture_output=True,
                             text=True, check=True)
        lines.add(run.stdout.strip())
    if next(iter(lines)).split()[0] != "openblas":
        pytest.skip("numpy's BLAS here is not OpenBLAS: no threads to vary")
    assert len(lines) == 1, lines


# The sorted distance covariance, built from its source in bench/.


@pytest.fixture(scope="module")
def dcov_sorted(tmp_path_factory):
    compiler = shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    library = tmp_path_factory.mktemp("dcov") / "libdcov_sorted.so"
    subprocess.run([compiler, "-std=c++17", "-O2", "-shared", "-fPIC",
                    str(ROOT / "bench" / "dcov_sorted.cpp"), "-o", str(library)], check=True)
    function = ctypes.CDLL(str(library)).tolvek_dcov_sorted
    function.restype = ctypes.c_int
    function.argtypes = [ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64,
                         ctypes.c_void_p, ctypes.c_void_p]

    def call(x32, y, ldx=None):
        x32 = np.asfortranarray(x32, np.float32)
        y = np.ascontiguousarray(y, np.float64)
        n, p = x32.shape
        out = np.full(p, -7.0)
        status = function(n, p, x32.ctypes.data, n if ldx is None else ldx, y.ctypes.data,
                          out.ctypes.data)
        return status, out

    return call


def double_centred(v):
    a = np.abs(v[:, None] - v[None, :])
    return a - a.mean(axis=0) - a.mean(axis=1)[:, None] + a.mean()


def reference_dcov2(x32, y):
    """(V-statistic, scale): the mean of A * B over all n^2 entries, and
    the mean of |a| |b| over the pairs, which bounds its cancellation."""
    b = double_centred(y)
    out, scale = [], []
    for column in x32.T.astype(np.float64):
        out.append((double_centred(column) * b).mean())
        scale.append((np.abs(column[:, None] - column) * np.abs(y[:, None] - y)).mean())
    return np.array(out), np.array(scale)


def dcov_case(n, kind, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 4))
    y = rng.standard_normal(n)
    if kind == "ties":  # repeated values in x and in y, one constant feature
        x = np.round(x * 2)
        y = np.round(y)
        x[:, 3] = 5.0
    elif kind == "offset":  # a large common offset, and y dependent on x
        y = x[:, 0] ** 2 + 1e4
        x = x + 1e4
    return x.astype(np.float32), y


@pytest.mark.parametrize("n", [1, 2, 3, 17, 256])
@pytest.mark.parametrize("kind", ["plain", "ties", "offset"])
def test_dcov_sorted_against_the_double_centred_reference(dcov_sorted, n, kind):
    x32, y = dcov_case(n, kind, n)
    status, out = dcov_sorted(x32, y)
    expected, scale = reference_dcov2(x32, y)
    assert status == 0
    assert np.all(np.abs(out - expected) <= 1e-12 * n * np.maximum(scale, 1e-300))
    if kind == "ties":
        assert out[3] == 0.0 or abs(out[3]) <= 1e-15 * scale.max()


def test_dcov_sorted_agrees_with_the_pair_pass(dcov_sorted):
    # dCov^2 = 2/n^2 times the pair sums of |x_i - x_j| weighted by B, whose
    # float32 terms put it within 1e-7 of the sum of |t| |B| (and 2^-24 of
    # each term) of the exact value
    n = 120
    x32, y = dcov_case(n, "offset", 4)
    b = double_centred(y)[np.triu_indices(n, 1)]
    through_pairs = 2 / n**2 * tolvek.pair_sums(x32, b)
    scale = 2 / n**2 * (tolvek.pairwise(x32).astype(np.float64).T @ np.abs(b))
    status, out = dcov_sorted(x32, y)
    assert status == 0
    assert np.all(np.abs(out - through_pairs) <= 2e-7 * scale)


def test_dcov_sorted_non_finite_and_refused_input(dcov_sorted):
    x32, y = dcov_case(30, "plain", 9)
    x32[4, 1] = np.nan
    x32[7, 2] = -np.inf
    status, out = dcov_sorted(x32, y)
    expected, _ = reference_dcov2(x32[:, [0, 3]], y)
    assert status == 0 and np.isnan(out[[1, 2]]).all()
    np.testing.assert_allclose(out[[0, 3]], expected, rtol=1e-10)
    bad_y = y.copy()
    bad_y[3] = np.inf
    for arguments in [(x32, bad_y), (x32, y, 29)]:
        status, out = dcov_sorted(*arguments)
        assert status == -1 and (out == -7.0).all()
