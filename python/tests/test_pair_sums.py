# SPDX-License-Identifier: MIT
"""tolvek.pair_sums against the float64 sums of pairwise's own terms: a table
of shapes and weight forms within the error bound, every thread count the
same bits, the input rules pairwise has, NaN features, bad weights and an
interrupted threaded call."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tolvek


def reference(x, w, op, shift=None):
    """S_ref, the float64 sums of pairwise's terms times w, and the bound's
    scale, the sums of their absolute products (w as a 2-D float64 array)."""
    terms = tolvek.pairwise(x, op, shift=shift).astype(np.float64)
    return terms.T @ w, np.abs(terms).T @ np.abs(w)


def assert_within_bound(got, x, w, op, shift=None):
    want, scale = reference(x, w, op, shift)
    assert got.dtype == np.float64 and got.shape == want.shape
    excess = np.abs(got - want) - 1e-7 * scale
    assert (excess <= 0).all(), f"beyond the bound by {excess.max()} at {np.argmax(excess)}"


@pytest.mark.parametrize("n,p,m", [(2, 1, 1), (2, 7, 3), (3, 1, 1), (3, 40, 3), (4, 17, 2),
                                   (9, 33, 17), (60, 18, 1), (700, 2, 4), (25, 900, 1)])
@pytest.mark.parametrize("op", ["dist", "mult"])
def test_shapes_within_the_bound_and_the_same_bits_on_every_thread_count(n, p, m, op):
    rng = np.random.default_rng(n * 1000 + p)
    x = rng.normal(1000.0, 100.0, (n, p))   # float64, C order: converted block by block
    pairs = n * (n - 1) // 2
    w = rng.standard_normal((pairs, m))
    got = tolvek.pair_sums(x, w, op, threads=1)
    assert_within_bound(got, x, w, op)
    for threads in (3, None):
        assert tolvek.pair_sums(x, w, op, threads=threads).tobytes() == got.tobytes()


def weight_forms(w):
    """The same weights as every form pair_sums takes, with whether the
    result is a vector."""
    pandas = pytest.importorskip("pandas")
    column = w[:, 0]
    return [
        ("vector", column, True), ("list", column.tolist(), True),
        ("series", pandas.Series(column), True), ("strided", np.repeat(column, 2)[::2], True),
        ("c_order", np.ascontiguousarray(w), False), ("fortran", np.asfortranarray(w), False),
        ("frame", pandas.DataFrame(w), False), ("float32", w.astype(np.float32), False),
        ("integers", np.round(w * 10).astype(np.int16), False),
    ]


def test_every_weight_form_gives_the_sums_of_its_values():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((30, 20)).astype(np.float32)
    w = rng.standard_normal((435, 3))
    for name, form, vector in weight_forms(w):
        values = np.asarray(form, np.float64).reshape(435, -1)
        got = tolvek.pair_sums(x, form)
        assert got.shape == ((20,) if vector else (20, 3)), name
        want = tolvek.pair_sums(x, np.asfortranarray(values))
        assert got.tobytes() == (want[:, 0] if vector else want).tobytes(), name


def test_the_input_rules_of_pairwise():
    pandas = pytest.importorskip("pandas")
    rng = np.random.default_rng(8)
    x = 1e9 + rng.uniform(-10, 10, (50, 6))
    w = rng.standard_normal((1225, 2))
    rounded = tolvek.pair_sums(np.asfortranarray(x, np.float32), w)
    for form in (x, np.asfortranarray(x), x[::-1][::-1], pandas.DataFrame(x)):
        assert tolvek.pair_sums(form, w).tobytes() == rounded.tobytes()
    assert tolvek.pair_sums(x[:, 2], w).tobytes() == rounded[2:3].tobytes()   # 1-D: one feature
    for shift in ("median", "midpoint"):
        assert_within_bound(tolvek.pair_sums(x, w, shift=shift), x, w, "dist", shift)
    masked = np.ma.masked_array(x, np.zeros_like(x, bool))
    masked[3, 4] = np.ma.masked
    got = tolvek.pair_sums(masked, w)
    assert np.isnan(got[4]).all() and not np.isnan(np.delete(got, 4, 0)).any()


def test_nan_in_x_makes_that_feature_nan_and_no_other():
    x = np.arange(80, dtype=np.float32).reshape(20, 4) % 7
    x[11, 1] = np.nan
    for op in ("dist", "mult"):
        got = tolvek.pair_sums(x, np.ones((190, 2)), op)
        assert (np.isnan(got).any(axis=1) == [False, True, False, False]).all()


def test_fewer_than_two_rows_sum_to_zero():
    assert tolvek.pair_sums(np.ones((1, 3)), np.empty(0)).tolist() == [0.0, 0.0, 0.0]
    assert tolvek.pair_sums(np.ones((1, 3)), np.empty((0, 2))).shape == (3, 2)


@pytest.mark.parametrize("w,error,match", [
    (np.ones(9), ValueError, "w must have 10 rows"),
    (np.ones((9, 2)), ValueError, "w must have 10 rows"),
    (np.ones((5, 5)), ValueError, r"w\[np.triu_indices\(n, 1\)\]"),
    (np.ones((10, 2, 1)), ValueError, "w must be one weight per pair"),
    (np.r_[np.ones(9), np.nan], ValueError, "w holds NaN or infinite"),
    (np.r_[np.ones(9), -np.inf], ValueError, "w holds NaN or infinite"),
    (np.ones(10, complex), TypeError, "w must hold real numbers"),
    (np.array(["a"] * 10), TypeError, "w must hold real numbers"),
], ids=["short", "short_matrix", "square", "3d", "nan", "inf", "complex", "strings"])
def test_bad_weights_are_errors_naming_w(w, error, match):
    with pytest.raises(error, match=match):
        tolvek.pair_sums(np.ones((5, 3)), w)


def test_bad_arguments_as_pairwise_has_them():
    x = np.ones((5, 3))
    with pytest.raises(ValueError, match="op must be"):
        tolvek.pair_sums(x, np.ones(10), op="sum")
    with pytest.raises(ValueError, match="threads must be at least 1"):
        tolvek.pair_sums(x, np.ones(10), threads=0)
    with pytest.raises(ValueError, match="shift applies to op='dist' only"):
        tolvek.pair_sums(x, np.ones(10), op="mult", shift="median")


INTERRUPT = """
import os, signal, sys
import numpy as np
import tolvek
x = np.random.default_rng(1).standard_normal((400, {features}))
w = np.random.default_rng(2).standard_normal(79800)
signal.signal(signal.SIGALRM, lambda *args: os.kill(os.getpid(), signal.SIGINT))
raised = 0
for delay in (0.002, 0.01, 0.03):
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        tolvek.pair_sums(x, w, threads=4, **{permuted})
    except KeyboardInterrupt:
        raised += 1
signal.setitimer(signal.ITIMER_REAL, 0)
assert raised >= 2, raised
small = x[:50, :40]
assert tolvek.pair_sums(small, w[:1225], threads=4, **{small_permuted}).tobytes() == \\
    tolvek.pair_sums(small, w[:1225], threads=1, **{small_permuted}).tobytes()
print("ok", raised)
"""


@pytest.mark.parametrize("features,permuted,small_permuted", [
    (20000, {}, {}),
    (4000, {"permutations": 64, "seed": 1}, {"permutations": 9, "seed": 2}),
], ids=["plain", "permuted"])
def test_an_interrupted_threaded_call_raises_and_the_process_goes_on(features, permuted,
                                                                     small_permuted):
    script = INTERRUPT.format(features=features, permuted=permuted, small_permuted=small_permuted)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0 and done.stdout.startswith("ok"), done.stdout + done.stderr


@pytest.mark.parametrize("n,p,m,count", [(2, 3, 1, 2), (3, 40, 3, 4), (17, 20, 2, 9),
                                         (150, 35, 1, 12), (40, 1100, 0, 3)])
@pytest.mark.parametrize("op", ["dist", "mult"])
def test_permutations_sum_the_permuted_rows_within_the_bound(n, p, m, count, op):
    """Entry r is pair_sums(x[P[r]], w) within the bound; m = 0 stands for
    a vector w. The first permutation is the identity: the bits of the
    call without permutations. Every thread count gives the same bits."""
    rng = np.random.default_rng(n + p + count)
    x = rng.normal(1000.0, 100.0, (n, p))
    pairs = n * (n - 1) // 2
    w = rng.standard_normal(pairs) if m == 0 else rng.standard_normal((pairs, m))
    rows = np.array([np.arange(n)] + [rng.permutation(n) for _ in range(count - 1)])
    got = tolvek.pair_sums(x, w, op, threads=1, permutations=rows)
    assert got.shape == ((count, p) if m == 0 else (count, p, m)) and got.dtype == np.float64
    for r in range(count):
        assert_within_bound(got[r].reshape(p, -1), x[rows[r]], w.reshape(pairs, -1), op)
    assert got[0].tobytes() == tolvek.pair_sums(x, w, op, threads=1).tobytes()
    for threads in (3, None):
        again = tolvek.pair_sums(x, w, op, threads=threads, permutations=rows)
        assert again.tobytes() == got.tobytes()


def test_a_count_of_permutations_is_drawn_from_the_seed():
    rng = np.random.default_rng(4)
    x = rng.standard_normal((30, 6))
    w = rng.standard_normal((435, 2))
    drawn = tolvek.pair_sums(x, w, permutations=5, seed=17)
    assert drawn.tobytes() == tolvek.pair_sums(x, w, permutations=5, seed=17).tobytes()
    generator = np.random.default_rng(17)
    rows = np.array([generator.permutation(30) for _ in range(5)])
    assert drawn.tobytes() == tolvek.pair_sums(x, w, permutations=rows).tobytes()
    assert drawn.tobytes() != tolvek.pair_sums(x, w, permutations=5, seed=18).tobytes()
    # Given rows in any integer dtype and layout.
    assert drawn.tobytes() == tolvek.pair_sums(
        x, w, permutations=np.asfortranarray(rows.astype(np.int64))).tobytes()


@pytest.mark.parametrize("permutations,seed,match", [
    (np.array([[0, 1, 2, 3, 3]]), None, "permutations row 0 repeats a row"),
    (np.array([[0, 1, 2, 3, 5]]), None, "permutations must hold rows from 0 to 4"),
    (np.zeros((2, 4), int), None, r"permutations must be a count or an \(R, 5\) array"),
    (np.zeros((0, 5), int), None, "permutations must hold at least one"),
    (0, None, "permutations must be at least 1"),
    (np.array([np.arange(5)]), 3, "seed draws the permutations of a count"),
    (None, 3, "seed draws the permutations of a count"),
], ids=["repeated", "beyond", "shape", "none", "zero_count", "seed_with_rows", "seed_alone"])
def test_bad_permutations_are_errors_naming_them(permutations, seed, match):
    with pytest.raises(ValueError, match=match):
        tolvek.pair_sums(np.ones((5, 3)), np.ones(10), permutations=permutations, seed=seed)
