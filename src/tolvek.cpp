// SPDX-License-Identifier: MIT
// The library's boundary: the two entry points, the sizes read once, the
// test for an output that overlaps the input, and the choice of stores.
// The walk itself is in pair_walk.h, over the lane layer lanes/select.h
// picks for this build.
//
// Everything below the entry points is forced inline: each exported function
// is one self-contained body that calls nothing (no libc, no helpers), so the
// library needs no runtime beyond the loader and cannot be slowed or broken by
// symbol interposition.

#include "tolvek.h"

#include <stdint.h>

#include "lanes/select.h"
#include "pair_walk.h"
#include "stream_threshold.h"

namespace tolvek {
namespace {

template <class Op>
TOLVEK_INLINE void pair_kernel(const float *x, int32_t rows, int32_t features, int32_t leading,
                               float *d) {
  if (rows <= 1 || features <= 0) {
    return;
  }
  const index_t n = rows;
  const index_t p = features;
  const index_t column_stride = leading > 0 ? leading : 0;
  const index_t pairs = n * (n - 1) / 2;
  const index_t written_span = pairs + (p - 1) * column_stride;

  const uintptr_t x_begin = reinterpret_cast<uintptr_t>(x);
  const uintptr_t x_end = x_begin + static_cast<uintptr_t>(n * p) * sizeof(float);
  const uintptr_t d_begin = reinterpret_cast<uintptr_t>(d);
  const uintptr_t d_end = d_begin + static_cast<uintptr_t>(written_span) * sizeof(float);
  if (d_begin < x_end && x_begin < d_end) {
    ordered_walk<Op, Lanes>(x, n, p, column_stride, d);
    return;
  }

  const index_t stored = column_stride >= pairs ? pairs * p : written_span;
  if constexpr (Lanes::streams) {
    if (stored * static_cast<index_t>(sizeof(float)) >= kStreamBytes && d_begin % 4 == 0) {
      write_layout<Op, StreamingStore<Lanes>>(x, n, p, column_stride, d);
      return;
    }
  }
  write_layout<Op, CachedStore<Lanes>>(x, n, p, column_stride, d);
}

}  // namespace
}  // namespace tolvek

// The sizes are read once, here, into values: nothing after this point looks
// at *n, *p or *ldd again, even though d may overlap them.
extern "C" void distfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d) {
  const int32_t rows = *n;
  const int32_t features = *p;
  const int32_t leading = *ldd;
  tolvek::pair_kernel<tolvek::AbsDiff>(x, rows, features, leading, d);
}

extern "C" void multfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d) {
  const int32_t rows = *n;
  const int32_t features = *p;
  const int32_t leading = *ldd;
  tolvek::pair_kernel<tolvek::Product>(x, rows, features, leading, d);
}

#if defined(_WIN32)
// The loader's attach and detach notifications: nothing to set up or tear
// down, so every one of them succeeds. Not exported (the .def lists only the
// two kernels).
extern "C" int __stdcall DllMain(void * /*module*/, unsigned long /*reason*/, void * /*reserved*/) {
  return 1;
}
#endif
