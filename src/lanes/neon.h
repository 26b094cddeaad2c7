// SPDX-License-Identifier: MIT
// NEON lanes for AArch64: four floats.
//
// When both operands of an Arm multiplication are NaN, which one comes back
// depends on their order, and compilers treat a product as commutative, so
// the products are inline assembly with x(i,k) first. A subtraction cannot
// be swapped and stays an intrinsic.
#ifndef TOLVEK_LANES_NEON_H
#define TOLVEK_LANES_NEON_H

#include <arm_neon.h>

#include "common.h"

namespace tolvek {
namespace {

struct NeonLanes : ScalarSteps {
  static constexpr const char *name = "neon";
  using vec = float32x4_t;
  static constexpr index_t width = 4;
  using Straddle = StraddleOf<NeonLanes>;

  static TOLVEK_INLINE vec broadcast(float value) { return vdupq_n_f32(value); }
  static TOLVEK_INLINE vec load(const float *from) { return vld1q_f32(from); }
  static TOLVEK_INLINE vec sub(vec a, vec b) { return vsubq_f32(a, b); }
  static constexpr bool pins_operand_order = true;
  static TOLVEK_INLINE vec mul(vec a, vec b) {
    vec product;
    __asm__("fmul %0.4s, %1.4s, %2.4s" : "=w"(product) : "w"(a), "w"(b));
    return product;
  }
  static TOLVEK_INLINE float mul_one(float a, float b) {
    float product;
    __asm__("fmul %s0, %s1, %s2" : "=w"(product) : "w"(a), "w"(b));
    return product;
  }
  static TOLVEK_INLINE vec clear_sign(vec value) {
    return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(value), vdupq_n_u32(0x7FFFFFFFU)));
  }
  static TOLVEK_INLINE void store(float *out, vec value) { vst1q_f32(out, value); }
  // Ordinary stores: large outputs are left to the core's own streaming
  // detection, which recognises a long run of whole-line writes.
  static TOLVEK_INLINE void stream(float *out, vec value) { vst1q_f32(out, value); }
  static TOLVEK_INLINE void stream_one(float *out, float value) { store_one(out, value); }
  static TOLVEK_INLINE void fence() {}

  // A byte table lookup: lane l takes the four bytes of lane Index_l.
  template <int... Index>
  static TOLVEK_INLINE vec permute(vec window) {
    constexpr int index[] = {Index...};
    const uint8x16_t bytes = {
        static_cast<uint8_t>(4 * index[0]),     static_cast<uint8_t>(4 * index[0] + 1),
        static_cast<uint8_t>(4 * index[0] + 2), static_cast<uint8_t>(4 * index[0] + 3),
        static_cast<uint8_t>(4 * index[1]),     static_cast<uint8_t>(4 * index[1] + 1),
        static_cast<uint8_t>(4 * index[1] + 2), static_cast<uint8_t>(4 * index[1] + 3),
        static_cast<uint8_t>(4 * index[2]),     static_cast<uint8_t>(4 * index[2] + 1),
        static_cast<uint8_t>(4 * index[2] + 2), static_cast<uint8_t>(4 * index[2] + 3),
        static_cast<uint8_t>(4 * index[3]),     static_cast<uint8_t>(4 * index[3] + 1),
        static_cast<uint8_t>(4 * index[3] + 2), static_cast<uint8_t>(4 * index[3] + 3)};
    return vreinterpretq_f32_u8(vqtbl1q_u8(vreinterpretq_u8_f32(window), bytes));
  }
  template <int count>
  static TOLVEK_INLINE vec blend_prefix(vec first, vec rest) {
    const uint32x4_t mask = {count > 0 ? ~0U : 0U, count > 1 ? ~0U : 0U, count > 2 ? ~0U : 0U,
                             count > 3 ? ~0U : 0U};
    return vbslq_f32(mask, first, rest);
  }

  static constexpr index_t straddle_needs(index_t /*run_left*/) { return 4; }

  // The last four elements of the column and four from i+2 (run i+1 must
  // hold four pairs), joined by one extract: lanes 4 − run_left … 3 of the
  // first, then lanes 0 … 3 − run_left of the second.
  static TOLVEK_INLINE Straddle straddle(const float *column, index_t n, index_t i,
                                         index_t run_left, vec x_i, vec x_next) {
    Straddle out{x_i, x_i};
    const vec run_end = vld1q_f32(column + n - 4);
    const vec next_run = vld1q_f32(column + i + 2);
    if (run_left == 1) {
      out.left = vextq_f32(x_i, x_next, 3);
      out.right = vextq_f32(run_end, next_run, 3);
    } else if (run_left == 2) {
      out.left = vextq_f32(x_i, x_next, 2);
      out.right = vextq_f32(run_end, next_run, 2);
    } else {
      out.left = vextq_f32(x_i, x_next, 1);
      out.right = vextq_f32(run_end, next_run, 1);
    }
    return out;
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_NEON_H
