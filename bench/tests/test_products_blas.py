# SPDX-License-Identifier: MIT
"""The study of the products' sums through BLAS (bench/products_blas.py)
against a float64 reference sum and against the installed package's
pair_sums, and its choice of route."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tolvek

STUDIES = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(STUDIES))
import products_blas  # noqa: E402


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
    sums = products_blas.products_through_blas(x32, w)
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
        sums = products_blas._blas_sums(x32.astype(np.float64), w, block_rows, stack_bytes)
        assert np.all(np.abs(sums - exact) <= 1e-7 * scale), (block_rows, stack_bytes)


def test_vector_weights_and_one_feature():
    rng = np.random.default_rng(3)
    x32 = rng.standard_normal(40).astype(np.float32)
    w = rng.standard_normal(40 * 39 // 2)
    sums = products_blas.products_through_blas(x32, w)
    assert sums.shape == (1,)  # as pair_sums gives for one feature
    exact, scale = reference_sums(x32[:, None], w[:, None])
    assert abs(sums[0] - exact[0, 0]) <= 1e-7 * scale[0, 0]
    # twice the feature: every product and sum exactly four times as large
    # (a feature's bits may depend on the others beside it: BLAS picks its
    # kernels by the matrices' shapes)
    many = products_blas.products_through_blas(np.stack([x32, 2 * x32], axis=1), w)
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
    sums = products_blas.products_through_blas(x32, w)
    fused = tolvek.pair_sums(x32, w, op="mult")
    np.testing.assert_array_equal(sums[1:5], fused[1:5])
    assert np.isnan(sums[1]).all() and not np.isnan(sums[[0, 3, 4, 5]]).any()
    assert np.isinf(sums[3]).any() and (sums[4] != 0).all()
    exact, scale = reference_sums(x32[:, [0, 5]], w)
    assert np.all(np.abs(sums[[0, 5]] - exact) <= 1e-7 * scale)


def test_arguments_are_checked():
    x32 = np.zeros((4, 2), np.float32)
    with pytest.raises(TypeError, match="float32"):
        products_blas.products_through_blas(x32.astype(np.float64), np.zeros(6))
    with pytest.raises(ValueError, match="6 rows"):
        products_blas.products_through_blas(x32, np.zeros(5))


def test_route_never_takes_a_blas_it_has_not_measured_winning():
    shapes = [(n, p, m) for n in (0, 1, 2, 50, 1000, 65536) for p in (0, 1, 8, 4096)
              for m in (0, 1, 16)]
    for kind in ("reference", "unknown"):
        assert {products_blas.products_route(*shape, blas=kind) for shape in shapes} == {"fused"}
    chosen = {products_blas.products_route(*shape, blas="openblas") for shape in shapes}
    assert chosen <= {"fused", "blas"}
    for n, p, m in shapes:
        if n < 2 or p < 1 or m < 1:
            assert products_blas.products_route(n, p, m, blas="openblas") == "fused"


def test_blas_kind_names_what_is_loaded():
    kind = products_blas.blas_kind()
    assert kind in ("openblas", "reference", "unknown")
    with open("/proc/self/maps", encoding="utf-8") as maps:
        mapped = maps.read().lower()
    assert (kind == "openblas") == ("openblas" in mapped)


RESULT_BITS = """
import hashlib, numpy as np
import products_blas
rng = np.random.default_rng(5)
x32 = rng.standard_normal((700, 40)).astype(np.float32)
w = rng.standard_normal((700 * 699 // 2, 3))
sums = products_blas.products_through_blas(x32, w)
print(products_blas.blas_kind(), products_blas.products_route(700, 40, 3),
      hashlib.sha256(sums.tobytes()).hexdigest())
"""


def test_blas_bits_and_route_do_not_depend_on_threads():
    lines = set()
    for count in ("1", "4"):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=count, OMP_NUM_THREADS=count,
                   PYTHONPATH=str(STUDIES))
        run = subprocess.run([sys.executable, "-c", RESULT_BITS], env=env, capture_output=True,
                             text=True, check=True)
        lines.add(run.stdout.strip())
    if next(iter(lines)).split()[0] != "openblas":
        pytest.skip("numpy's BLAS here is not OpenBLAS: no threads to vary")
    assert len(lines) == 1, lines
