// SPDX-License-Identifier: MIT
// The library's boundary over one layer: the sizes as values, the calls
// that write nothing, the test for an output that aliases the input, and
// the choice of stores. The entry points (tolvek.cpp) instantiate it for
// the build's layer; the layer tests and the fuzzer for every layer.
#ifndef TOLVEK_BOUNDARY_H
#define TOLVEK_BOUNDARY_H

#include <stdint.h>

#include "footprint.h"
#include "lanes/common.h"
#include "ordered_walk.h"
#include "pair_walk.h"

namespace tolvek {
namespace {

template <class Op, class Layer>
TOLVEK_INLINE void pair_kernel(const float *x, int32_t rows, int32_t features, int32_t leading,
                               float *d) {
  if (rows <= 1 || features <= 0) {
    return;
  }
  const index_t n = rows;
  const index_t p = features;
  const index_t column_stride = leading > 0 ? leading : 0;
  const Footprint footprint = footprint_of(n, p, column_stride);

  const uintptr_t x_begin = reinterpret_cast<uintptr_t>(x);
  const uintptr_t x_end = x_begin + static_cast<uintptr_t>(n * p) * sizeof(float);
  const uintptr_t d_begin = reinterpret_cast<uintptr_t>(d);
  const uintptr_t d_end = d_begin + static_cast<uintptr_t>(footprint.span) * sizeof(float);
  if (d_begin < x_end && x_begin < d_end) {
    // d aliases x: a later read may see an earlier store, so the order
    // itself is the result.
    ordered_walk<Op, Layer>(x, n, p, column_stride, d);
    return;
  }
  if constexpr (!Layer::stores_at_any_address) {
    if (d_begin % sizeof(float) != 0) {
      // The same values, one element at a time through byte copies.
      ordered_walk<Op, Layer>(x, n, p, column_stride, d);
      return;
    }
  }
  if constexpr (Layer::streams) {
    if (streams_footprint(footprint, d_begin)) {
      write_layout<Op, StreamingStore<Layer>>(x, n, p, column_stride, d);
      return;
    }
  }
  write_layout<Op, CachedStore<Layer>>(x, n, p, column_stride, d);
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_BOUNDARY_H
