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


def test_installed_library_version_and_limit():
    """The package carries its own library, the CMake project's version and
    the public header's row limit."""
    import os
    import pathlib
    import re
    if not os.environ.get("TOLVEK_LIBRARY"):
        package = pathlib.Path(tolvek.__file__).resolve().parent
        assert pathlib.Path(tolvek.library_path()).parent == package
    # The clone's root, or the copy of the library a source distribution
    # carries beside its tests.
    here = pathlib.Path(__file__).resolve().parents[1]
    source = here / "library" if (here / "library").is_dir() else here.parent
    cmake = (source / "CMakeLists.txt").read_text()
    project = re.search(r"project\(tolvek\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert tolvek.__version__ == project
    header = (source / "include" / "tolvek.h").read_text()
    limit = int(re.search(r"#define TOLVEK_MAX_ROWS (\d+)", header).group(1))
    assert tolvek._convert.MAX_ROWS == limit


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


def test_float32_fortran_input_is_not_copied():
    x = np.asfortranarray(np.ones((4, 2), dtype=np.float32))
    source = tolvek._convert.Source(x)
    assert np.shares_memory(source.data, x)


def _cast_call(x, op, **options):
    """The call on x cast to float32 first: what every other input must give."""
    return tolvek.pairwise(np.asfortranarray(np.asarray(x).astype(np.float32)), op, **options)


def _layouts(a):
    """a in the layouts users pass: C order, Fortran order, a strided view,
    reversed rows, and as one block of a wider array."""
    wide = np.zeros((a.shape[0], 3 * a.shape[1] + 1), a.dtype)
    wide[:, 1::3] = a
    return {"c": np.ascontiguousarray(a), "fortran": np.asfortranarray(a),
            "strided": wide[:, 1::3], "reversed": np.ascontiguousarray(a[::-1])[::-1]}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("case", ["outlier_row", "beyond_float32", "offset", "int64_beyond_2_53",
                                  "int32", "uint64", "float16", "longdouble"])
def test_default_rounding_gives_the_bits_of_the_cast_call(case, threads):
    """A pair's value depends on its two rows alone: each value is rounded as
    astype(np.float32) rounds it, in every layout and for every type."""
    rng = np.random.default_rng(len(case))
    shape = (37, 301)
    if case == "outlier_row":
        x = rng.lognormal(0, 2, shape)
        x[5] = 1e9
    elif case == "beyond_float32":
        x = rng.standard_normal(shape)
        x[2, ::7] = 1e39
        x[9, ::5] = -1e300
        x[11, ::3] = 1e-50
    elif case == "offset":
        x = 1e13 + rng.uniform(-5, 5, shape)
    elif case == "int64_beyond_2_53":
        x = 2**53 + rng.integers(-2**40, 2**40, shape) * 3
        x[0, :3] = [2**53, 2**53 + 1, 2**53 + 3]
        x[1, :3] = [-2**63, 2**63 - 1, 2**62 + 1]
    elif case == "int32":
        x = rng.integers(-2**31, 2**31, shape, dtype=np.int32)
    elif case == "uint64":
        x = rng.integers(0, 2**64 - 1, shape, dtype=np.uint64)
    elif case == "float16":
        x = rng.standard_normal(shape).astype(np.float16)
    else:
        x = (rng.standard_normal(shape) * 1e4).astype(np.longdouble)
    for op in ("dist", "mult"):
        want = _cast_call(x, op, threads=1).tobytes()
        for name, given in _layouts(x).items():
            got = tolvek.pairwise(given, op, threads=threads)
            assert got.tobytes() == want, (case, name, op)


@pytest.mark.parametrize("shape", [(5, 3), (64, 64)])
def test_small_float64_calls_give_the_bits_of_the_cast_call(shape):
    """A call with no options on a small float64 input takes the shortest
    path, which casts it whole: the same bits in every layout, for values
    beyond float32's range, below its smallest and NaN."""
    rng = np.random.default_rng(shape[0])
    x = rng.standard_normal(shape) * 1e4
    x[0, ::2] = 1e39
    x[1, ::3] = -1e-50
    x[2, 1] = np.nan
    x[3, ::2] = 1.0 + 2.0**-30
    for op in ("dist", "mult"):
        want = _cast_call(x, op).tobytes()
        for name, given in _layouts(x).items():
            assert tolvek.pairwise(given, op).tobytes() == want, (shape, name, op)


def test_small_calls_of_many_shapes_in_turn():
    """The shortest path keeps each shape's sizes for the next call of that
    shape: calls of more shapes than it keeps, each twice and interleaved,
    give what the general path (an out= to write into) gives; a third of the
    inputs are read-only, whose address the shortest path takes another
    way."""
    rng = np.random.default_rng(7)
    shapes = [(n, p) for n in range(2, 22) for p in range(1, 16)]  # 300 shapes
    inputs = {shape: np.asfortranarray(rng.standard_normal(shape).astype(np.float32))
              for shape in shapes}
    for (n, p), x in inputs.items():
        x.flags.writeable = p % 3 != 0
    for _ in range(2):
        for shape in shapes:
            x = inputs[shape]
            got = tolvek.pairwise(x, "mult")
            assert got.shape == (shape[0] * (shape[0] - 1) // 2, shape[1])
            general = np.empty(got.shape, np.float32, order="F")
            assert got.tobytes() == tolvek.pairwise(x, "mult", out=general).tobytes(), shape


def _frame(columns):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(columns)


# Small calls the shortest path serves, whatever `threads` says: numpy
# arrays of every real type and layout, vectors, and pandas objects of one
# numpy dtype.
SHORT_CALLS = {
    "float64_threads_1": (lambda: np.random.default_rng(1).standard_normal((5, 3)), 1),
    "float64_threads_4": (lambda: np.random.default_rng(2).standard_normal((150, 4)), 4),
    "float32_c_order": (lambda: np.random.default_rng(3).standard_normal((9, 4)).astype(
        np.float32), None),
    "int64_beyond_2_53": (lambda: 2**53 + np.arange(-9, 12, dtype=np.int64).reshape(7, 3) * 3,
                          None),
    "float64_vector": (lambda: np.random.default_rng(4).standard_normal(150), 2),
    "float32_strided_vector": (lambda: np.arange(40, dtype=np.float32)[::3] ** 1.5, None),
    "frame": (lambda: _frame(np.random.default_rng(5).standard_normal((150, 4))), None),
    "series": (lambda: _frame({"a": np.arange(20.0) ** 1.5})["a"], 1),
}


@pytest.mark.parametrize("case", list(SHORT_CALLS))
def test_small_calls_take_the_shortest_path_with_any_thread_count(case, monkeypatch):
    """No Source, blocks or pool for them, and the bits of the reference
    walk on the input cast to float32."""
    make, threads = SHORT_CALLS[case]
    x = make()
    cast = np.asarray(x).astype(np.float32).reshape(len(x), -1)

    def general_path(*args, **kwargs):
        raise AssertionError("the call left the shortest path")

    monkeypatch.setattr(tolvek, "Source", general_path)
    for op in ("dist", "mult"):
        got = tolvek.pairwise(x, op, threads=threads)
        assert got.shape == (len(cast) * (len(cast) - 1) // 2, cast.shape[1])
        assert same_bits(got, numpy_pairwise(cast, op), op), (case, op)


def test_a_vector_is_one_feature():
    x = np.array([3.0, -1.0, 4.5, 2.0])
    d = tolvek.pairwise(x, "dist")
    assert d.shape == (6, 1)
    np.testing.assert_array_equal(d.ravel(), [4, 1.5, 1, 5.5, 3, 2.5])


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


# Every method and property the package could consult, each lying: sizes,
# strides, flags, dtype and address must all come from the base class.
LIES = {
    "shape": property(lambda self: (60000, 30000)),
    "strides": property(lambda self: (4, 4)),
    "ndim": property(lambda self: 2),
    "size": property(lambda self: 10**9),
    "nbytes": property(lambda self: 10**10),
    "itemsize": property(lambda self: 1),
    "dtype": property(lambda self: np.dtype(np.float32)),
    "flags": property(lambda self: np.ones((2, 2), np.float32).flags),
    "ctypes": property(lambda self: np.empty(1, np.float32).ctypes),
    "data": property(lambda self: memoryview(b"")),
    "base": property(lambda self: None),
    "T": property(lambda self: self),
    "__array_interface__": property(lambda self: {"shape": (10**6,), "typestr": "<f4",
                                                  "data": (0, False), "version": 3}),
    "view": lambda self, *args, **kwargs: self,
    "astype": lambda self, *args, **kwargs: self,
    "reshape": lambda self, *args, **kwargs: self,
    "copy": lambda self, *args, **kwargs: self,
    "filled": lambda self, *args, **kwargs: self,
    "__array__": lambda self, *args, **kwargs: np.ones((60000, 3), np.float32),
}
Liar = type("Liar", (np.ndarray,), dict(LIES))
MaskedLiar = type("MaskedLiar", (np.ma.MaskedArray,), dict(LIES))


def test_a_subclass_cannot_lie_about_its_memory():
    """The reproduction: an out that claims 435 x 3 but holds 30 floats."""
    arena = np.full(2000, -1.0, np.float32)
    out = arena[:30].reshape((10, 3), order="F").view(Liar)
    with pytest.raises(ValueError, match="out must have at least 435 rows"):
        tolvek.pairwise(np.ones((30, 3), np.float32, order="F"), "mult", out=out)
    assert np.all(arena == -1)


@pytest.mark.parametrize("op", ["dist", "mult"])
def test_lying_subclasses_give_the_base_class_result(op):
    values = np.asfortranarray(np.arange(12, dtype=np.float32).reshape(4, 3) ** 1.5)
    want = numpy_pairwise(values, op)
    arena = np.full(40, -1.0, np.float32)
    out = arena[5:23].reshape((6, 3), order="F").view(Liar)
    assert tolvek.pairwise(values.view(Liar), op, out=out) is out
    assert np.ndarray.view(out, np.ndarray).tobytes() == want.tobytes()
    assert np.all(arena[:5] == -1) and np.all(arena[23:] == -1)
    masked = np.ma.MaskedArray(values, mask=np.zeros(values.shape, bool)).view(MaskedLiar)
    assert tolvek.pairwise(masked, op).tobytes() == want.tobytes()
    with pytest.raises(ValueError, match="out"):
        tolvek.pairwise(values, op, out=np.zeros((2, 3), np.float32, order="F").view(Liar))


def test_every_layer_the_package_carries_matches_numpy():
    """Each copy this CPU runs, loaded by its own path."""
    carried = tolvek._package_layers()
    if not carried:
        pytest.skip("the library comes from TOLVEK_LIBRARY or the system, not the package")
    runnable = [name for name in carried if tolvek._engine.layer_runs(name)]
    assert runnable
    rng = np.random.default_rng(5)
    x = rng.standard_normal((70, 9)).astype(np.float32)
    x.flat[rng.integers(0, x.size, 60)] = rng.choice(SPECIALS, 60)
    x = np.asfortranarray(x)
    for name in runnable:
        assert tolvek.layer(carried[name]) == name
        for op in ("dist", "mult"):
            got = tolvek.pairwise(x, op, library=carried[name])
            assert same_bits(got, numpy_pairwise(x, op), op), name


def _layer_in_subprocess(isa):
    import os
    import subprocess
    import sys
    environment = dict(os.environ, TOLVEK_ISA=isa)
    environment.pop("TOLVEK_LIBRARY", None)
    return subprocess.run([sys.executable, "-c", "import tolvek; print(tolvek.layer())"],
                          env=environment, capture_output=True, text=True, check=False)


def test_the_pick_is_the_fastest_layer_this_cpu_runs_and_tolvek_isa_overrides_it():
    carried = tolvek._package_layers()
    if "avx2" not in carried:
        pytest.skip("this package carries no AVX2 layer")
    default = _layer_in_subprocess("")
    assert default.returncode == 0, default.stderr
    assert default.stdout.strip() == ("avx2" if tolvek._engine.layer_runs("avx2") else "sse2")
    assert _layer_in_subprocess("sse2").stdout.strip() == "sse2"
    # A layer the package lacks loads the automatic choice, with a warning.
    unknown = _layer_in_subprocess("sse9")
    assert unknown.returncode == 0, unknown.stderr
    assert unknown.stdout.strip() == default.stdout.strip()
    assert "TOLVEK_ISA=sse9" in unknown.stderr and "RuntimeWarning" in unknown.stderr


AVX2 = tolvek._engine.layer_runs("avx2")
AVX512 = tolvek._engine.layer_runs("avx512")


@pytest.mark.parametrize("carried,requested,chosen,warning", [
    (["sse2", "avx2"], "", "avx2" if AVX2 else "sse2", None),
    (["sse2", "avx2"], "auto", "avx2" if AVX2 else "sse2", None),
    # AVX-512 is loaded only when asked for, and only where it runs.
    (["avx512", "sse2", "avx2"], "", "avx2" if AVX2 else "sse2", None),
    (["avx512", "sse2", "avx2"], "avx512", "avx512" if AVX512 else "avx2" if AVX2 else "sse2",
     None if AVX512 else "cannot run that layer; using "),
    (["sse2"], "avx2", "sse2", "this package carries only the layers sse2; using sse2"),
    (["sse2", "portable"], "sse9", "sse2", "no layer has that name"),
    (["neon", "sse2"], "neon", "sse2", "cannot run that layer; using sse2"),
    (["neon"], "", None, None),
    (["neon"], "neon", None, "no other layer runs here either"),
])
def test_the_layer_choice_falls_back_with_a_warning(carried, requested, chosen, warning):
    """The engine's choice among the layers a package carries, on this x86-64
    machine: a layer the package lacks or the machine cannot run is never
    loaded, and the warning names the setting and what is loaded instead."""
    import platform
    import warnings
    if platform.machine().lower() not in ("x86_64", "amd64"):
        pytest.skip("the cases name x86-64 layers")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        index = tolvek._engine.choose_layer(carried, requested)
    assert (None if index is None else carried[index]) == chosen
    messages = [str(w.message) for w in caught]
    if warning is None:
        assert not messages
    else:
        assert len(messages) == 1 and f"TOLVEK_ISA={requested}" in messages[0]
        assert warning in messages[0], messages[0]


@pytest.mark.parametrize("threads", [1, 2, 3, 7])
@pytest.mark.parametrize("ldd", [None, 4000])
def test_every_thread_count_gives_the_same_bits(threads, ldd):
    rng = np.random.default_rng(threads)
    x = np.asfortranarray(rng.standard_normal((80, 23)).astype(np.float32))
    got = tolvek.pairwise(x, "dist", ldd=ldd, threads=threads)
    one = tolvek.pairwise(x, "dist", ldd=ldd, threads=1)
    assert got.tobytes() == one.tobytes()
    np.testing.assert_array_equal(got[:3160], numpy_pairwise(x, "dist"))
    if ldd is not None:
        assert np.all(got[3160:] == 0)


@pytest.mark.parametrize("shift", ["midpoint", "median", "given"])
def test_shift_keeps_the_differences_of_offset_data(shift):
    """float64 near 1e9 (and NIST-like 1e13) plus small values: each value
    is within two float32 ulps of the largest |x - reference| of its column,
    where plain rounding loses every difference."""
    rng = np.random.default_rng(8)
    for offset, spread in [(1e9, 10.0), (1e13, 0.5), (-3e7, 1e-3)]:
        x = offset + rng.uniform(-spread, spread, (60, 4))
        given = np.round(x[7]) if shift == "given" else shift
        d = tolvek.pairwise(x, "dist", shift=given)
        i, j = tolvek.pair_index(60)
        error = np.abs(d.astype(np.float64) - np.abs(x[i] - x[j])).max(axis=0)
        reference = tolvek._convert.column_reference(x, None, given)
        largest = np.abs(x - reference).max(axis=0).astype(np.float32)
        assert np.all(error <= 2 * np.spacing(largest)), (offset, error)
        assert np.all(error < np.abs(_cast_call(x, "dist").astype(np.float64)
                                     - np.abs(x[i] - x[j])).max(axis=0))


def test_shift_is_exact_for_integers_and_a_value_beyond_float32_stays_alone():
    big = np.array([2**53, 2**53 + 1, 2**53 + 3], dtype=np.int64)
    np.testing.assert_array_equal(tolvek.pairwise(big, shift="midpoint").ravel(), [1, 3, 2])
    np.testing.assert_array_equal(tolvek.pairwise(big, shift="median").ravel(), [1, 3, 2])
    extremes = np.array([-2**63, 2**63 - 1, 0], dtype=np.int64)   # |x - reference| near 2^63
    np.testing.assert_array_equal(tolvek.pairwise(extremes, shift="median").ravel(),
                                  np.float32([2**64 - 1, 2**63, 2**63 - 1]))
    unsigned = np.array([2**64 - 1, 2**64 - 3, 5], dtype=np.uint64)
    np.testing.assert_array_equal(tolvek.pairwise(unsigned, shift=[2**64 - 2]).ravel(),
                                  np.float32([2, 2**64 - 6, 2**64 - 8]))
    # One value beyond float32 becomes +Inf, the rest of its column as if
    # it were not there.
    d = tolvek.pairwise(np.array([[1e39], [0], [1], [2]]), shift="midpoint").ravel()
    np.testing.assert_array_equal(d, [np.inf, np.inf, np.inf, 1, 2, 1])
    # An outlier moves the midpoint, not the median.
    column = 1e9 + np.arange(6.0)
    column[0] = 1e15
    by_median = tolvek.pairwise(column, shift="median").ravel()
    i, j = tolvek.pair_index(6)
    np.testing.assert_array_equal(by_median[i > 0], np.abs(column[i] - column[j])[i > 0])


@pytest.mark.parametrize("error,match,arguments", [
    (ValueError, "shift applies to op='dist' only", dict(op="mult", shift="median")),
    (ValueError, "shift must be None, 'midpoint', 'median'", dict(shift="mean")),
    (ValueError, r"one value per feature \(2\)", dict(shift=[1.0, 2.0, 3.0])),
    (TypeError, "shift must hold real numbers", dict(shift=["a", "b"])),
])
def test_bad_shifts_raise(error, match, arguments):
    with pytest.raises(error, match=match):
        tolvek.pairwise(np.ones((4, 2)), **arguments)
    with pytest.raises(ValueError, match="whole numbers"):
        tolvek.pairwise(np.ones((4, 1), np.int64), shift=[0.5])


@pytest.mark.parametrize("dtype,shift,match", [
    (np.int64, [2.0**63], r"shift must lie within int64's range .* for int64 input"),
    (np.int64, [-2**63 - 1], "within int64's range"),
    (np.int32, [2**63], "within int64's range .* for int32 input"),
    (np.uint64, [2**64], "within uint64's range"),
    (np.uint64, [-1], "within uint64's range"),
    (np.float64, [np.inf], "shift must hold finite numbers within float64's range"),
    (np.float32, [np.nan], "finite numbers within float64's range for float32 input"),
    (np.float64, [2**1100], "finite numbers"),
])
def test_a_shift_the_inputs_arithmetic_cannot_hold_is_refused(dtype, shift, match):
    with pytest.raises(ValueError, match=match):
        tolvek.pairwise(np.array([1, 2, 5], dtype), shift=shift)


def test_a_shift_at_the_edge_of_the_inputs_type_is_exact():
    # Shifted: 0, -(2^63 - 1) and -(2^63 - 2), each rounded to -2^63.
    d = tolvek.pairwise(np.array([2**63 - 1, 0, 1], np.int64), shift=[2**63 - 1]).ravel()
    np.testing.assert_array_equal(d, np.float32([2**63, 2**63, 0]))
    d = tolvek.pairwise(np.array([-2**63, -2**63 + 5], np.int64), shift=[-2**63]).ravel()
    np.testing.assert_array_equal(d, [5])


def test_pandas_columns_with_na_become_nan():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"a": pd.array([1, None, 4], dtype="Int64"),
                          "b": pd.array([0.5, 2.0, None], dtype="Float32"),
                          "c": [1.0, 2.0, 4.0]})
    d = tolvek.pairwise(frame, "dist")
    want = np.array([[np.nan, 1.5, 1], [3, np.nan, 3], [np.nan, np.nan, 2]], np.float32)
    np.testing.assert_array_equal(d, want)
    np.testing.assert_array_equal(tolvek.pairwise(frame["c"], "mult").ravel(), [2, 4, 8])
    with pytest.raises(TypeError, match="x must hold real numbers"):
        tolvek.pairwise(pd.DataFrame({"a": ["x", "y"]}))


def _frames_of_several_types():
    """The frames and Series whose columns a common type would round twice,
    or whose names pandas gives attributes."""
    pd = pytest.importorskip("pandas")
    big = 2**62 + 2**38 + 1
    mixed = pd.DataFrame({
        "int64": [2**53 + 2**29 + 1, 0, -2**63, 2**63 - 1, 5],
        "nullable": pd.array([big, None, 0, -big, 7], dtype="Int64"),
        "uint64": np.array([2**64 - 1, 2**63 + 2**39 + 1, 0, 3, 9], np.uint64),
        "float32": np.float32([0.1, np.nan, -2.5, 1e-40, 3e38]),
        "float64": [0.5, 1.5, 1e39, -1e-50, np.nan],
        "flag": [True, False, True, True, False],
        "nullable_float": pd.array([0.1, None, 2.0, 3.0, 4.0], dtype="Float32")})
    two_blocks = pd.DataFrame({"a": [2**60 + 1, 3, 2**61 - 1]})
    two_blocks["b"] = np.array([7, 2**62 + 2**37 + 1, -1])   # a second int64 block
    return {
        "nullable_series": pd.Series(pd.array([0, big], dtype="Int64")),
        "nullable_series_with_na": pd.Series(pd.array([0, big, None, 3], dtype="Int64")),
        "int64_beside_float64": pd.DataFrame({"a": [2**53 + 2**29 + 1, 0], "b": [0.5, 1.5]}),
        "every_type": mixed,
        "float32_beside_float64": pd.DataFrame({"a": np.float32([0.1, 2, 3e38]),
                                                "b": [0.1, 1e39, 2.0]}),
        "nullable_columns": pd.DataFrame({"a": pd.array([big, None, 1], dtype="Int64"),
                                          "b": pd.array([None, 2, big], dtype="Int64")}),
        "two_int64_blocks": two_blocks,
        "attribute_names": pd.DataFrame({"kind": [1.0, 2.0, 4.0], "dtype": [3.0, -1.0, 0.5],
                                         "T": [1, 2, 3], "ndim": [0.1, 0.2, 0.3]}),
        "attribute_names_one_dtype": pd.DataFrame({"kind": [1.0, 2.0], "dtypes": [3.0, 5.0],
                                                   "T": [0.5, 0.25]}),
    }


@pytest.mark.parametrize("threads", [None, 3])
def test_pandas_columns_are_rounded_from_their_own_dtype(threads):
    """Each column's bits are those of astype(np.float32) on that column
    (pd.NA as NaN), whatever the other columns hold or are named."""
    for name, x in _frames_of_several_types().items():
        cast = np.asarray(x.astype(np.float32)).reshape(len(x), -1)
        with np.errstate(over="ignore"):
            for op in ("dist", "mult"):
                got = tolvek.pairwise(x, op, threads=threads)
                assert same_bits(got, numpy_pairwise(cast, op), op), (name, op)


def test_the_issue_cases_give_the_cast_terms():
    """The two reproductions: a nullable Series and an int64 column beside a
    float64 one, whose common float64 rounded them first."""
    frames = _frames_of_several_types()
    term = tolvek.pairwise(frames["nullable_series"], "dist")[0, 0]
    cast = np.int64(2**62 + 2**38 + 1).astype(np.float32)   # np.float32(int) goes via float64
    assert term.view(np.uint32) == cast.view(np.uint32) == 1585446913
    d = tolvek.pairwise(frames["int64_beside_float64"], "dist")
    assert d[0, 0] == np.float32(2**53 + 2**30) and d[0, 1] == 1


@pytest.mark.parametrize("shift", ["midpoint", "median", "given"])
def test_a_shift_on_a_frame_of_several_types_is_each_columns_own(shift):
    """Each column of a mixed frame gives what it gives alone, the shift
    taken in its own type: exactly for the 64-bit integers."""
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"int64": np.array([2**62 + 1, 2**62 + 4, 2**62, -7], np.int64),
                          "uint64": np.array([2**64 - 1, 2**64 - 4, 2**63, 5], np.uint64),
                          "nullable": pd.array([2**62 + 3, None, 2**62, 2**62 - 5],
                                               dtype="Int64"),
                          "float64": 1e9 + np.array([0.25, -7.5, 3.0, 9.75])})
    given = [-1, 2**64 - 1, 2**62, 10**9]   # numpy alone would make these float64
    d = tolvek.pairwise(frame, "dist", shift=given if shift == "given" else shift)
    for k, name in enumerate(frame.columns):
        alone = tolvek.pairwise(frame[name], "dist",
                                shift=[given[k]] if shift == "given" else shift)
        assert d[:, k].tobytes() == alone[:, 0].tobytes(), name
    if shift == "median":   # 2^62: the exact differences of the int64 column
        np.testing.assert_array_equal(d[:3, 0], np.float32([3, 1, 2**62 + 8]))


def test_pair_index_and_pair_row_are_inverses():
    i, j = tolvek.pair_index(7)
    assert list(zip(i[:7], j[:7])) == [(0, 1), (0, 2), (0, 3), (0, 4), (0, 5), (0, 6), (1, 2)]
    np.testing.assert_array_equal(tolvek.pair_row(i, j, 7), np.arange(21))
    with pytest.raises(ValueError, match="i < j"):
        tolvek.pair_row(3, 3, 7)
    assert tolvek.pair_row(2**16 - 2, 2**16 - 1, 2**16) == 2**31 - 2**15 - 1
    empty = tolvek.pair_row([], [], 5)
    assert empty.dtype == np.int64 and empty.shape == (0,)


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 7, 64, 1001])
def test_pair_index_is_numpy_triu_indices(n):
    i, j = tolvek.pair_index(n)
    want_i, want_j = np.triu_indices(n, 1)
    assert i.dtype == j.dtype == np.int64
    np.testing.assert_array_equal(i, want_i)
    np.testing.assert_array_equal(j, want_j)


PAIR_INDEX_UNDER_A_LIMIT = """
import resource, tolvek
limit = 3 * 2**30   # room for the interpreter and numpy, not for 32 GiB
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
tolvek._memory_available = lambda: None   # only the address-space limit speaks
try:
    tolvek.pair_index(65536)
except MemoryError as error:
    print(error)
"""


def test_pair_index_at_the_limit_raises_memory_error_naming_the_size(monkeypatch):
    """Under an address-space limit, in a process of its own: a MemoryError
    that says what it needs and what serves instead. Without a limit, the
    memory the machine has available is compared first."""
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", PAIR_INDEX_UNDER_A_LIMIT], capture_output=True,
                          text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert "pair_index(65536) needs 32.0 GiB" in done.stdout and "pair_row" in done.stdout
    monkeypatch.setattr(tolvek, "_memory_available", lambda: 2**30)
    with pytest.raises(MemoryError, match=r"pair_index\(20000\) needs 3.0 GiB .* 1.0 GiB are "
                                          r"available; pair_row"):
        tolvek.pair_index(20000)
    assert tolvek._memory_available is not None


@pytest.mark.parametrize("error,match,call", [
    (TypeError, "i must hold integers", lambda: tolvek.pair_row(0.7, 1.9, 5)),
    (TypeError, "j must hold integers", lambda: tolvek.pair_row(0, [1.0], 5)),
    (TypeError, "n must be an integer", lambda: tolvek.pair_row(0, 1, 5.0)),
    (ValueError, "n must be at most 65536", lambda: tolvek.pair_row(2**32, 2**32 + 1, 2**33)),
    (ValueError, "i holds values beyond the row limit", lambda: tolvek.pair_row([2**70], [1], 5)),
    (TypeError, "n must be an integer", lambda: tolvek.pair_index(True)),
    (ValueError, "n must be at least 0", lambda: tolvek.pair_index(-1)),
    (ValueError, "n must be at most 65536", lambda: tolvek.pair_index(70000)),
])
def test_pair_arguments_are_whole_numbers_in_range(error, match, call):
    with pytest.raises(error, match=match):
        call()


def test_allocated_result_rows_beyond_the_pairs_are_zero():
    d = tolvek.pairwise(np.arange(8, dtype=np.float32).reshape(4, 2), "mult", ldd=9)
    np.testing.assert_array_equal(d[6:], 0)
    np.testing.assert_array_equal(d[:6, 0], [0, 0, 0, 8, 12, 24])


def _read_only():
    out = np.zeros((10, 2), dtype=np.float32, order="F")
    out.flags.writeable = False
    return out


GOOD = np.ones((5, 2), dtype=np.float32, order="F")
SHARED = np.zeros(40, dtype=np.float32)
UNALIGNED = np.ndarray((10, 2), np.float32, np.zeros(81, np.uint8), offset=1, order="F")


@pytest.mark.parametrize("error,match,arguments", [
    (ValueError, "op", dict(x=GOOD, op="sum")),
    (TypeError, "x must hold real numbers", dict(x=np.array([["a", "b"], ["c", "d"]]))),
    (TypeError, "x must hold real numbers", dict(x=np.ones((3, 2), dtype=complex))),
    (ValueError, "2-D .* or 1-D", dict(x=np.ones((2, 2, 2), dtype=np.float32))),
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
    (ValueError, "x has 70000 rows; .* at most 65536 rows", dict(
        x=np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(70000, 1),
                                          strides=(0, 0)))),
    (ValueError, "x has 2147483648 features", dict(x=np.empty((0, 2**31), np.float32))),
    (TypeError, "x must hold real numbers, not complex", dict(x=np.ma.array([[1 + 5j], [2]]))),
    (TypeError, "x must hold real numbers, not datetime64",
     dict(x=np.ma.array(np.array([[1], [2]], dtype="datetime64[s]")))),
    (TypeError, "x must hold real numbers, not object",
     dict(x=np.ma.array([["a"], ["b"]], dtype=object))),
    (ValueError, "out must be aligned", dict(x=GOOD, out=UNALIGNED)),
    (TypeError, "threads must be an integer", dict(x=GOOD, threads=2.0)),
    (ValueError, "threads must be at least 1", dict(x=GOOD, threads=0)),
    (TypeError, "threads must be an integer", dict(x=GOOD, threads=True)),
    (TypeError, "threads must be an integer", dict(x=GOOD, threads="2")),
])
def test_bad_arguments_raise_before_any_call(error, match, arguments):
    with pytest.raises(error, match=match):
        tolvek.pairwise(**arguments)
