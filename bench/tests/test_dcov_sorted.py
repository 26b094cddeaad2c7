# SPDX-License-Identifier: MIT
"""The study of the sorted distance covariance (bench/dcov_sorted.cpp),
built here from its source, against a plain double-centred reference and
against the installed package's pair pass."""
import ctypes
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import tolvek

STUDIES = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def dcov_sorted(tmp_path_factory):
    compiler = shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    library = tmp_path_factory.mktemp("dcov") / "libdcov_sorted.so"
    subprocess.run([compiler, "-std=c++17", "-O2", "-shared", "-fPIC",
                    str(STUDIES / "dcov_sorted.cpp"), "-o", str(library)], check=True)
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
