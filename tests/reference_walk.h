// SPDX-License-Identifier: MIT
// The oracle: the documented pair walk written out step by step, with the
// element operations and the result comparison. No test framework here, so
// the fuzzer shares it with the test suites.
#ifndef TOLVEK_TESTS_REFERENCE_WALK_H
#define TOLVEK_TESTS_REFERENCE_WALK_H

#include <tolvek.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "footprint.h"
#include "lanes/portable.h"

namespace tolvek_test {

enum class Op { Dist, Mult };

using Kernel = void (*)(const float *, const int32_t *, const int32_t *, const int32_t *, float *);

inline Kernel kernel_of(Op op) { return op == Op::Dist ? &distfun_ : &multfun_; }
inline const char *name_of(Op op) { return op == Op::Dist ? "distfun_" : "multfun_"; }

inline uint32_t bits_of(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float float_of(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Not a NaN, so a stray NaN written over it is always caught.
constexpr uint32_t kSentinelBits = 0xDEADBEEFU;

// a · b as one instruction with a as its first operand. A compiler may
// commute a product written in C++, and where the NaN a product returns
// depends on the order (x86, Arm), the oracle must not let it.
inline float ordered_product(float a, float b) {
#if defined(__x86_64__) && defined(__AVX__)
  float product;
  __asm__("vmulss %2, %1, %0" : "=x"(product) : "x"(a), "x"(b));
  return product;
#elif defined(__x86_64__)
  __asm__("mulss %1, %0" : "+x"(a) : "x"(b));
  return a;
#elif defined(__aarch64__)
  float product;
  __asm__("fmul %s0, %s1, %s2" : "=w"(product) : "w"(a), "w"(b));
  return product;
#elif defined(__s390x__)
  __asm__("meebr %0, %1" : "+f"(a) : "f"(b));
  return a;
#else
  return a * b;
#endif
}

inline float element(Op op, float a, float b) {
  if (op == Op::Mult) {
    return ordered_product(a, b);
  }
  return float_of(bits_of(a - b) & 0x7FFFFFFFU);
}

// Whether this platform says which NaN an operation returns, so that NaN
// results can be held to the reference bit for bit: x86, Arm and s390x
// return a NaN operand chosen by position (signalling ones first on Arm and
// s390x), quieted; RISC-V always returns the canonical NaN. Elsewhere two
// NaNs match when the library's is a NaN and, for distfun_, has its sign
// bit clear.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__s390x__)
constexpr bool kPlatformDefinesNaN = true;
constexpr bool kNaNFollowsOperandOrder = true;
#elif defined(__riscv)
constexpr bool kPlatformDefinesNaN = true;
constexpr bool kNaNFollowsOperandOrder = false;
#else
constexpr bool kPlatformDefinesNaN = false;
constexpr bool kNaNFollowsOperandOrder = true;
#endif

// Whether NaN results of code that does (or, like plain C++ the compiler
// may commute, does not) pin the operand order of its products can be held
// to the reference bit for bit here.
constexpr bool nan_bits_comparable(bool pins_operand_order) {
  return kPlatformDefinesNaN && (pins_operand_order || !kNaNFollowsOperandOrder);
}

// Whether the library as built pins the operand order of its products.
// Every instruction-set layer does; the portable one does where its header
// says, and it is the library's layer on every target where it does not.
constexpr bool kLibraryPinsOrder = tolvek::PortableLayer::pins_operand_order;
constexpr bool kLibraryExactNaN = nan_bits_comparable(kLibraryPinsOrder);

// The documented walk, literally: pair rows counted in 64 bits, one load of
// each operand right before the store, features innermost. Works in place,
// so it is also the oracle for outputs that alias the input.
inline void reference_walk(Op op, const float *x, int32_t n_arg, int32_t p_arg, int32_t ldd_arg,
                           float *d) {
  const int64_t n = n_arg;
  const int64_t p = p_arg;
  const int64_t x_stride = n > 0 ? n : 0;
  const int64_t d_stride = ldd_arg > 0 ? ldd_arg : 0;
  if (n <= 1) {
    return;
  }
  int64_t base = 0;
  for (int64_t i = 1; i <= n - 1; ++i) {
    if (p >= 1) {
      for (int64_t j = i + 1; j <= n; ++j) {
        for (int64_t k = 1; k <= p; ++k) {
          const float a = x[(i - 1) + (k - 1) * x_stride];
          const float b = x[(j - 1) + (k - 1) * x_stride];
          d[(base + (j - i) - 1) + (k - 1) * d_stride] = element(op, a, b);
        }
      }
    }
    base += n - i;
  }
}

inline int64_t pair_count(int64_t n) { return n * (n - 1) / 2; }

// Elements a call may write: N + (p − 1)·max(ldd, 0), or 0 when it writes
// nothing (the library's own footprint rule).
inline int64_t written_span(int32_t n, int32_t p, int32_t ldd) {
  return tolvek::footprint_of(n, p, ldd).span;
}

// Equal bits; unless `exact_nan`, two NaNs also match when the library's
// result is a NaN and, for distfun_, has its sign bit clear.
inline bool same_result(Op op, uint32_t expected, uint32_t actual,
                        bool exact_nan = kLibraryExactNaN) {
  if (expected == actual) {
    return true;
  }
  if (exact_nan) {
    return false;
  }
  const bool expected_nan = (expected & 0x7FFFFFFFU) > 0x7F800000U;
  if (!expected_nan) {
    return false;
  }
  const bool actual_nan = (actual & 0x7FFFFFFFU) > 0x7F800000U;
  return actual_nan && (op == Op::Mult || (actual & 0x80000000U) == 0);
}

// Index of the first element where two buffers differ by same_result, or
// `count` when none does.
inline size_t first_mismatch(Op op, const float *expected, const float *actual, size_t count,
                             bool exact_nan = kLibraryExactNaN) {
  for (size_t e = 0; e < count; ++e) {
    if (!same_result(op, bits_of(expected[e]), bits_of(actual[e]), exact_nan)) {
      return e;
    }
  }
  return count;
}

}  // namespace tolvek_test

#endif  // TOLVEK_TESTS_REFERENCE_WALK_H
