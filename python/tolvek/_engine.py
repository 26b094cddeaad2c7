# SPDX-License-Identifier: MIT
"""The package's engine (libtolvek_engine.so, built from the project's
engine/ beside the library's layers): a call's conversion, blocks, threads
and interrupts, and the choice of layer, in C++.

The engine is called with the interpreter's lock held (ctypes.PyDLL): it
gives the lock up while it works and takes it back between blocks only to
run the signal handlers (PyErr_CheckSignals). When a handler raises, the
engine stops the call's threads, waits until none runs a block any more
and returns; ctypes then raises the handler's exception. No Python code
runs while a thread of the call may still write its result.

The structures and constants are built from the engine's own account of
its header (tolvek_engine_fact), so that nothing here is kept in step with
the C++ by hand."""
import ctypes
import pathlib
import warnings

import numpy as np

_PATH = pathlib.Path(__file__).resolve().parent / "libtolvek_engine.so"


def _open():
    if not _PATH.exists():
        raise ImportError(f"tolvek's engine is missing ({_PATH}): reinstall the package")
    engine = ctypes.PyDLL(str(_PATH))
    engine.tolvek_engine_fact.argtypes = [ctypes.c_char_p]
    engine.tolvek_engine_fact.restype = ctypes.c_int64
    return engine


_engine = _open()


def fact(name):
    value = _engine.tolvek_engine_fact(name.encode())
    if value < 0:
        raise ImportError(f"tolvek's engine does not know {name!r}: the package and its engine "
                          "come from different builds")
    return value


def _structure(name, fields):
    """A ctypes structure of the engine's header, checked field by field
    against the engine's own layout."""
    structure = type(name, (ctypes.Structure,), {"_fields_": fields})
    for field, _ in fields:
        if getattr(structure, field).offset != fact(f"{name}.{field}"):
            raise ImportError(f"tolvek's engine lays out {name}.{field} differently")
    if ctypes.sizeof(structure) != fact(f"sizeof {name}"):
        raise ImportError(f"tolvek's engine has another size of {name}")
    return structure


_i32, _i64, _pointer = ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p
SourceStruct = _structure("tolvek_source", [
    ("data", _pointer), ("n", _i64), ("p", _i64), ("row_stride", _i64), ("column_stride", _i64),
    ("element", _i32), ("byte_swapped", _i32), ("shift", _pointer), ("shift_type", _i32),
    ("padding", _i32), ("mask", _pointer), ("mask_row_stride", _i64),
    ("mask_column_stride", _i64)])
TargetStruct = _structure("tolvek_target", [
    ("d", _pointer), ("ldd", _i64), ("widen", _i32), ("padding", _i32)])
HostStruct = _structure("tolvek_host", [
    ("release", _pointer), ("reacquire", _pointer), ("interrupted", _pointer),
    ("wait_milliseconds", _i32), ("padding", _i32)])
WeightsStruct = _structure("tolvek_weights", [
    ("values", _pointer), ("pairs", _i64), ("columns", _i64), ("row_stride", _i64),
    ("column_stride", _i64)])
PermutationsStruct = _structure("tolvek_permutations", [
    ("rows", _pointer), ("count", _i64), ("permutation_stride", _i64), ("position_stride", _i64)])
OutcomeStruct = _structure("tolvek_outcome", [
    ("overflowed", _i64), ("blocks", _i64), ("threads", _i32), ("features_per_block", _i32),
    ("joined", _i32), ("padding", _i32)])

_pairwise = _engine.tolvek_engine_pairwise
_pairwise.argtypes = [ctypes.POINTER(SourceStruct), _pointer, ctypes.POINTER(TargetStruct), _i32,
                      ctypes.POINTER(HostStruct), ctypes.POINTER(OutcomeStruct)]
_pairwise.restype = _i32
_pair_sums = _engine.tolvek_engine_pair_sums
_pair_sums.argtypes = [ctypes.POINTER(SourceStruct), _i32, ctypes.POINTER(WeightsStruct), _pointer,
                       _i32, ctypes.c_char_p, ctypes.POINTER(HostStruct),
                       ctypes.POINTER(OutcomeStruct)]
_pair_sums.restype = _i32
_pair_sums_permuted = _engine.tolvek_engine_pair_sums_permuted
_pair_sums_permuted.argtypes = [
    ctypes.POINTER(SourceStruct), _i32, ctypes.POINTER(WeightsStruct),
    ctypes.POINTER(PermutationsStruct), _pointer, _i32, ctypes.c_char_p,
    ctypes.POINTER(HostStruct), ctypes.POINTER(OutcomeStruct)]
_pair_sums_permuted.restype = _i32
_round = _engine.tolvek_engine_round
_round.argtypes = [ctypes.POINTER(SourceStruct), _pointer]
_round.restype = _i64
_plan = _engine.tolvek_engine_plan
_plan.argtypes = [ctypes.POINTER(SourceStruct), ctypes.POINTER(TargetStruct), _i32,
                  ctypes.POINTER(OutcomeStruct)]
_plan.restype = None
_engine.tolvek_engine_usable_cores.restype = _i32
_engine.tolvek_engine_stream_bytes.restype = _i64
_engine.tolvek_engine_layers.restype = ctypes.c_char_p
_engine.tolvek_engine_layer_runs.argtypes = [ctypes.c_char_p]
_engine.tolvek_engine_layer_runs.restype = _i32
_choose = _engine.tolvek_engine_choose_layer
_choose.argtypes = [ctypes.POINTER(ctypes.c_char_p), _i32, ctypes.c_char_p, ctypes.c_char_p,
                    ctypes.c_size_t]
_choose.restype = _i32

DONE, INTERRUPTED = fact("TOLVEK_DONE"), fact("TOLVEK_INTERRUPTED")
NO_MEMORY, BAD_ARGUMENT = fact("TOLVEK_NO_MEMORY"), fact("TOLVEK_BAD_ARGUMENT")
BAD_WEIGHTS, BAD_PERMUTATIONS = fact("TOLVEK_BAD_WEIGHTS"), fact("TOLVEK_BAD_PERMUTATIONS")
_PAIR_OPS = {"dist": fact("TOLVEK_OP_DIST"), "mult": fact("TOLVEK_OP_MULT")}

# The interpreter's own functions the engine waits with.
_HOST = HostStruct(
    release=ctypes.cast(ctypes.pythonapi.PyEval_SaveThread, _pointer).value,
    reacquire=ctypes.cast(ctypes.pythonapi.PyEval_RestoreThread, _pointer).value,
    interrupted=ctypes.cast(ctypes.pythonapi.PyErr_CheckSignals, _pointer).value,
    wait_milliseconds=10)


def _element_codes():
    codes = {np.dtype(np.float16): fact("TOLVEK_FLOAT16"),
             np.dtype(np.float32): fact("TOLVEK_FLOAT32"),
             np.dtype(np.float64): fact("TOLVEK_FLOAT64"), np.dtype(np.bool_): fact("TOLVEK_BOOL")}
    for bits in (8, 16, 32, 64):
        codes[np.dtype(f"int{bits}")] = fact(f"TOLVEK_INT{bits}")
        codes[np.dtype(f"uint{bits}")] = fact(f"TOLVEK_UINT{bits}")
    longdouble = np.dtype(np.longdouble)
    if longdouble.itemsize == fact("sizeof long double") and longdouble not in codes:
        codes[longdouble] = fact("TOLVEK_LONG_DOUBLE")
    return codes


_ELEMENTS = _element_codes()
_SHIFTS = {np.dtype(np.float64): fact("TOLVEK_SHIFT_DOUBLE"),
           np.dtype(np.int64): fact("TOLVEK_SHIFT_INT64"),
           np.dtype(np.uint64): fact("TOLVEK_SHIFT_UINT64")}
if np.dtype(np.longdouble) not in _SHIFTS:
    _SHIFTS[np.dtype(np.longdouble)] = fact("TOLVEK_SHIFT_LONG_DOUBLE")


def converts(dtype):
    """Whether the engine reads elements of this dtype (either byte order)."""
    return dtype.newbyteorder("=") in _ELEMENTS


def usable_cores():
    return _engine.tolvek_engine_usable_cores()


def stream_bytes():
    """The output bytes from which the library streams its stores."""
    return _engine.tolvek_engine_stream_bytes()


def layers():
    """Every layer the library can be built with, weakest first."""
    return _engine.tolvek_engine_layers().decode().split(",")


def layer_runs(name):
    return bool(_engine.tolvek_engine_layer_runs(name.encode()))


def choose_layer(carried, requested):
    """The index in carried of the layer to load, or None; warns when the
    requested layer is not carried or does not run here."""
    names = (ctypes.c_char_p * len(carried))(*[name.encode() for name in carried])
    warning = ctypes.create_string_buffer(512)
    chosen = _choose(names, len(carried), requested.encode(), warning, len(warning))
    if warning.value:
        warnings.warn(warning.value.decode(), RuntimeWarning, stacklevel=4)
    return None if chosen < 0 else chosen


def _source_struct(source):
    return _struct_of(source.data, source.mask, source.reference)


def _struct_of(data, mask, reference):
    return SourceStruct(
        data=data.ctypes.data, n=data.shape[0], p=data.shape[1], row_stride=data.strides[0],
        column_stride=data.strides[1], element=_ELEMENTS[data.dtype.newbyteorder("=")],
        byte_swapped=0 if data.dtype.isnative else 1,
        shift=None if reference is None else reference.ctypes.data,
        shift_type=0 if reference is None else _SHIFTS[reference.dtype],
        mask=None if mask is None else mask.ctypes.data,
        mask_row_stride=0 if mask is None else mask.strides[0],
        mask_column_stride=0 if mask is None else mask.strides[1])


def rounded(values, mask=None, reference=None):
    """values (a 2-D array of a dtype the engine reads), less the per-column
    reference where one is given, rounded to a Fortran-ordered float32 array
    as a call rounds it; masked entries NaN. Warns as a call does when
    values overflow."""
    values = np.ndarray.view(np.asarray(values), np.ndarray)
    if mask is not None:
        mask = np.ndarray.view(np.asarray(mask, np.bool_), np.ndarray)
    if reference is not None:
        reference = np.ascontiguousarray(reference)
    out = np.empty(values.shape, np.float32, order="F")
    overflowed = _round(ctypes.byref(_struct_of(values, mask, reference)), out.ctypes.data)
    if overflowed < 0:
        raise MemoryError("no memory for the rounding of x")
    if overflowed:
        warnings.warn(f"{overflowed} finite value(s) of x overflow to +-Inf in single "
                      "precision", RuntimeWarning, stacklevel=5)
    return out


def plan(source, rows, threads=0):
    """(features per block, blocks, threads) of a call into a float32
    result of `rows` rows."""
    outcome = OutcomeStruct()
    _plan(ctypes.byref(_source_struct(source)), ctypes.byref(TargetStruct(d=None, ldd=rows)),
          threads, ctypes.byref(outcome))
    return outcome.features_per_block, outcome.blocks, outcome.threads


def pairwise(source, kernel, target, rows, threads):
    """Every pair's terms of source into target (float32, Fortran order,
    `rows` rows) through kernel, on up to `threads` threads (0: the
    engine's default). Returns the outcome; raises what a signal handler
    raised once every thread has stopped."""
    source_struct = _source_struct(source)
    target_struct = TargetStruct(d=target.ctypes.data, ldd=rows)
    outcome = OutcomeStruct()
    # source (and its reference and mask) and target stay referenced here
    # until the engine has returned, every thread stopped.
    status = _pairwise(ctypes.byref(source_struct), ctypes.cast(kernel, _pointer),
                       ctypes.byref(target_struct), threads, ctypes.byref(_HOST),
                       ctypes.byref(outcome))
    return _finished(status, outcome)


def _finished(status, outcome):
    """outcome, once a call's status has been raised as Python's error, and
    its overflow warned of (for the caller of the package's function)."""
    if status == BAD_WEIGHTS:
        raise ValueError("w holds NaN or infinite values")
    if status == BAD_PERMUTATIONS:
        raise ValueError("permutations must hold one permutation of the rows of x per row")
    if status == NO_MEMORY:
        raise MemoryError("no memory for the conversion buffer of a block")
    if status == BAD_ARGUMENT:
        raise ValueError("the engine refused the call's sizes or types")
    if status == INTERRUPTED:
        # A handler asked to stop without raising: nothing can set that
        # flag from Python but an exception, so this is the engine's.
        raise KeyboardInterrupt
    if outcome.overflowed:
        warnings.warn(f"{outcome.overflowed} finite value(s) of x overflow to +-Inf in single "
                      "precision", RuntimeWarning, stacklevel=4)
    return outcome


def _weights_struct(weights):
    item = weights.itemsize
    return WeightsStruct(
        values=weights.ctypes.data, pairs=weights.shape[0], columns=weights.shape[1],
        row_stride=weights.strides[0] // item, column_stride=weights.strides[1] // item)


def pair_sums(source, op, weights, sums, threads, layer):
    """S = terms.T @ weights into sums (p x m float64, Fortran order) for
    the float64 weights (pairs x m, element strides of whole elements),
    without the terms, on up to `threads` threads (0: the engine's default)
    with the walk of `layer` (None: the best this CPU runs). Raises as
    `pairwise` does, and ValueError when a weight is NaN or infinite."""
    weights_struct = _weights_struct(weights)
    outcome = OutcomeStruct()
    status = _pair_sums(ctypes.byref(_source_struct(source)), _PAIR_OPS[op],
                        ctypes.byref(weights_struct), sums.ctypes.data, threads,
                        None if layer is None else layer.encode(), ctypes.byref(_HOST),
                        ctypes.byref(outcome))
    return _finished(status, outcome)


def pair_sums_permuted(source, op, weights, rows, sums, threads, layer):
    """For every permutation, a row of rows ((R, n) int32, C order, 0-based
    rows of x), the sums of x with its rows in that order into sums ((R, p,
    m) float64, Fortran order), as `pair_sums` computes them."""
    weights_struct = _weights_struct(weights)
    permutations_struct = PermutationsStruct(
        rows=rows.ctypes.data, count=rows.shape[0], permutation_stride=rows.strides[0] // 4,
        position_stride=rows.strides[1] // 4)
    outcome = OutcomeStruct()
    status = _pair_sums_permuted(ctypes.byref(_source_struct(source)), _PAIR_OPS[op],
                                 ctypes.byref(weights_struct), ctypes.byref(permutations_struct),
                                 sums.ctypes.data, threads,
                                 None if layer is None else layer.encode(), ctypes.byref(_HOST),
                                 ctypes.byref(outcome))
    return _finished(status, outcome)
