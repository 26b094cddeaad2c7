// SPDX-License-Identifier: MIT
// What the test suites share on top of the oracle: names, value generators
// and the compare-against-reference driver.
#ifndef TOLVEK_TESTS_REFERENCE_H
#define TOLVEK_TESTS_REFERENCE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference_walk.h"

namespace tolvek_test {

inline std::string op_test_name(const ::testing::TestParamInfo<Op> &param) {
  return param.param == Op::Dist ? "distfun" : "multfun";
}

// GoogleTest prints parameters with these instead of as byte dumps.
inline void PrintTo(Op op, std::ostream *out) { *out << name_of(op); }

inline std::string hex(uint32_t bits) {
  std::ostringstream out;
  out << "0x" << std::hex << bits;
  return out.str();
}

// Compares two whole buffers element by element and names the first
// difference.
inline ::testing::AssertionResult buffers_match(Op op, const float *expected, const float *actual,
                                                size_t count, bool exact_nan = kLibraryExactNaN) {
  const size_t e = first_mismatch(op, expected, actual, count, exact_nan);
  if (e == count) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "element " << e << ": expected " << hex(bits_of(expected[e])) << " (" << expected[e]
         << "), got " << hex(bits_of(actual[e])) << " (" << actual[e] << ")";
}

// One leading dimension of every layout class for `pairs` pairs: negative
// and 0 (every feature on the same rows), overlapping columns (1, half,
// one short), exactly one row per pair, and padded.
inline std::vector<int32_t> leading_dimensions_of_every_class(int32_t pairs) {
  return {-3, 0, 1, pairs / 2, pairs - 1, pairs, pairs + 3};
}

// The three sizes of one call, as the cases of the test tables give them.
struct CallShape {
  int32_t n;
  int32_t p;
  int32_t ldd;
};

inline void PrintTo(const CallShape &shape, std::ostream *out) {
  *out << "n=" << shape.n << " p=" << shape.p << " ldd=" << shape.ldd;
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
