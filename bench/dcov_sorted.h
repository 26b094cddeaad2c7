// SPDX-License-Identifier: MIT
// The squared distance covariance of univariate features against one
// univariate response, by sorting: O(n log n) a feature where the pair pass
// is O(n^2).
#ifndef TOLVEK_DCOV_SORTED_H
#define TOLVEK_DCOV_SORTED_H

#include <stdint.h>

// Exported from a shared library built with hidden visibility.
#if defined(_WIN32) || defined(__CYGWIN__)
#define TOLVEK_DCOV_SORTED_API __declspec(dllexport)
#elif defined(__GNUC__)
#define TOLVEK_DCOV_SORTED_API __attribute__((visibility("default")))
#else
#define TOLVEK_DCOV_SORTED_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// For each feature k (its n floats at x + k * ldx), dcov2[k] is the
// V-statistic (1/n^2) sum_{i,j} A_ij B_ij, A and B the double-centred
// matrices of |x_i - x_j| and |y_i - y_j|, computed in double precision
// from the float values of x and the doubles of y. A feature holding an
// infinity or NaN gives NaN. Returns 0; -1 when n < 1, n > 2^31 - 1,
// p < 0, ldx < n (with p > 0), y holds a value that is not finite, or
// memory runs out, writing nothing.
TOLVEK_DCOV_SORTED_API int tolvek_dcov_sorted(int64_t n, int64_t p, const float *x, int64_t ldx,
                                              const double *y, double *dcov2);

#ifdef __cplusplus
}
#endif

#endif
