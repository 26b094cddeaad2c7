# SPDX-License-Identifier: MIT
"""tolvek.dcor and tolvek.mantel against plain n x n references written from
the definitions, their p-values against a plain count over the same
permutations, R's energy and vegan on R's datasets, bad input, NaN
features and an interrupted threaded call."""
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tolvek
from tolvek._convert import permutation_rows


def double_centred(square):
    return square - square.mean(axis=0)[None, :] - square.mean(axis=1)[:, None] + square.mean()


def square_of(condensed, n):
    square = np.zeros((n, n))
    square[np.triu_indices(n, 1)] = condensed
    return square + square.T


def float32_terms(column):
    """The feature's pair distances as pairwise gives them, as a square
    float64 matrix."""
    return square_of(tolvek.pairwise(column.astype(np.float32))[:, 0].astype(np.float64),
                     len(column))


def exact_distances(column):
    """|x_i - x_j| in float64 of the float32-rounded values."""
    values = column.astype(np.float32).astype(np.float64)
    return np.abs(np.subtract.outer(values, values))


def reference_dcor(x, b):
    """Per feature from the n x n double-centred matrices: (dCov^2, dCor^2,
    the scale of pair_sums' error bound in each), the covariance from
    pairwise's float32 terms, dVar(x) from the exact distances of the
    float32 values, b the response's distances."""
    B = double_centred(b)
    y_variance = (B * B).mean()
    covariance, correlation, scale, correlation_scale = [], [], [], []
    for column in x.T:
        terms = float32_terms(column)
        covariance.append(max((double_centred(terms) * B).mean(), 0.0))
        scale.append(np.abs(terms * B).mean())
        A = double_centred(exact_distances(column))
        product = (A * A).mean() * y_variance
        correlation.append(covariance[-1] / np.sqrt(product) if product > 0 else 0.0)
        correlation_scale.append(scale[-1] / np.sqrt(product) if product > 0 else 0.0)
    return tuple(map(np.array, (covariance, correlation, scale, correlation_scale)))


def reference_mantel(x, w_square):
    """Pearson's r per feature over the pairs, and the scale of pair_sums'
    error bound in it: the cross term from pairwise's float32 terms, the
    feature's spread from exact distances."""
    upper = np.triu_indices(x.shape[0], 1)
    w = w_square[upper]
    w_centred = w - w.mean()
    result, scale = [], []
    for column in x.T:
        d = exact_distances(column)[upper]
        terms = float32_terms(column)[upper]
        spread = np.sqrt(((d - d.mean()) ** 2).sum() * (w_centred ** 2).sum())
        result.append((terms * w_centred).sum() / spread)
        scale.append(np.abs(terms * w_centred).sum() / spread)
    return np.array(result), np.array(scale)


def assert_within_bound(got, want, scale):
    """pair_sums' bound, 1e-7 of the sum of absolute products, and 1e-10 of
    the value for the moments computed another way."""
    excess = np.abs(got - want) - 1e-7 * scale - 1e-10 * np.abs(want)
    assert (excess <= 0).all(), (got, want)


def reference_pvalues(statistic_of, x, rows):
    """(1 + #{T(x[rows[r]]) >= T(x)}) / (R + 1), each T from the reference."""
    observed = statistic_of(x)
    count = sum(statistic_of(x[permutation]) >= observed for permutation in rows)
    return (1.0 + count) / (len(rows) + 1.0)


def sample(kind, n, p, rng):
    if kind == "normal":
        return rng.standard_normal((n, p))
    if kind == "offset":   # float32 spacing 1/8 at 2^20: centring decides the digits
        return 2.0**20 + np.round(rng.uniform(-4, 4, (n, p)) * 8) / 8
    if kind == "outlier":
        x = rng.lognormal(size=(n, p))
        x[n // 2] = 1e6
        return x
    return rng.integers(0, 4, (n, p)).astype(np.float64)   # many ties


CASES = [(2, 1, "normal"), (3, 4, "normal"), (7, 3, "ties"), (30, 12, "normal"),
         (30, 5, "offset"), (60, 3, "outlier"), (200, 5, "normal"), (200, 2, "offset"),
         (25, 40, "ties")]


@pytest.mark.parametrize("n,p,kind", CASES, ids=[f"{n}x{p}-{kind}" for n, p, kind in CASES])
def test_dcor_equals_the_double_centred_reference(n, p, kind):
    rng = np.random.default_rng(n * 100 + p)
    x = sample(kind, n, p, rng)
    y = rng.standard_normal((n, 2)) + x[:, :1]
    b = np.sqrt(((y[:, None, :] - y[None, :, :]) ** 2).sum(axis=2))
    covariance, correlation, scale, correlation_scale = reference_dcor(x, b)
    got = tolvek.dcor(x, y=y)
    assert_within_bound(got.dcov ** 2, covariance, scale)
    assert_within_bound(got.statistic ** 2, correlation, correlation_scale)
    assert np.isnan(got.pvalue).all() and got.features is None
    for forms in ({"dist": b}, {"dist": b[np.triu_indices(n, 1)]}):
        assert tolvek.dcor(x, **forms).statistic.tobytes() == got.statistic.tobytes()
    assert tolvek.dcor(x, y=y, threads=3).dcov.tobytes() == got.dcov.tobytes()


@pytest.mark.parametrize("n,p,kind", CASES[1:],
                         ids=[f"{n}x{p}-{kind}" for n, p, kind in CASES[1:]])
def test_mantel_equals_pearson_over_the_pairs(n, p, kind):
    rng = np.random.default_rng(n * 100 + p + 1)
    x = sample(kind, n, p, rng)
    noise = square_of(rng.uniform(0, 1, n * (n - 1) // 2), n)
    w = np.abs(np.subtract.outer(x[:, 0], x[:, 0])) + noise
    got = tolvek.mantel(x, w, permutations=9, seed=0)
    assert_within_bound(got.statistic, *reference_mantel(x, w))
    condensed = tolvek.mantel(x, w[np.triu_indices(n, 1)], permutations=9, seed=0)
    assert condensed.statistic.tobytes() == got.statistic.tobytes()
    assert condensed.pvalue.tobytes() == got.pvalue.tobytes()


def test_a_vector_response_and_a_feature_vector():
    rng = np.random.default_rng(3)
    x = rng.standard_normal(40)
    y = list(x ** 2 + rng.standard_normal(40))
    got = tolvek.dcor(x, y=y)
    _, correlation, _, correlation_scale = reference_dcor(x[:, None],
                                                          np.abs(np.subtract.outer(y, y)))
    assert got.statistic.shape == (1,)
    assert_within_bound(got.statistic ** 2, correlation, correlation_scale)


def test_pvalues_equal_a_plain_count_over_the_same_permutations():
    rng = np.random.default_rng(11)
    n = 23
    x = rng.standard_normal((n, 6))
    x[:, 1] = np.linspace(0, 1, n) ** 2   # dependent: only the identity ties with it
    y = np.linspace(0, 1, n) + 0.3 * rng.standard_normal(n)
    b = np.abs(np.subtract.outer(y, y))
    rows = permutation_rows(60, n, seed=4)
    rows[7] = np.arange(n)            # the identity ties with the observed statistic
    got = tolvek.dcor(x, y=y, permutations=rows)
    want = reference_pvalues(lambda values: reference_dcor(values, b)[0], x, rows)
    assert got.pvalue.tolist() == want.tolist()
    assert got.pvalue[1] == 2 / 61
    drawn = tolvek.dcor(x, y=y, permutations=60, seed=4)
    assert drawn.pvalue.tolist() == tolvek.dcor(x, y=y, permutations=permutation_rows(
        60, n, seed=4)).pvalue.tolist()

    w = square_of(rng.uniform(0, 1, n * (n - 1) // 2), n) + b
    got = tolvek.mantel(x, w, permutations=rows)
    want = reference_pvalues(lambda values: reference_mantel(values, w)[0], x, rows)
    assert got.pvalue.tolist() == want.tolist()
    default = tolvek.mantel(x, w, seed=9)
    assert default.pvalue.tolist() == tolvek.mantel(x, w, permutations=permutation_rows(
        999, n, seed=9)).pvalue.tolist()
    assert default.pvalue.min() >= 1 / 1000


def test_nan_or_inf_in_x_makes_that_feature_nan_and_no_other():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((30, 5))
    y = rng.standard_normal(30)
    w = np.abs(np.subtract.outer(y, y))
    clean_dcor = tolvek.dcor(x, y=y, permutations=19, seed=1)
    clean_mantel = tolvek.mantel(x, w, permutations=19, seed=1)
    x[4, 1] = np.nan
    x[9, 3] = np.inf
    x[2, 4] = 1e39   # beyond float32: Inf once rounded
    with pytest.warns(RuntimeWarning, match="overflow"):
        dirty_dcor = tolvek.dcor(x, y=y, permutations=19, seed=1)
    with pytest.warns(RuntimeWarning, match="overflow"):
        dirty_mantel = tolvek.mantel(x, w, permutations=19, seed=1)
    bad = [1, 3, 4]
    for clean, dirty, fields in ((clean_dcor, dirty_dcor, ("statistic", "pvalue", "dcov")),
                                 (clean_mantel, dirty_mantel, ("statistic", "pvalue"))):
        for field in fields:
            values = getattr(dirty, field)
            assert np.isnan(values[bad]).all(), field
            assert values[[0, 2]].tobytes() == getattr(clean, field)[[0, 2]].tobytes(), field


def test_constant_features_and_responses():
    x = np.c_[np.ones(10), np.arange(10.0)]
    got = tolvek.dcor(x, y=np.arange(10.0) ** 2)
    assert got.statistic[0] == 0 and got.dcov[0] == 0 and got.statistic[1] > 0.9
    assert tolvek.dcor(x, y=np.ones(10)).statistic.tolist() == [0.0, 0.0]
    mantel = tolvek.mantel(x, np.arange(45.0), permutations=5, seed=0)
    assert np.isnan(mantel.statistic[0]) and np.isnan(mantel.pvalue[0])
    assert not np.isnan(mantel.statistic[1])


def test_pandas_input_keeps_the_feature_names():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(6)
    frame = pd.DataFrame(rng.standard_normal((20, 3)), columns=["alpha", "beta", "gamma"])
    response = pd.Series(rng.standard_normal(20))
    got = tolvek.dcor(frame, y=response, permutations=9, seed=2)
    assert got.features == ["alpha", "beta", "gamma"]
    table = got.to_frame()
    assert list(table.index) == got.features and list(table.columns) == ["statistic", "pvalue",
                                                                          "dcov"]
    assert table["statistic"].tolist() == tolvek.dcor(frame.to_numpy(), y=response.to_numpy(),
                                                      permutations=9, seed=2).statistic.tolist()
    w = np.abs(np.subtract.outer(response.to_numpy(), response.to_numpy()))
    assert tolvek.mantel(frame, w).to_frame().index.tolist() == ["alpha", "beta", "gamma"]
    assert tolvek.mantel(frame["beta"], w).features == ["beta"]


def bad_dcor_cases():
    pd = pytest.importorskip("pandas")
    y = np.arange(5.0)
    square = np.abs(np.subtract.outer(y, y))
    asymmetric = square.copy()
    asymmetric[0, 1] += 1
    diagonal = square + np.eye(5)
    return [
        ({}, ValueError, "exactly one of y .* and dist"),
        ({"y": y, "dist": square}, ValueError, "exactly one of y"),
        ({"y": y[:4]}, ValueError, "y has 4 rows, but x has 5"),
        ({"y": np.r_[y[:4], np.nan]}, ValueError, "y holds NaN or infinite"),
        ({"y": np.r_[y[:4], np.inf]}, ValueError, "y holds NaN or infinite"),
        ({"y": pd.Series([1.0, 2.0, None, 4.0, 5.0], dtype="Float64")}, ValueError,
         "y holds missing values"),
        ({"y": np.array(list("abcde"))}, TypeError, "y must hold real numbers"),
        ({"y": np.ones((5, 0))}, ValueError, "y has no columns"),
        ({"dist": np.ones(9)}, ValueError, "dist must hold 10 pair values"),
        ({"dist": np.ones((5, 6))}, ValueError, r"dist must be condensed .* not of shape"),
        ({"dist": asymmetric}, ValueError, "dist must be symmetric"),
        ({"dist": diagonal}, ValueError, "dist must have a zero diagonal"),
        ({"dist": np.r_[np.ones(9), np.nan]}, ValueError, "dist holds NaN or infinite"),
        ({"y": y, "permutations": [[0, 1, 2, 3, 5]]}, ValueError, "permutations must hold rows"),
        ({"y": y, "permutations": [[0, 1, 2, 3, 3]]}, ValueError, "permutations row 0 repeats"),
        ({"y": y, "permutations": np.empty((0, 5), int)}, ValueError, "at least one permutation"),
        ({"y": y, "permutations": [[0, 1, 2, 3]]}, ValueError, r"permutations must be a count"),
        ({"y": y, "permutations": -1}, ValueError, "permutations must be at least 1"),
        ({"y": y, "permutations": 1.5}, TypeError, "permutations must hold integers"),
        ({"y": y, "seed": 3}, ValueError, "seed draws permutations"),
        ({"y": y, "threads": 0}, ValueError, "threads must be at least 1"),
    ]


def test_bad_dcor_arguments_are_errors_naming_them():
    x = np.random.default_rng(7).standard_normal((5, 2))
    for arguments, error, match in bad_dcor_cases():
        with pytest.raises(error, match=match):
            tolvek.dcor(x, **arguments)
    with pytest.raises(ValueError, match="x must have at least 2 rows"):
        tolvek.dcor(np.ones((1, 2)), y=[1.0])


@pytest.mark.parametrize("w,arguments,error,match", [
    (np.ones(9), {}, ValueError, "w must hold 10 pair values"),
    (np.ones((5, 4)), {}, ValueError, r"w must be condensed .* not of shape \(5, 4\)"),
    (np.ones((10, 1)), {}, ValueError, r"not of shape \(10, 1\)"),
    (np.r_[np.arange(9.0), np.nan], {}, ValueError, "w holds NaN or infinite"),
    (np.r_[np.arange(9.0), -np.inf], {}, ValueError, "w holds NaN or infinite"),
    (np.full(10, 2.0), {}, ValueError, "w is constant"),
    (np.arange(10.0), {"permutations": 0}, ValueError, "permutations must be at least 1"),
    (np.arange(10.0), {"permutations": [[0, 0, 1, 2, 3]]}, ValueError, "repeats a row"),
    (np.arange(10.0), {"permutations": [[-1, 0, 1, 2, 3]]}, ValueError, "from 0 to 4"),
    (np.arange(10.0), {"permutations": [[0, 1, 2, 3, 4]], "seed": 1}, ValueError,
     "seed draws the permutations of a count"),
    (np.array(list("abcdefghij")), {}, TypeError, "w must hold real numbers"),
], ids=["short", "not_square", "column", "nan", "inf", "constant", "zero", "repeated",
        "out_of_range", "seed_with_rows", "strings"])
def test_bad_mantel_arguments_are_errors_naming_them(w, arguments, error, match):
    with pytest.raises(error, match=match):
        tolvek.mantel(np.random.default_rng(8).standard_normal((5, 2)), w, **arguments)


def test_mantel_needs_three_rows():
    with pytest.raises(ValueError, match="x must have at least 3 rows"):
        tolvek.mantel(np.ones((2, 2)), [1.0])


# R's datasets, each as (features, response): dcor of every feature against
# the response's values, mantel against the response's Euclidean distances.
R_PEERS = r"""
suppressMessages({library(energy); library(vegan)})
sets <- list(
  iris = list(x = iris[1:3], y = iris[4]),
  mtcars = list(x = mtcars[-1], y = mtcars[1]),
  airquality = list(x = na.omit(airquality)[c(2, 3, 4, 6)], y = na.omit(airquality)[c(1, 5)]),
  USArrests = list(x = USArrests[c(2, 3, 4)], y = USArrests[1]))
for (name in names(sets)) {
  x <- as.matrix(sets[[name]]$x); y <- as.matrix(sets[[name]]$y); w <- dist(y)
  for (k in seq_len(ncol(x))) {
    cat(name, colnames(x)[k], sprintf("%.17g", c(dcor(x[, k], y), dcov(x[, k], y),
        mantel(dist(x[, k]), w, permutations = 0)$statistic)), "\n")
  }
  write.table(cbind(y, x), file.path(Sys.getenv("PEER_DIR"), paste0(name, ".txt")),
              row.names = FALSE)
}
# vegan's p-values on a given matrix of permutations (1-based rows).
set.seed(1)
P <- t(replicate(199, sample.int(nrow(USArrests))))
write.table(P, file.path(Sys.getenv("PEER_DIR"), "permutations.txt"), row.names = FALSE,
            col.names = FALSE)
cat("signif", sapply(USArrests[2:4], function(v) {
  vegan::mantel(dist(v), dist(USArrests$Murder), permutations = P)$signif
}), "\n")
"""


def require_hosts():
    return os.environ.get("TOLVEK_REQUIRE_HOSTS", "").upper() in ("1", "ON", "TRUE", "YES")


def test_against_energy_and_vegan_on_r_datasets_and_vegan_permutations(tmp_path):
    rscript = shutil.which("Rscript")
    probe = rscript and subprocess.run(
        [rscript, "-e", "library(energy); library(vegan)"], capture_output=True,
        check=False).returncode == 0
    if not probe:
        message = "Rscript with the energy and vegan packages (r-cran-energy, r-cran-vegan)"
        if require_hosts():
            pytest.fail(f"{message} not found, and TOLVEK_REQUIRE_HOSTS is on")
        pytest.skip(f"{message} not found")
    done = subprocess.run([rscript, "-e", R_PEERS], capture_output=True, text=True,
                          env={**os.environ, "PEER_DIR": str(tmp_path)}, check=True)
    lines = [line.split() for line in done.stdout.splitlines() if line.strip()]
    signif = [float(value) for value in lines.pop()[1:]]
    assert len(lines) == 3 + 10 + 4 + 3
    for name in ("iris", "mtcars", "airquality", "USArrests"):
        table = np.loadtxt(tmp_path / f"{name}.txt", skiprows=1)
        columns = open(tmp_path / f"{name}.txt").readline().replace('"', "").split()
        ours = [line for line in lines if line[0] == name]
        responses = len(columns) - len(ours)
        y, x = table[:, :responses], table[:, responses:]
        got = tolvek.dcor(x, y=y)
        w = np.sqrt(((y[:, None, :] - y[None, :, :]) ** 2).sum(axis=2))
        mantel = tolvek.mantel(x, w, permutations=1, seed=0)
        for k, (_, feature, dcor, dcov, r) in enumerate(ours):
            assert feature == columns[responses + k]
            assert abs(got.statistic[k] - float(dcor)) <= 1e-6, (name, feature)
            assert abs(got.dcov[k] - float(dcov)) <= 1e-6 * float(dcov), (name, feature)
            assert abs(mantel.statistic[k] - float(r)) <= 1e-6, (name, feature)
    rows = np.loadtxt(tmp_path / "permutations.txt", dtype=np.int64) - 1
    arrests = np.loadtxt(tmp_path / "USArrests.txt", skiprows=1)
    murder = arrests[:, 0]
    got = tolvek.mantel(arrests[:, 1:], np.abs(np.subtract.outer(murder, murder)),
                        permutations=rows)
    assert got.pvalue.tolist() == signif


INTERRUPT = """
import os, signal
import numpy as np
import tolvek
rng = np.random.default_rng(1)
x = rng.standard_normal((400, 3000))
y = rng.standard_normal(400)
signal.signal(signal.SIGALRM, lambda *args: os.kill(os.getpid(), signal.SIGINT))
raised = 0
for delay in (0.05, 0.2, 0.5):
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        tolvek.dcor(x, y=y, permutations=2000, seed=0, threads=4)   # seconds: each delay lands
    except KeyboardInterrupt:
        raised += 1
signal.setitimer(signal.ITIMER_REAL, 0)
assert raised >= 2, raised
small, w = x[:50, :30], np.abs(np.subtract.outer(y[:50], y[:50]))
assert tolvek.mantel(small, w, permutations=9, seed=0, threads=4).pvalue.tobytes() == \\
    tolvek.mantel(small, w, permutations=9, seed=0, threads=1).pvalue.tobytes()
print("ok", raised)
"""


def test_an_interrupted_threaded_call_raises_and_the_process_goes_on():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(INTERRUPT)],
                          capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")
