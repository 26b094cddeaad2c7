// The oracle: the documented pair walk written out step by step, with the
// element operations and the result comparison. No test framework here, so
// the fuzzer shares it with the test suites.
#ifndef TOLVEK_TESTS_REFERENCE_WALK_H
#define TOLVEK_TESTS_REFERENCE_WALK_H

#include <tolvek.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

inline float element(Op op, float a, float b) {
  if (op == Op::Mult) {
    return a * b;
  }
  return float_of(bits_of(a - b) & 0x7FFFFFFFU);
}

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
// nothing.
inline int64_t written_span(int32_t n, int32_t p, int32_t ldd) {
  if (n <= 1 || p <= 0) {
    return 0;
  }
  return pair_count(n) + (int64_t{p} - 1) * (ldd > 0 ? ldd : 0);
}

// Equal bits, except that two NaNs match when the library's result is a NaN
// and, for distfun_, has its sign bit clear.
inline bool same_result(Op op, uint32_t expected, uint32_t actual) {
  if (expected == actual) {
    return true;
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
inline size_t first_mismatch(Op op, const float *expected, const float *actual, size_t count) {
  for (size_t e = 0; e < count; ++e) {
    if (!same_result(op, bits_of(expected[e]), bits_of(actual[e]))) {
      return e;
    }
  }
  return count;
}

}  // namespace tolvek_test

#endif  // TOLVEK_TESTS_REFERENCE_WALK_H
