// SPDX-License-Identifier: MIT
// The ordered walk: what every other walk must leave in d, written exactly
// as documented, pair by pair and, within a pair, feature by feature, one
// load of each operand right before its store. The boundary (boundary.h)
// chooses it where d aliases x, where a later read can see an earlier
// store and so the order itself is the result, and, on a layer whose
// stores need a float-aligned address, for a d that is not one. The
// walk's words are defined in docs/development.md ("The walk's words").
//
// Scalar meaning, for 0-based i < j < n and feature k:
//   d[r(i, j) + k * column_stride] = op(x[i + k * n], x[j + k * n])
// with r(i, j) = i*n − i(i+1)/2 + (j − i − 1), the pair row counted from 0.
#ifndef TOLVEK_ORDERED_WALK_H
#define TOLVEK_ORDERED_WALK_H

#include "lanes/common.h"
#include "pair_stream.h"

namespace tolvek {
namespace {

// No restrict here: the compiler must keep every load after every earlier
// store.
template <class Op, class L>
TOLVEK_INLINE void ordered_walk(const float *x, index_t n, index_t p, index_t column_stride,
                                float *d) {
  index_t pair_base = 0;
  for (index_t i = 0; i + 1 < n; ++i) {
    for (index_t j = i + 1; j < n; ++j) {
      float *pair_out = d + pair_base + (j - i - 1);
      for (index_t k = 0; k < p; ++k) {
        store_element<Op, CachedStore<L>>(x + i + k * n, x + j + k * n,
                                          pair_out + k * column_stride);
      }
    }
    pair_base += n - 1 - i;
  }
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_ORDERED_WALK_H
