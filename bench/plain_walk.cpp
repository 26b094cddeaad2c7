// SPDX-License-Identifier: MIT
// The documented walk as a user would write it by hand: pair by pair,
// feature by feature. Built without vectorisation (see CMakeLists.txt), so
// it stands for the straightforward loop, not for what a compiler can make
// of it.
#include "plain_walk.h"

#include <cmath>

void plain_walk(bool dist, const float *x, int32_t n32, int32_t p32, int32_t ldd32, float *d) {
  const int64_t n = n32;
  const int64_t p = p32;
  const int64_t ldd = ldd32 > 0 ? ldd32 : 0;
  int64_t base = 0;
  for (int64_t i = 0; i + 1 < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j) {
      float *pair_row = d + base + (j - i - 1);
      for (int64_t k = 0; k < p; ++k) {
        const float a = x[i + k * n];
        const float b = x[j + k * n];
        pair_row[k * ldd] = dist ? std::fabs(a - b) : a * b;
      }
    }
    base += n - 1 - i;
  }
}
