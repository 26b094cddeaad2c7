// SPDX-License-Identifier: MIT
// What the x86 layers share: products whose operand order the compiler
// cannot change (x86_product.h), single-element streaming stores and the
// store fence.
#ifndef TOLVEK_LANES_X86_H
#define TOLVEK_LANES_X86_H

#include <immintrin.h>

#include "common.h"
#include "x86_product.h"

namespace tolvek {
namespace {

struct X86Steps : ScalarSteps {
  static constexpr bool streams = true;
  static constexpr bool pins_operand_order = true;
  static constexpr bool stores_at_any_address = true;  // movups and its wider forms
  // a · b with a as the first operand.
  static TOLVEK_INLINE float mul_one(float a, float b) {
    TOLVEK_X86_MUL("ss", a, b, "x");
    return a;
  }
  // Single elements are streamed too (movnti): a cached store into a line
  // that is being write-combined forces a partial-line write to memory.
  // Written as assembly from a general register: for a value that comes
  // from a vector register, Clang 14 lowered _mm_stream_si32 to a plain
  // movss or movd store, which made its streaming walk several times
  // slower wherever columns have single elements.
  static TOLVEK_INLINE void stream_one(float *out, float value) {
    uint32_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    __asm__("movnti %1, %0" : "=m"(*reinterpret_cast<uint32_t *>(out)) : "r"(bits));
  }
  // Orders the write-combined stores before anything the caller does next.
  static TOLVEK_INLINE void fence() { _mm_sfence(); }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_X86_H
