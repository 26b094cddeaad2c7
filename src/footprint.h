// SPDX-License-Identifier: MIT
// What a call touches in d, and which stores write it: the facts the
// boundary, the tests and the benchmark share.
#ifndef TOLVEK_FOOTPRINT_H
#define TOLVEK_FOOTPRINT_H

#include <stdint.h>

namespace tolvek {
namespace {

// Outputs that store at least this many bytes are written with
// non-temporal stores (where the layer has them): they do not fit the
// last-level cache anyway, and streaming them avoids reading every
// destination line from memory before overwriting it.
constexpr int64_t kStreamBytes = int64_t{8} << 20;

// For n rows, p features and leading dimension ldd (negative counts as 0):
// the elements from d on that a call may write, N + (p − 1)·max(ldd, 0),
// and the bytes it stores, fewer than the span when the columns overlap
// (later columns then keep only their last ldd rows). Both 0 when the call
// writes nothing (n < 2 or p < 1).
struct Footprint {
  int64_t span;
  int64_t stored_bytes;
};

constexpr Footprint footprint_of(int64_t n, int64_t p, int64_t ldd) {
  if (n <= 1 || p <= 0) {
    return Footprint{0, 0};
  }
  const int64_t pairs = n * (n - 1) / 2;
  const int64_t column_stride = ldd > 0 ? ldd : 0;
  const int64_t span = pairs + (p - 1) * column_stride;
  const int64_t stored = column_stride >= pairs ? pairs * p : span;
  return Footprint{span, stored * int64_t{sizeof(float)}};
}

// Whether a layer with non-temporal stores writes this footprint with
// them: large enough, and d aligned to a float (the streaming walk aligns
// its vector stores to the output).
constexpr bool streams_footprint(Footprint footprint, uintptr_t d_address) {
  return footprint.stored_bytes >= kStreamBytes && d_address % sizeof(float) == 0;
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_FOOTPRINT_H
