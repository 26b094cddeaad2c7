// Test-side oracle: the pair walk written out step by step from its
// documentation, plus the buffers and comparisons the suites share.
#ifndef TOLVEK_TESTS_REFERENCE_H
#define TOLVEK_TESTS_REFERENCE_H

#include <gtest/gtest.h>
#include <tolvek.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tolvek_test {

enum class Op { Dist, Mult };

using Kernel = void (*)(const float *, const int32_t *, const int32_t *, const int32_t *, float *);

inline Kernel kernel_of(Op op) { return op == Op::Dist ? &distfun_ : &multfun_; }
inline const char *name_of(Op op) { return op == Op::Dist ? "distfun_" : "multfun_"; }

inline std::string op_test_name(const ::testing::TestParamInfo<Op> &param) {
  return param.param == Op::Dist ? "distfun" : "multfun";
}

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
    return expected == actual;
  }
  const bool actual_nan = (actual & 0x7FFFFFFFU) > 0x7F800000U;
  return actual_nan && (op == Op::Mult || (actual & 0x80000000U) == 0);
}

inline std::string hex(uint32_t bits) {
  std::ostringstream out;
  out << "0x" << std::hex << bits;
  return out.str();
}

// Compares two whole buffers element by element and names the first
// difference.
inline ::testing::AssertionResult buffers_match(Op op, const float *expected, const float *actual,
                                                size_t count) {
  for (size_t e = 0; e < count; ++e) {
    const uint32_t want = bits_of(expected[e]);
    const uint32_t got = bits_of(actual[e]);
    if (!same_result(op, want, got)) {
      return ::testing::AssertionFailure()
             << "element " << e << ": expected " << hex(want) << " (" << expected[e] << "), got "
             << hex(got) << " (" << actual[e] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Values that exercise every class of IEEE single: signed zeros,
// infinities, quiet and signalling NaNs of both signs, subnormals, extremes
// and arbitrary bit patterns, mixed with ordinary numbers.
inline float adversarial_value(std::mt19937 &rng) {
  static constexpr uint32_t kSpecial[] = {
      0x00000000U, 0x80000000U, 0x7F800000U, 0xFF800000U, 0x7FC00000U, 0xFFC00000U,
      0x7F800001U, 0xFFA00001U, 0x7FBFFFFFU, 0x00000001U, 0x80000001U, 0x007FFFFFU,
      0x807FFFFFU, 0x00800000U, 0x7F7FFFFFU, 0xFF7FFFFFU, 0x3F800000U, 0xBF800000U,
  };
  const uint32_t pick = rng() % 8;
  if (pick == 0) {
    return float_of(kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])]);
  }
  if (pick == 1) {
    return float_of(static_cast<uint32_t>(rng()));
  }
  std::uniform_real_distribution<float> uniform(-100.0F, 100.0F);
  return uniform(rng);
}

inline std::vector<float> random_matrix(std::mt19937 &rng, int64_t count, bool adversarial) {
  std::vector<float> values(static_cast<size_t>(count));
  std::uniform_real_distribution<float> uniform(-1000.0F, 1000.0F);
  for (float &value : values) {
    value = adversarial ? adversarial_value(rng) : uniform(rng);
  }
  return values;
}

// Runs the library and the reference on sentinel-filled outputs with `slack`
// extra elements after the span and `d_offset` elements of misalignment,
// and compares everything, the slack included.
inline ::testing::AssertionResult check_against_reference(Op op, const float *x, int32_t n,
                                                          int32_t p, int32_t ldd,
                                                          size_t d_offset = 0, size_t slack = 17) {
  const size_t span = static_cast<size_t>(written_span(n, p, ldd));
  const size_t total = d_offset + span + slack;
  std::vector<float> expected(total, float_of(kSentinelBits));
  std::vector<float> actual(total, float_of(kSentinelBits));
  reference_walk(op, x, n, p, ldd, expected.data() + d_offset);
  kernel_of(op)(x, &n, &p, &ldd, actual.data() + d_offset);
  ::testing::AssertionResult result = buffers_match(op, expected.data(), actual.data(), total);
  if (!result) {
    result << " [" << name_of(op) << " n=" << n << " p=" << p << " ldd=" << ldd
           << " d_offset=" << d_offset << "]";
  }
  return result;
}

}  // namespace tolvek_test

#endif  // TOLVEK_TESTS_REFERENCE_H
