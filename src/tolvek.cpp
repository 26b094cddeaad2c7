// SPDX-License-Identifier: MIT
// The library's two entry points: the sizes read once, then the boundary
// (boundary.h) over the layer lanes/select.h picks for this build.
//
// Everything below the entry points is forced inline: each exported function
// is one self-contained body that calls nothing (no libc, no helpers), so the
// library needs no runtime beyond the loader and cannot be slowed or broken by
// symbol interposition.

#include "tolvek.h"

#include <stdint.h>

#include "boundary.h"
#include "lanes/select.h"

// The sizes are read once, here, into values: nothing after this point looks
// at *n, *p or *ldd again, even though d may overlap them.
extern "C" void distfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d) {
  const int32_t rows = *n;
  const int32_t features = *p;
  const int32_t leading = *ldd;
  tolvek::pair_kernel<tolvek::AbsDiff, tolvek::SelectedLayer>(x, rows, features, leading, d);
}

extern "C" void multfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d) {
  const int32_t rows = *n;
  const int32_t features = *p;
  const int32_t leading = *ldd;
  tolvek::pair_kernel<tolvek::Product, tolvek::SelectedLayer>(x, rows, features, leading, d);
}

#if defined(_WIN32)
// The loader's attach and detach notifications: nothing to set up or tear
// down, so every one of them succeeds. Not exported (the .def lists only the
// two kernels).
extern "C" int __stdcall DllMain(void * /*module*/, unsigned long /*reason*/, void * /*reserved*/) {
  return 1;
}
#endif
