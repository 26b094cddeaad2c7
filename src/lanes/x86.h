// SPDX-License-Identifier: MIT
// What the x86 layers share: products whose operand order the compiler
// cannot change, single-element streaming stores and the store fence.
//
// When both operands of an SSE or AVX multiplication are NaN, the result
// is the first operand's NaN, quieted. Compilers treat a product as
// commutative and swap the operands when that saves a register copy, which
// would hand back x(j,k)'s NaN in some code paths and x(i,k)'s in others.
// The multiplications are therefore written as inline assembly, x(i,k)
// first. A subtraction cannot be swapped, so it stays an intrinsic.
#ifndef TOLVEK_LANES_X86_H
#define TOLVEK_LANES_X86_H

#include <immintrin.h>

#include "common.h"

namespace tolvek {
namespace {

// Three-operand VEX forms when the build has AVX, so that no legacy SSE
// instruction sits between VEX code.
#if defined(__AVX__)
#define TOLVEK_X86_MUL(suffix, a, b, constraint)                                             \
  do {                                                                                       \
    __asm__("vmul" suffix " %2, %1, %0" : "=" constraint(a) : constraint(a), constraint(b)); \
  } while (0)
#else
#define TOLVEK_X86_MUL(suffix, a, b, constraint)                         \
  do {                                                                   \
    __asm__("mul" suffix " %1, %0" : "+" constraint(a) : constraint(b)); \
  } while (0)
#endif

struct X86Steps : ScalarSteps {
  static constexpr bool streams = true;
  // a · b with a as the first operand.
  static TOLVEK_INLINE float mul_one(float a, float b) {
    TOLVEK_X86_MUL("ss", a, b, "x");
    return a;
  }
  // Single elements are streamed too (movnti): a cached store into a line
  // that is being write-combined forces a partial-line write to memory.
  static TOLVEK_INLINE void stream_one(float *out, float value) {
    int bits = 0;
    memcpy(&bits, &value, sizeof bits);
    _mm_stream_si32(reinterpret_cast<int *>(out), bits);
  }
  // Orders the write-combined stores before anything the caller does next.
  static TOLVEK_INLINE void fence() { _mm_sfence(); }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_X86_H
