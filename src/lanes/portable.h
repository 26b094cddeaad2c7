// SPDX-License-Identifier: MIT
// Plain C++ lanes: four floats in an array, every step written out lane by
// lane. No intrinsic and no compiler vector extension, so it builds for any
// architecture and byte order; compilers vectorise the steps where they can.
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

  static TOLVEK_INLINE vec broadcast(float value) { return vec{{value, value, value, value}}; }
  // Element by element, as floats: a block copy would be a call to memcpy
  // on targets without unaligned vector access, and the kernels call nothing.
  static TOLVEK_INLINE vec load(const float *from) {
    return vec{{from[0], from[1], from[2], from[3]}};
  }
  static TOLVEK_INLINE vec sub(vec a, vec b) {
    return vec{{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1], a.lane[2] - b.lane[2],
                a.lane[3] - b.lane[3]}};
  }
  // a.lane[l] * b.lane[l], in that operand order as written. Where the
  // target's NaN choice depends on the order (x86, Arm, s390x), build the
  // layer of that instruction set instead: only there can the order be
  // pinned against the compiler commuting the product.
  static TOLVEK_INLINE vec mul(vec a, vec b) {
    return vec{{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1], a.lane[2] * b.lane[2],
                a.lane[3] * b.lane[3]}};
  }
  static TOLVEK_INLINE float mul_one(float a, float b) { return a * b; }
  static TOLVEK_INLINE vec clear_sign(vec value) {
    return vec{{clear_sign_one(value.lane[0]), clear_sign_one(value.lane[1]),
                clear_sign_one(value.lane[2]), clear_sign_one(value.lane[3])}};
  }
  static TOLVEK_INLINE void store(float *out, vec value) {
    out[0] = value.lane[0];
    out[1] = value.lane[1];
    out[2] = value.lane[2];
    out[3] = value.lane[3];
  }
  // Plain C++ has no non-temporal store: streaming is an ordinary store.
  static TOLVEK_INLINE void stream(float *out, vec value) { store(out, value); }
  static TOLVEK_INLINE void stream_one(float *out, float value) { store_one(out, value); }
  static TOLVEK_INLINE void fence() {}

  template <int... Index>
  static TOLVEK_INLINE vec permute(vec window) {
    return vec{{window.lane[Index]...}};
  }
  template <int count>
  static TOLVEK_INLINE vec blend_prefix(vec first, vec rest) {
    return vec{{count > 0 ? first.lane[0] : rest.lane[0], count > 1 ? first.lane[1] : rest.lane[1],
                count > 2 ? first.lane[2] : rest.lane[2],
                count > 3 ? first.lane[3] : rest.lane[3]}};
  }

  static constexpr index_t straddle_needs(index_t run_left) { return width - run_left; }

  // Each lane is read from where it lies: the last run_left elements of the
  // column, then the first pairs of run i+1 (elements i+2 on).
  static TOLVEK_INLINE Straddle straddle(const float *column, index_t n, index_t i,
                                         index_t run_left, vec x_i, vec x_next) {
    // Lane l is column[n − run_left + l] while l < run_left, then
    // column[i + 2 + (l − run_left)]; lane 0 is always in run i and lane 3
    // always in run i+1.
    const index_t run_end = n - run_left;
    const index_t next_run = i + 2 - run_left;
    return Straddle{
        vec{{x_i.lane[0], run_left > 1 ? x_i.lane[1] : x_next.lane[1],
             run_left > 2 ? x_i.lane[2] : x_next.lane[2], x_next.lane[3]}},
        vec{{column[run_end], run_left > 1 ? column[run_end + 1] : column[next_run + 1],
             run_left > 2 ? column[run_end + 2] : column[next_run + 2], column[next_run + 3]}}};
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_PORTABLE_H
