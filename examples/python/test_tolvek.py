"""Checks the ctypes binding against numpy (bit for bit) and scipy.

    /usr/bin/python3 examples/python/test_tolvek.py [path/to/libtolvek.so]
"""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvek  # noqa: E402

LIBRARY = None


class Pairwise(unittest.TestCase):
    def test_documented_example(self):
        x = np.asfortranarray([[1, -2], [4, -8], [9, 0.5]], dtype=np.float32)
        d = tolvek.pairwise(x, "dist", library=LIBRARY)
        self.assertEqual(d.flags.f_contiguous, True)
        np.testing.assert_array_equal(d, [[3, 6], [8, 2.5], [5, 8.5]])
        np.testing.assert_array_equal(tolvek.pairwise(x, "mult", library=LIBRARY),
                                      [[4, 16], [9, -1], [36, -4]])

    def test_bit_identical_to_numpy(self):
        rng = np.random.default_rng(5)
        specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -1e-45, 3.4e38],
                            dtype=np.float32)
        for n, p in [(2, 1), (7, 3), (60, 9), (257, 4)]:
            x = rng.standard_normal((n, p)).astype(np.float32)
            x.flat[rng.integers(0, x.size, size=x.size // 4)] = rng.choice(specials, x.size // 4)
            x = np.asfortranarray(x)
            i, j = np.triu_indices(n, 1)
            with np.errstate(invalid="ignore", over="ignore"):
                want_dist = np.abs(x[i] - x[j])
                want_mult = x[i] * x[j]
            for op, want in (("dist", want_dist), ("mult", want_mult)):
                got = tolvek.pairwise(x, op, library=LIBRARY)
                same = got.view(np.uint32) == want.view(np.uint32)
                both_nan = np.isnan(got) & np.isnan(want)
                if op == "dist":
                    both_nan &= ~np.signbit(got)
                self.assertTrue(np.all(same | both_nan), f"{op} n={n} p={p}")

    def test_cityblock_row_sums_match_scipy(self):
        try:
            from scipy.spatial.distance import pdist
        except ImportError:
            self.skipTest("scipy is not installed")
        rng = np.random.default_rng(9)
        x = np.asfortranarray(rng.standard_normal((150, 12)).astype(np.float32))
        d = tolvek.pairwise(x, "dist", library=LIBRARY)
        want = pdist(x.astype(np.float64), "cityblock")
        np.testing.assert_allclose(d.sum(axis=1, dtype=np.float64), want, rtol=1e-5)

    def test_padded_output_keeps_extra_rows(self):
        x = np.asfortranarray(np.arange(8, dtype=np.float32).reshape(4, 2))
        out = np.full((9, 2), -7.0, dtype=np.float32, order="F")
        tolvek.pairwise(x, "mult", out=out, library=LIBRARY)
        np.testing.assert_array_equal(out[6:], -7.0)
        np.testing.assert_array_equal(out[:6, 0], [0, 0, 0, 8, 12, 24])  # column 0 is 0, 2, 4, 6

    def test_bad_arguments_raise_before_any_call(self):
        good = np.asfortranarray(np.ones((5, 2), dtype=np.float32))
        cases = [
            (TypeError, dict(x=np.ones((5, 2), dtype=np.float64, order="F"))),
            (TypeError, dict(x=[[1.0, 2.0], [3.0, 4.0]])),
            (ValueError, dict(x=np.ones((5, 2), dtype=np.float32, order="C"))),
            (ValueError, dict(x=np.ones(5, dtype=np.float32))),
            (ValueError, dict(x=good, op="sum")),
            (ValueError, dict(x=good, out=np.zeros((9, 2), dtype=np.float32, order="F"))),
            (ValueError, dict(x=good, out=np.zeros((10, 3), dtype=np.float32, order="F"))),
            (ValueError, dict(x=good, out=np.zeros((10, 2), dtype=np.float32, order="C"))),
            (TypeError, dict(x=good, out=np.zeros((10, 2), dtype=np.float64, order="F"))),
            (ValueError, dict(x=good, ldd=9)),
        ]
        for error, arguments in cases:
            arguments.setdefault("op", "dist")
            with self.subTest(arguments=str(arguments)[:80]):
                with self.assertRaises(error):
                    tolvek.pairwise(library=LIBRARY, **arguments)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        LIBRARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
