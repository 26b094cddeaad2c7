# SPDX-License-Identifier: MIT
"""tolvek.pairwise against numpy bit for bit, scipy's pdist, and every
argument it must convert or refuse."""
import numpy as np
import pytest

import tolvek

SPECIALS = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1e-45, -1e-45, 1e-39, 3.4e38],
                    dtype=np.float32)


def numpy_pairwise(x, op):
    i, j = np.triu_indices(x.shape[0], 1)
    with np.errstate(invalid="ignore", over="ignore", under="ignore"):
        return np.abs(x[i] - x[j]) if op == "dist" else x[i] * x[j]


def same_bits(got, want, op):
    """Equal bits; two NaNs also match (numpy may commute a product), the
    library's with its sign clear for dist."""
    same = got.view(np.uint32) == want.view(np.uint32)
    both_nan = np.isnan(got) & np.isnan(want)
    if op == "dist":
        both_nan &= ~np.signbit(got)
    return bool(np.all(same | both_nan))


def test_installed_library_and_version():
    """The package carries its own library and the CMake project's version."""
    import os
    import pathlib
    import re
    if not os.environ.get("TOLVEK_LIBRARY"):
        package = pathlib.Path(tolvek.__file__).resolve().parent
        assert pathlib.Path(tolvek.library_path()).parent == package
    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    project = re.search(r"project\(tolvek\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert tolvek.__version__ == project


def test_documented_example():
    x = [[1, -2], [4, -8], [9, 0.5]]
    d = tolvek.pairwise(x, "dist")
    assert d.dtype == np.float32 and d.flags.f_contiguous
    np.testing.assert_array_equal(d, [[3, 6], [8, 2.5], [5, 8.5]])
    np.testing.assert_array_equal(tolvek.pairwise(x, "mult"), [[4, 16], [9, -1], [36, -4]])


@pytest.mark.parametrize("op", ["dist", "mult"])
@pytest.mark.parametrize("n,p", [(2, 1), (7, 3), (60, 9), (257, 4)])
def test_bit_identical_to_numpy_with_special_values(op, n, p):
    rng = np.random.default_rng(n * 31 + p)
    x = rng.standard_normal((n, p)).astype(np.float32)
    picks = rng.integers(0, x.size, size=max(1, x.size // 3))
    x.flat[picks] = rng.choice(SPECIALS, picks.size)
    x = np.asfortranarray(x)
    assert same_bits(tolvek.pairwise(x, op), numpy_pairwise(x, op), op)


def test_cityblock_row_sums_match_scipy():
    pdist = pytest.importorskip("scipy.spatial.distance").pdist
    rng = np.random.default_rng(9)
    x = rng.standard_normal((150, 12)).astype(np.float32)
    d = tolvek.pairwise(x, "dist")
    np.testing.assert_allclose(d.sum(axis=1, dtype=np.float64),
                               pdist(x.astype(np.float64), "cityblock"), rtol=1e-5)


@pytest.mark.parametrize("make", [
    lambda a: a.tolist(),
    lambda a: a.astype(np.float64),
    lambda a: np.ascontiguousarray(a),
    lambda a: np.asfortranarray(np.repeat(a, 2, axis=1))[:, ::2],
    lambda a: a.astype(np.int64),
], ids=["list", "float64", "c_order", "strided_view", "int64"])
def test_array_likes_are_converted(make):
    # Small integers: every conversion gives the same float32 values.
    a = np.asfortranarray(np.arange(15, dtype=np.float32).reshape(5, 3) * 3 - 20)
    for op in ("dist", "mult"):
        np.testing.assert_array_equal(tolvek.pairwise(make(a), op), numpy_pairwise(a, op))


def test_float32_fortran_input_is_not_copied(monkeypatch):
    x = np.asfortranarray(np.ones((4, 2), dtype=np.float32))
    seen = []
    real = tolvek._as_input
    monkeypatch.setattr(tolvek, "_as_input", lambda value: seen.append(real(value)) or seen[-1])
    tolvek.pairwise(x)
    assert np.shares_memory(seen[0], x)


def test_padded_out_keeps_extra_rows():
    x = np.arange(8, dtype=np.float32).reshape(4, 2)
    out = np.full((9, 2), -7.0, dtype=np.float32, order="F")
    assert tolvek.pairwise(x, "mult", out=out) is out
    np.testing.assert_array_equal(out[6:], -7.0)
    np.testing.assert_array_equal(out[:6, 0], [0, 0, 0, 8, 12, 24])


@pytest.mark.parametrize("n,p", [(0, 3), (1, 3), (5, 0), (1, 0)])
def test_nothing_to_compute_gives_an_empty_result(n, p):
    d = tolvek.pairwise(np.ones((n, p), dtype=np.float32))
    assert d.shape == (n * (n - 1) // 2, p) and d.dtype == np.float32


def test_masked_entries_become_nan():
    x = np.ma.masked_array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]],
                           mask=[[False, True], [False, False], [False, False]])
    d = tolvek.pairwise(x, "dist")
    assert np.isnan(d[0, 1]) and np.isnan(d[1, 1]) and d[2, 1] == 2
    np.testing.assert_array_equal(d[:, 0], [2, 4, 2])


class LyingShape(np.ndarray):
    """An ndarray subclass whose .shape claims far more than it holds."""

    @property
    def shape(self):
        return (60000, 30000)


def test_a_subclass_cannot_lie_about_its_size():
    x = np.ones((4, 2), dtype=np.float32, order="F").view(LyingShape)
    assert tolvek.pairwise(x).shape == (6, 2)
    out = np.zeros((6, 2), dtype=np.float32, order="F").view(LyingShape)
    tolvek.pairwise(np.ones((4, 2), dtype=np.float32), out=out)
    small = np.zeros((2, 2), dtype=np.float32, order="F").view(LyingShape)
    with pytest.raises(ValueError, match="out"):
        tolvek.pairwise(np.ones((4, 2), dtype=np.float32), out=small)


def _read_only():
    out = np.zeros((10, 2), dtype=np.float32, order="F")
    out.flags.writeable = False
    return out


GOOD = np.ones((5, 2), dtype=np.float32, order="F")
SHARED = np.zeros(40, dtype=np.float32)


@pytest.mark.parametrize("error,match,arguments", [
    (ValueError, "op", dict(x=GOOD, op="sum")),
    (TypeError, "x must hold real numbers", dict(x=np.array([["a", "b"], ["c", "d"]]))),
    (TypeError, "x must hold real numbers", dict(x=np.ones((3, 2), dtype=complex))),
    (ValueError, "2-D", dict(x=np.ones(5, dtype=np.float32))),
    (TypeError, "out must be a numpy array", dict(x=GOOD, out=[[0.0] * 2] * 10)),
    (TypeError, "out must have dtype float32", dict(x=GOOD, out=np.zeros((10, 2), order="F"))),
    (ValueError, "out must have at least 10 rows", dict(x=GOOD, out=np.zeros((9, 2), np.float32,
                                                                             order="F"))),
    (ValueError, r"out must have shape \(rows, 2\)", dict(x=GOOD, out=np.zeros((10, 3),
                                                                                np.float32))),
    (ValueError, r"out must have shape \(12, 2\)", dict(x=GOOD, ldd=12,
                                                         out=np.zeros((10, 2), np.float32,
                                                                      order="F"))),
    (ValueError, "out must be in Fortran order", dict(x=GOOD, out=np.zeros((10, 2), np.float32))),
    (ValueError, "out must be writeable", dict(x=GOOD, out=_read_only())),
    (ValueError, "out must not overlap x", dict(x=SHARED[:10].reshape((5, 2), order="F"),
                                                 out=SHARED[5:25].reshape((10, 2), order="F"))),
    (ValueError, "ldd must be from 10", dict(x=GOOD, ldd=9)),
    (TypeError, "ldd must be an integer", dict(x=GOOD, ldd=10.0)),
    (ValueError, "at most 2\\^31 - 1", dict(x=np.lib.stride_tricks.as_strided(
        np.zeros(1, np.float32), shape=(70000, 1), strides=(0, 0)))),
])
def test_bad_arguments_raise_before_any_call(error, match, arguments):
    with pytest.raises(error, match=match):
        tolvek.pairwise(**arguments)
