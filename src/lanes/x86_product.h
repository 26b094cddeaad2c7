// SPDX-License-Identifier: MIT
// x86 products whose operand order the compiler cannot change, for every
// layer that runs on x86 (the portable one included).
//
// When both operands of an SSE or AVX multiplication are NaN, the result
// is the first operand's NaN, quieted. Compilers treat a product as
// commutative and swap the operands when that saves a register copy, which
// would hand back x(j,k)'s NaN in some code paths and x(i,k)'s in others.
// The multiplications are therefore written as inline assembly, x(i,k)
// first. No intrinsic header is needed: the operands are any values the
// "x" (or "v") constraint puts in a vector register.
#ifndef TOLVEK_LANES_X86_PRODUCT_H
#define TOLVEK_LANES_X86_PRODUCT_H

// a = a · b, with a as the first operand. Three-operand VEX forms when the
// build has AVX, so that no legacy SSE instruction sits between VEX code,
// and in the AVX layers whatever the build flags say: a unit may switch its
// code generation to AVX2 with a target pragma, which does not define the
// ISA macros.
#if defined(__AVX__) || defined(TOLVEK_ISA_AVX2) || defined(TOLVEK_ISA_AVX512)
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

#endif  // TOLVEK_LANES_X86_PRODUCT_H
