// SPDX-License-Identifier: MIT
// Plain C++ lanes: four floats in an array, every step a loop over them.
// No intrinsic and no compiler vector extension, so it builds for any
// architecture and byte order; compilers vectorise the loops where they can.
#ifndef TOLVEK_LANES_PORTABLE_H
#define TOLVEK_LANES_PORTABLE_H

#include "common.h"

namespace tolvek {
namespace {

struct PortableLanes : ScalarSteps {
  static constexpr const char *name = "portable";
  static constexpr index_t width = 4;
  struct Lanes4 {
    float lane[width];
  };
  using vec = Lanes4;
  using Straddle = StraddleOf<PortableLanes>;

  static TOLVEK_INLINE vec broadcast(float value) {
    vec out;
    for (index_t l = 0; l < width; ++l) {
      out.lane[l] = value;
    }
    return out;
  }
  // Element by element, as floats: a block copy would be a call to memcpy
  // on targets without unaligned vector access, and the kernels call nothing.
  static TOLVEK_INLINE vec load(const float *from) {
    vec out;
    for (index_t l = 0; l < width; ++l) {
      out.lane[l] = from[l];
    }
    return out;
  }
  static TOLVEK_INLINE vec sub(vec a, vec b) {
    for (index_t l = 0; l < width; ++l) {
      a.lane[l] -= b.lane[l];
    }
    return a;
  }
  // a.lane[l] * b.lane[l], in that operand order as written. Where the
  // target's NaN choice depends on the order (x86, Arm, s390x), build the
  // layer of that instruction set instead: only there can the order be
  // pinned against the compiler commuting the product.
  static TOLVEK_INLINE vec mul(vec a, vec b) {
    for (index_t l = 0; l < width; ++l) {
      a.lane[l] *= b.lane[l];
    }
    return a;
  }
  static TOLVEK_INLINE float mul_one(float a, float b) { return a * b; }
  static TOLVEK_INLINE vec clear_sign(vec value) {
    for (index_t l = 0; l < width; ++l) {
      value.lane[l] = clear_sign_one(value.lane[l]);
    }
    return value;
  }
  static TOLVEK_INLINE void store(float *out, vec value) {
    for (index_t l = 0; l < width; ++l) {
      out[l] = value.lane[l];
    }
  }
  // Plain C++ has no non-temporal store: streaming is an ordinary store.
  static TOLVEK_INLINE void stream(float *out, vec value) { store(out, value); }
  static TOLVEK_INLINE void stream_one(float *out, float value) { store_one(out, value); }
  static TOLVEK_INLINE void fence() {}

  // Each lane is read from where it lies: the last run_left elements of the
  // column, then the first pairs of run i+1 (elements i+2 on).
  static TOLVEK_INLINE Straddle straddle(const float *column, index_t n, index_t i,
                                         index_t run_left, vec x_i, vec x_next) {
    Straddle out{false, x_i, x_i};
    if (n - (i + 2) < width - run_left) {
      return out;
    }
    out.fits = true;
    for (index_t l = 0; l < width; ++l) {
      const bool from_run_i = l < run_left;
      out.left.lane[l] = from_run_i ? x_i.lane[l] : x_next.lane[l];
      out.right.lane[l] = from_run_i ? column[n - run_left + l] : column[i + 2 + (l - run_left)];
    }
    return out;
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_PORTABLE_H
