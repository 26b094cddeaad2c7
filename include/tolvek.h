// SPDX-License-Identifier: MIT
/*
 * tolvek: pairwise feature kernels over a column-major float matrix.
 *
 * Both entry points take every argument by address, so that Fortran, R's
 * .C/.Fortran, ctypes and any C host can call them without a wrapper.
 */
#ifndef TOLVEK_H
#define TOLVEK_H

#include <stdint.h>

/* TOLVEK_VERSION_MAJOR, _MINOR and _PATCH: the version of the library this
 * header belongs to, generated from the build's project version. */
#include "tolvek_version.h"

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TOLVEK_BUILDING)
#define TOLVEK_API __declspec(dllexport)
#else
#define TOLVEK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TOLVEK_API __attribute__((visibility("default")))
#else
#define TOLVEK_API
#endif

/* The largest n whose pair count n(n−1)/2 fits the 32-bit sizes. */
#define TOLVEK_MAX_ROWS 65536

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Per-feature absolute differences of every pair of rows.
 *
 * @param x    n × p matrix, column-major, leading dimension n. Read only.
 * @param n    number of rows of x. Read once.
 * @param p    number of columns of x and d. Read once.
 * @param ldd  leading dimension of d; a negative value behaves as 0. Read once.
 * @param d    output, column-major with leading dimension max(ldd, 0).
 *             Written only, never read.
 *
 * The pairs (i, j), 1 <= i < j <= n, are taken in the order (1,2), (1,3), …,
 * (1,n), (2,3), …, (n-1,n); pair (i, j) owns pair row
 * r = (i-1)·n − i(i−1)/2 + (j−i), so rows run from 1 to N = n(n−1)/2.
 * For each pair, and for k = 1 … p in that order, the element
 * d[(r−1) + (k−1)·max(ldd,0)] receives |x(i,k) − x(j,k)|: one IEEE single
 * subtraction under the caller's rounding mode, then the sign bit cleared
 * (a NaN stays NaN with its sign cleared). When max(ldd, 0) < N the columns
 * of d overlap and a later write in this order replaces an earlier one;
 * when d overlaps x the result is what this order leaves in memory.
 *
 * Preconditions, when n >= 2 and p >= 1: x holds n·p floats and is
 * aligned to a float; d holds N + (p−1)·max(ldd,0) floats and may start at
 * any byte address. N must not exceed 2^31 − 1, so n is at most
 * TOLVEK_MAX_ROWS. Nothing else is written. With n <= 1 the call returns
 * without touching x or d; with p <= 0 it writes nothing. No error is
 * reported; addresses are not checked.
 *
 * Floating point: each value is the platform's own single operation, so
 * which NaN a NaN result carries is the platform's: x86, Arm and s390x
 * return a NaN operand chosen by position, x(i,k) before x(j,k), quieted;
 * RISC-V always returns the canonical NaN. A call raises the status flags its operations raise;
 * when max(ldd,0) < N, values that a later write replaces are not computed,
 * so the flags are a subset of what the literal walk would raise (and with
 * traps unmasked such a value cannot trap). Control bits (rounding mode,
 * flush-to-zero, trap masks) are never changed.
 *
 * Reentrant and thread-safe: concurrent calls are fine as long as no call's
 * d overlaps another running call's x or d.
 */
TOLVEK_API void distfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d);

/**
 * @brief Per-feature products of every pair of rows.
 *
 * Same arguments, pair order, layout, preconditions and guarantees as
 * distfun_(), but d[(r−1) + (k−1)·max(ldd,0)] receives x(i,k) · x(j,k):
 * one IEEE single multiplication under the caller's rounding mode.
 */
TOLVEK_API void multfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOLVEK_H */
