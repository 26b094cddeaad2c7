// SPDX-License-Identifier: MIT
// Plain C++ lanes: four floats in an array, every step written out lane by
// lane. No intrinsic and no compiler vector extension in the arithmetic, so
// it builds for any architecture and byte order; compilers vectorise the
// steps where they can. Two things plain C++ cannot say are pinned here
// with a few lines of target assembly where the target is known:
//   - which NaN a product of two NaNs returns. On x86, Arm and s390x it
//     depends on the operand order, and a compiler may commute a product
//     written in C++, so there the product is the target's own
//     instruction with x(i,k) first. On RISC-V every NaN result is the
//     canonical NaN, so the order cannot show; on other targets it is
//     left to the compiler (pins_operand_order says which).
//   - that every lane of a stored vector is computed from a pair's
//     operands. Cached stores may write a lane again with the value it
//     already holds; a compiler that sees the later store may drop the
//     lanes the earlier one loses and compute them from anything (Clang
//     subtracted x(j,k) from zeros), which raises floating-point flags the
//     walk never raises and traps where the caller unmasked them. store()
//     therefore tells the compiler that the stored lanes are read.
#ifndef TOLVEK_LANES_PORTABLE_H
#define TOLVEK_LANES_PORTABLE_H

#include "common.h"
#include "tuning.h"
#if defined(__x86_64__) || defined(__i386__)
#include "x86_product.h"
#endif

namespace tolvek {
namespace {

struct PortableLayer : ScalarSteps {
  static constexpr const char *name = "portable";
  static constexpr index_t width = 4;
  using Tuning = DefaultTuning;
  struct Lanes4 {
    float lane[width];
  };
  using vec = Lanes4;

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
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__s390x__)
  static constexpr bool pins_operand_order = true;
#else
  static constexpr bool pins_operand_order = false;
#endif

  // a.lane[l] · b.lane[l], a.lane[l] the first operand of the target's
  // own instruction where that decides the NaN (see the top of this file).
  static TOLVEK_INLINE vec mul(vec a, vec b) {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    using Register = float __attribute__((vector_size(sizeof(vec))));
    Register left;
    Register right;
    memcpy(&left, a.lane, sizeof left);
    memcpy(&right, b.lane, sizeof right);
#if defined(__aarch64__)
    __asm__("fmul %0.4s, %0.4s, %1.4s" : "+w"(left) : "w"(right));
#else
    TOLVEK_X86_MUL("ps", left, right, "x");
#endif
    memcpy(a.lane, &left, sizeof left);
    return a;
#else
    return vec{
        { mul_one(a.lane[0], b.lane[0]),
          mul_one(a.lane[1], b.lane[1]),
          mul_one(a.lane[2], b.lane[2]),
          mul_one(a.lane[3], b.lane[3]) }};
#endif
  }
  static TOLVEK_INLINE float mul_one(float a, float b) {
#if defined(__x86_64__) || defined(__i386__)
    TOLVEK_X86_MUL("ss", a, b, "x");
#elif defined(__aarch64__)
    __asm__("fmul %s0, %s0, %s1" : "+w"(a) : "w"(b));
#elif defined(__s390x__)
    __asm__("meebr %0, %1" : "+f"(a) : "f"(b));
#else
    a *= b;
#endif
    return a;
  }
  // All lanes through one block of integers: GCC keeps that in a vector
  // register, where a copy per lane became scalar code.
  static TOLVEK_INLINE vec clear_sign(vec value) {
    uint32_t bits[width];
    memcpy(bits, value.lane, sizeof bits);
    for (uint32_t &lane_bits : bits) {
      lane_bits &= 0x7FFFFFFFU;
    }
    memcpy(value.lane, bits, sizeof bits);
    return value;
  }
  // Float stores, as fast as plain C++ gets: d must be aligned to a float
  // here (stores_at_any_address is false, so the boundary writes other
  // outputs element by element). Plain C++ has no non-temporal store
  // (streams is false): large outputs take these too.
  static TOLVEK_INLINE void store(float *out, vec value) {
    out[0] = value.lane[0];
    out[1] = value.lane[1];
    out[2] = value.lane[2];
    out[3] = value.lane[3];
    // Emits nothing; the compiler must take all four lanes as read here.
    __asm__("" : : "m"(*reinterpret_cast<const char(*)[sizeof value.lane]>(out)));
  }

  template <int... Index>
  static TOLVEK_INLINE vec permute(vec window) {
    return vec{{window.lane[Index]...}};
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_PORTABLE_H
