// SPDX-License-Identifier: MIT
// What the kernels touch: nothing outside x and the documented span of d,
// x only for reading, nothing at all when n <= 1; exact results when d
// aliases x; offsets beyond 2^32 elements.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "guarded_floats.h"
#include "reference.h"

namespace tolvek_test {
namespace {

class GuardPages : public ::testing::TestWithParam<Op> {};

// x read-only and d sized exactly to the span, each against a guard page on
// either side: every read and write must stay inside.
TEST_P(GuardPages, NoAccessOutsideEitherBuffer) {
  const Op op = GetParam();
  std::mt19937 rng(2024);
  const CallShape cases[] = {{2, 1, 1},    {3, 2, 3},   {5, 3, 1},     {7, 4, 0},   {13, 5, 78},
                             {17, 3, 200}, {33, 9, 40}, {64, 7, 2016}, {101, 2, 7}, {257, 3, -4}};
  for (const CallShape &c : cases) {
    const std::vector<float> values = random_matrix(rng, int64_t{c.n} * c.p, true);
    const size_t span = static_cast<size_t>(written_span(c.n, c.p, c.ldd));
    std::vector<float> expected(span, float_of(kSentinelBits));
    reference_walk(op, values.data(), c.n, c.p, c.ldd, expected.data());
    for (const auto x_flush : {GuardedFloats::Flush::Start, GuardedFloats::Flush::End}) {
      for (const auto d_flush : {GuardedFloats::Flush::Start, GuardedFloats::Flush::End}) {
        GuardedFloats x(values.size(), x_flush);
        ASSERT_NE(nullptr, x.data());
        std::copy(values.begin(), values.end(), x.data());
        ASSERT_TRUE(x.make_read_only());
        GuardedFloats d(span, d_flush);
        ASSERT_NE(nullptr, d.data());
        std::fill(d.data(), d.data() + span, float_of(kSentinelBits));
        kernel_of(op)(x.data(), &c.n, &c.p, &c.ldd, d.data());
        ASSERT_TRUE(buffers_match(op, expected.data(), d.data(), span))
            << "n=" << c.n << " p=" << c.p << " ldd=" << c.ldd;
        ASSERT_TRUE(d.slack_untouched()) << "n=" << c.n << " p=" << c.p << " ldd=" << c.ldd;
      }
    }
  }
}

// With n <= 1 neither pointer may be touched at all, whatever p and ldd say.
TEST_P(GuardPages, FewerThanTwoRowsTouchesNothing) {
  const Op op = GetParam();
  const size_t page = page_size();
  void *mapping = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mapping);
  auto *forbidden = static_cast<float *>(mapping);
  const int32_t ns[] = {1, 0, -1, std::numeric_limits<int32_t>::min()};
  const int32_t others[] = {-5, 0, 1, 1000, std::numeric_limits<int32_t>::max()};
  for (const int32_t n : ns) {
    for (const int32_t p : others) {
      for (const int32_t ldd : others) {
        kernel_of(op)(forbidden, &n, &p, &ldd, forbidden);
        kernel_of(op)(nullptr, &n, &p, &ldd, nullptr);
      }
    }
  }
  munmap(mapping, page);
}

// n >= 2 with no features writes nothing either.
TEST_P(GuardPages, NoFeaturesWritesNothing) {
  const Op op = GetParam();
  const size_t page = page_size();
  void *mapping = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mapping);
  auto *read_only = static_cast<float *>(mapping);
  for (const int32_t p : {0, -1, std::numeric_limits<int32_t>::min()}) {
    for (const int32_t n : {2, 3, 100}) {
      for (const int32_t ldd : {-1, 0, 1, 5000}) {
        kernel_of(op)(read_only, &n, &p, &ldd, read_only);
      }
    }
  }
  munmap(mapping, page);
}

INSTANTIATE_TEST_SUITE_P(BothKernels, GuardPages, ::testing::Values(Op::Dist, Op::Mult),
                         op_test_name);

// d placed inside, across, before and after x in one buffer: the library
// must leave the buffer exactly as the walk, run in place on a copy, does.
TEST(AliasedOutput, MatchesTheWalkInPlace) {
  std::mt19937 rng(31337);
  const CallShape cases[] = {{3, 2, 3},  {4, 3, 6},   {5, 2, 1},    {6, 4, 0}, {9, 3, 36},
                             {9, 3, 40}, {12, 5, 20}, {20, 6, 190}, {40, 3, 7}};
  const int64_t offsets[] = {-200, -40, -7, -1, 0, 1, 3, 10, 50};
  for (const Op op : {Op::Dist, Op::Mult}) {
    for (const CallShape &c : cases) {
      const int64_t x_count = int64_t{c.n} * c.p;
      const int64_t span = written_span(c.n, c.p, c.ldd);
      for (const int64_t offset : offsets) {
        // x sits at `origin`; d starts `offset` elements from x.
        const int64_t origin = 400;
        const int64_t total = origin + 400 + x_count + span;
        std::vector<float> actual = random_matrix(rng, total, true);
        std::vector<float> expected = actual;
        const int64_t d_at = origin + offset;
        ASSERT_GE(d_at, 0);
        if (d_at >= origin + x_count || d_at + span <= origin) {
          continue;  // not overlapping; covered elsewhere
        }
        reference_walk(op, expected.data() + origin, c.n, c.p, c.ldd, expected.data() + d_at);
        kernel_of(op)(actual.data() + origin, &c.n, &c.p, &c.ldd, actual.data() + d_at);
        ASSERT_TRUE(buffers_match(op, expected.data(), actual.data(), actual.size()))
            << name_of(op) << " n=" << c.n << " p=" << c.p << " ldd=" << c.ldd << " d at x"
            << (offset < 0 ? "" : "+") << offset;
      }
    }
  }
}

// Columns 2^31 − 1 elements apart: the third column starts past 2^32
// elements (16 GiB), so any 32-bit offset arithmetic lands elsewhere. The
// mapping is sparse; only the pages around each column are ever touched.
TEST(FarApartColumns, OffsetsBeyondFourGigaElements) {
  const int32_t n = 45;
  const int32_t p = 3;
  const int32_t ldd = std::numeric_limits<int32_t>::max();
  const int64_t pairs = pair_count(n);
  const int64_t span = pairs + int64_t{p - 1} * ldd;
  const size_t bytes = static_cast<size_t>(span + 64) * sizeof(float);
  void *mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, mapping) << "sparse mapping of " << bytes << " bytes";
  auto *d = static_cast<float *>(mapping);

  std::mt19937 rng(5);
  std::vector<float> x = random_matrix(rng, int64_t{n} * p, false);
  for (float &value : x) {
    value = std::abs(value) + 1.0F;  // no result is 0, the mapping's fill
  }
  const int64_t margin = 32;
  for (int64_t k = 0; k < p; ++k) {
    float *column = d + k * int64_t{ldd};
    const int64_t from = k == 0 ? 0 : -margin;
    std::fill(column + from, column + pairs + margin, float_of(kSentinelBits));
  }
  for (const Op op : {Op::Dist, Op::Mult}) {
    kernel_of(op)(x.data(), &n, &p, &ldd, d);
    for (int64_t k = 0; k < p; ++k) {
      const float *column = d + k * int64_t{ldd};
      std::vector<float> expected(static_cast<size_t>(pairs));
      int64_t row = 0;
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = i + 1; j < n; ++j) {
          expected[static_cast<size_t>(row++)] =
              element(op, x[static_cast<size_t>(i + k * n)], x[static_cast<size_t>(j + k * n)]);
        }
      }
      ASSERT_TRUE(buffers_match(op, expected.data(), column, expected.size()))
          << name_of(op) << " column " << k;
      for (int64_t e = 0; e < margin; ++e) {
        ASSERT_EQ(kSentinelBits, bits_of(column[pairs + e])) << "after column " << k;
        if (k > 0) {
          ASSERT_EQ(kSentinelBits, bits_of(column[-1 - e])) << "before column " << k;
        }
      }
    }
  }
  munmap(mapping, bytes);
}

}  // namespace
}  // namespace tolvek_test
