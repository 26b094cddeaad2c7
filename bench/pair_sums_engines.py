#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Two builds of the engine side by side in one process: pair sums of the
same x and w through the package's engine and through another build of it
(say, of an earlier revision), one thread, on the layer the package loads,
interleaved rounds, medians of the per-round ratios and best/best, the core
probe printed (package_speed.py). Both must give the same bits, which is
checked first. For a speed-only change of the walks: build the engine of
the revision before it beside the package's, then

    cmake -S OLD/engine -B OLD/build -DCMAKE_BUILD_TYPE=Release && cmake --build OLD/build
    .venv/bin/python bench/pair_sums_engines.py OLD/build/libtolvek_engine.so [rounds]

where OLD holds `git archive REVISION engine src` unpacked.
"""
import ctypes
import pathlib
import sys

import numpy as np

import tolvek
from tolvek import _engine

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from package_speed import rounds_of, report  # noqa: E402


def other_engine(path):
    """The other build's pair sums, with the package's own argument types
    (the structures' layout is checked to be the same)."""
    engine = ctypes.PyDLL(path)
    engine.tolvek_engine_fact.argtypes = [ctypes.c_char_p]
    engine.tolvek_engine_fact.restype = ctypes.c_int64
    for name in ("tolvek_source", "tolvek_weights", "tolvek_outcome"):
        if engine.tolvek_engine_fact(f"sizeof {name}".encode()) != _engine.fact(f"sizeof {name}"):
            raise SystemExit(f"{path} lays out {name} differently")
    plain = engine.tolvek_engine_pair_sums
    plain.argtypes = _engine._pair_sums.argtypes
    plain.restype = _engine._pair_sums.restype
    permuted = engine.tolvek_engine_pair_sums_permuted
    permuted.argtypes = _engine._pair_sums_permuted.argtypes
    permuted.restype = _engine._pair_sums_permuted.restype
    return plain, permuted


def call_with(function, source, w, layer):
    """pair_sums of source (x as the engine reads it) and w (float64, 2-D)
    on one thread through an engine's tolvek_engine_pair_sums."""
    sums = np.zeros((source.p, w.shape[1]), order="F")
    outcome = _engine.OutcomeStruct()
    status = function(ctypes.byref(_engine._source_struct(source)), _engine._PAIR_OPS["dist"],
                      ctypes.byref(_engine._weights_struct(w)), sums.ctypes.data, 1,
                      layer.encode(), ctypes.byref(_engine._HOST), ctypes.byref(outcome))
    assert status == _engine.DONE, status
    return sums


def permuted_with(function, source, w, rows, layer):
    """The permuted sums ((R, p) for a vector w) through an engine's
    tolvek_engine_pair_sums_permuted, on one thread."""
    sums = np.zeros((rows.shape[0], source.p, w.shape[1]), order="F")
    permutations = _engine.PermutationsStruct(rows=rows.ctypes.data, count=rows.shape[0],
                                              permutation_stride=rows.shape[1],
                                              position_stride=1)
    outcome = _engine.OutcomeStruct()
    status = function(ctypes.byref(_engine._source_struct(source)), _engine._PAIR_OPS["dist"],
                      ctypes.byref(_engine._weights_struct(w)), ctypes.byref(permutations),
                      sums.ctypes.data, 1, layer.encode(), ctypes.byref(_engine._HOST),
                      ctypes.byref(outcome))
    assert status == _engine.DONE, status
    return sums


def main():
    other, other_permuted = other_engine(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    layer = tolvek.layer()
    print(f"tolvek {tolvek.__version__} engine {_engine._PATH} against {sys.argv[1]}; layer "
          f"{layer}, {rounds} rounds")
    for n, p, m in [(1000, 256, 1), (200, 20000, 1), (2000, 1000, 1), (20, 350000, 1),
                    (1000, 256, 16)]:
        rng = np.random.default_rng(n + p)
        x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
        w = rng.standard_normal((n * (n - 1) // 2, m))
        source = tolvek._checked(x, "dist", 1, None)[0]
        ours = call_with(_engine._pair_sums, source, w, layer)
        assert ours.tobytes() == call_with(other, source, w, layer).tobytes(), "the builds differ"
        items = {"other build": lambda: call_with(other, source, w, layer),
                 "this build": lambda: call_with(_engine._pair_sums, source, w, layer)}
        report(f"n = {n}, p = {p}, m = {m}", rounds_of(items, rounds), "other build")
    # A share of the per-feature permutation test (500 x 10 000, 999
    # permutations over 15 cores), 96 of its permutations.
    n, p, count = 500, 667, 96
    rng = np.random.default_rng(5)
    x = np.asfortranarray(rng.standard_normal((n, p)), np.float32)
    w = rng.standard_normal((n * (n - 1) // 2, 1))
    rows = np.array([rng.permutation(n) for _ in range(count)], np.int32)
    source = tolvek._checked(x, "dist", 1, None)[0]
    ours = permuted_with(_engine._pair_sums_permuted, source, w, rows, layer)
    assert ours.tobytes() == permuted_with(other_permuted, source, w, rows, layer).tobytes()
    items = {"other build": lambda: permuted_with(other_permuted, source, w, rows, layer),
             "this build": lambda: permuted_with(_engine._pair_sums_permuted, source, w, rows,
                                                 layer)}
    report(f"n = {n}, p = {p}, m = 1, R = {count}", rounds_of(items, rounds), "other build")


if __name__ == "__main__":
    main()
