// SPDX-License-Identifier: MIT
// The largest sizes: n = 2^16, whose 2^31 − 2^15 pair rows are the most a
// 32-bit pair count can hold, and n just above it, where such a count would
// wrap and write before d. Every output is several GiB, so the results are
// checked at sampled pairs against the closed-form pair row, and the output
// sits between inaccessible pages so that a single stray write faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "guarded_floats.h"
#include "reference.h"

namespace tolvek_test {
namespace {

// 1-based pair row of (i, j), 1 <= i < j <= n, in 64 bits.
int64_t pair_row(int64_t n, int64_t i, int64_t j) {
  return (i - 1) * n - i * (i - 1) / 2 + (j - i);
}

// Pairs to check: the first and last of the walk, both ends of runs at the
// start, middle and end, and many random ones.
std::vector<std::pair<int64_t, int64_t>> sample_pairs(int64_t n, std::mt19937_64 &rng) {
  std::vector<std::pair<int64_t, int64_t>> pairs = {
      {1, 2},     {1, n},         {2, 3},     {n / 2, n / 2 + 1},
      {n / 2, n}, {n - 2, n - 1}, {n - 2, n}, {n - 1, n}};
  std::uniform_int_distribution<int64_t> row(1, n - 1);
  for (int s = 0; s < 20000; ++s) {
    const int64_t i = row(rng);
    std::uniform_int_distribution<int64_t> partner(i + 1, n);
    pairs.emplace_back(i, partner(rng));
  }
  return pairs;
}

class LargeSizes : public ::testing::TestWithParam<CallShape> {};

TEST_P(LargeSizes, SampledPairRowsAndNothingOutsideTheSpan) {
  const CallShape c = GetParam();
  const int64_t n = c.n;
  const int64_t pairs = pair_count(n);
  const int64_t stride = c.ldd > 0 ? c.ldd : 0;
  const int64_t span = pairs + (c.p - 1) * stride;
  GuardedFloats d(static_cast<size_t>(span), GuardedFloats::Flush::End, /*sparse=*/true);
  ASSERT_NE(nullptr, d.data()) << "cannot map " << span * 4 << " bytes";
  std::mt19937 value_rng(3);
  std::vector<float> x = random_matrix(value_rng, n * c.p, false);
  for (float &value : x) {
    value = std::abs(value) + 1.0F;  // no product or difference of two is the mapping's 0
  }
  std::mt19937_64 rng(77);
  const auto samples = sample_pairs(n, rng);
  for (const Op op : {Op::Dist, Op::Mult}) {
    kernel_of(op)(x.data(), &c.n, &c.p, &c.ldd, d.data());
    for (const auto &[i, j] : samples) {
      // Column 0 keeps every pair row, except where overlapping later
      // columns own the last `stride` rows (checked below).
      const int64_t row = pair_row(n, i, j);
      if (c.p > 1 && stride < pairs && row > pairs - stride) {
        continue;
      }
      const float want = element(op, x[static_cast<size_t>(i - 1)], x[static_cast<size_t>(j - 1)]);
      ASSERT_EQ(bits_of(want), bits_of(d.data()[row - 1]))
          << name_of(op) << " pair (" << i << "," << j << ") row " << row;
    }
    if (c.p > 1 && stride < pairs) {
      // Each later column keeps its last `stride` pair rows: check the
      // sampled pairs that fall there, and the first and last kept rows.
      std::vector<std::pair<int64_t, int64_t>> kept = {{n - 1, n}};
      for (const auto &[i, j] : samples) {
        if (pair_row(n, i, j) > pairs - stride) {
          kept.emplace_back(i, j);
        }
      }
      const int64_t first_kept = pairs - stride + 1;
      for (int64_t i = 1; i < n; ++i) {
        const int64_t run_end = pair_row(n, i, n);  // (i, n) ends run i
        if (run_end >= first_kept) {
          kept.emplace_back(i, n - (run_end - first_kept));
          break;
        }
      }
      for (int64_t k = 1; k < c.p; ++k) {
        for (const auto &[i, j] : kept) {
          const int64_t row = pair_row(n, i, j);
          const float want = element(op, x[static_cast<size_t>(i - 1 + k * n)],
                                     x[static_cast<size_t>(j - 1 + k * n)]);
          ASSERT_EQ(bits_of(want), bits_of(d.data()[row - 1 + k * stride]))
              << name_of(op) << " column " << k << " pair (" << i << "," << j << ")";
        }
      }
    }
    EXPECT_TRUE(d.slack_untouched()) << name_of(op) << " wrote before d";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LargeSizes,
                         ::testing::Values(CallShape{65536, 1,
                                                     2147450880},  // N = 2^31 − 2^15 exactly
                                           CallShape{65537, 1, 2147483647},  // N above 2^31 − 1
                                           CallShape{65537, 2, 4096}),  // and overlapping columns
                         [](const ::testing::TestParamInfo<CallShape> &param) {
                           return "n" + std::to_string(param.param.n) + "_p" +
                                  std::to_string(param.param.p);
                         });

}  // namespace
}  // namespace tolvek_test
