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
#include "tuning.h"

namespace tolvek {
namespace {

// NEON's entries of the tuning table (tuning.h).
struct NeonTuning : DefaultTuning {
  // GCC spent more at n = 20 on both the chunked entry tests and 48
  // rows, and 20 observations are the commonest shape.
  static constexpr index_t rewriting_rows = 32;
  static constexpr index_t rewriting_chunk = 32;
};

struct NeonLayer : ScalarSteps {
  static constexpr const char *name = "neon";
  using vec = float32x4_t;
  static constexpr index_t width = 4;
  static constexpr bool pins_operand_order = true;
  static constexpr bool stores_at_any_address = true;  // st1 takes any address
  using Tuning = NeonTuning;

  static TOLVEK_INLINE vec broadcast(float value) { return vdupq_n_f32(value); }
  static TOLVEK_INLINE vec load(const float *from) { return vld1q_f32(from); }
  static TOLVEK_INLINE vec sub(vec a, vec b) { return vsubq_f32(a, b); }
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
  // No non-temporal stores (streams is false): large outputs take these
  // too, and are left to the core's own streaming detection, which
  // recognises a long run of whole-line writes.
  static TOLVEK_INLINE void store(float *out, vec value) { vst1q_f32(out, value); }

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
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_NEON_H
