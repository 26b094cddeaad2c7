// SPDX-License-Identifier: MIT
// The library against the documented examples and against the reference
// walk on every small shape and layout, on large random shapes and on
// adversarial values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "reference.h"

namespace tolvek_test {
namespace {

// Rows (1, −2), (4, −8), (9, 0.5): pairs (1,2), (1,3), (2,3).
const std::vector<float> kExampleX = {1.0F, 4.0F, 9.0F, -2.0F, -8.0F, 0.5F};
constexpr float S = std::numeric_limits<float>::quiet_NaN();  // marks "left untouched"

// The length of expected also sets how large a d the test allocates, so the trailing S entries
// extend d past the last element written and catch writes beyond the span.
struct DocumentedCase {
  Op op;
  int32_t ldd;
  std::vector<float> expected;  // the whole of d; S where d keeps its contents
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DocumentedCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DocumentedCase &c, std::ostream *out) {
  *out << name_of(c.op) << " ldd=" << c.ldd;
}

class DocumentedExample : public ::testing::TestWithParam<DocumentedCase> {};

TEST_P(DocumentedExample, LeavesExactlyTheDocumentedBuffer) {
  const DocumentedCase &c = GetParam();
  // Prefilling with the sentinel makes an element the kernel skipped distinguishable from one it
  // wrote.
  std::vector<float> d(c.expected.size(), float_of(kSentinelBits));
  const int32_t n = 3;
  const int32_t p = 2;
  kernel_of(c.op)(kExampleX.data(), &n, &p, &c.ldd, d.data());
  for (size_t e = 0; e < d.size(); ++e) {
    // No documented result is a NaN, so isnan identifies the S entries without ambiguity.
    // Comparing bits instead of floats also tells -0 from +0.
    const uint32_t want = std::isnan(c.expected[e]) ? kSentinelBits : bits_of(c.expected[e]);
    EXPECT_EQ(want, bits_of(d[e])) << name_of(c.op) << " ldd=" << c.ldd << " offset " << e;
  }
}

// The ldd=1 rows pin down the write order. Column 2 starts at offset 1, and pairs are the outer
// loop: pair one writes 3 and 6 at offsets 0 and 1, pair two writes 8 and 2.5 at 1 and 2, pair
// three writes 5 and 8.5 at 2 and 3. What survives is 3, 8, 5, 8.5; filling column by column would
// leave 3, 6, 2.5, 8.5. With ldd=0 both columns share offsets 0 to 2 and the second wins, and the
// negative values expect that same layout.
INSTANTIATE_TEST_SUITE_P(
    Table, DocumentedExample,
    ::testing::Values(DocumentedCase{Op::Dist, 3, {3, 8, 5, 6, 2.5F, 8.5F, S}},
                      DocumentedCase{Op::Mult, 3, {4, 9, 36, 16, -1, -4, S}},
                      DocumentedCase{Op::Dist, 5, {3, 8, 5, S, S, 6, 2.5F, 8.5F, S, S}},
                      DocumentedCase{Op::Mult, 5, {4, 9, 36, S, S, 16, -1, -4, S, S}},
                      DocumentedCase{Op::Dist, 1, {3, 8, 5, 8.5F, S, S}},
                      DocumentedCase{Op::Mult, 1, {4, 9, 36, -4, S, S}},
                      DocumentedCase{Op::Dist, 0, {6, 2.5F, 8.5F, S, S}},
                      DocumentedCase{Op::Mult, 0, {16, -1, -4, S, S}},
                      DocumentedCase{Op::Dist, -7, {6, 2.5F, 8.5F, S, S}},
                      DocumentedCase{
                          Op::Mult, std::numeric_limits<int32_t>::min(), {16, -1, -4, S, S}}));

// Results are held as bit patterns so that signed zeros and subnormals are compared exactly.
// kSomeNaN in either result field stands for a NaN whose payload is not prescribed.
struct ElementCase {
  const char *what;
  float a;
  float b;
  uint32_t dist_bits;
  uint32_t mult_bits;
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// n = 2, p = 1: exactly one element, d(1,1). A NaN result is held to the
// same scalar operation on this machine (which NaN comes back is the
// platform's), and must be a NaN, with its sign clear from distfun_.
constexpr uint32_t kSomeNaN = 0x7FC00000U;

TEST(ElementOperations, SpecialValuesOnOnePair) {
  // The subnormal rows fail if results are flushed to zero: 3 minus 1 units in the last place must
  // give 2 units, and the smallest normal number times 0.5 must give 0x00400000.
  const ElementCase cases[] = {
      {"-0 vs +0", -0.0F, 0.0F, 0x00000000U, 0x80000000U},
      {"+inf vs +inf", kInf, kInf, kSomeNaN, 0x7F800000U},
      {"+inf vs -inf", kInf, -kInf, 0x7F800000U, 0xFF800000U},
      {"0 vs inf", 0.0F, kInf, 0x7F800000U, kSomeNaN},
      {"-nan vs 1", -kNaN, 1.0F, kSomeNaN, kSomeNaN},
      {"1 vs nan", 1.0F, kNaN, kSomeNaN, kSomeNaN},
      {"nan vs other nan", float_of(0x7FC00001U), float_of(0xFFC00002U), kSomeNaN, kSomeNaN},
      {"subnormal difference", float_of(0x00000003U), float_of(0x00000001U), 0x00000002U,
       0x00000000U},
      {"subnormal product", float_of(0x00800000U), 0.5F, 0x3F000000U, 0x00400000U},
      {"3 vs 5", 3.0F, 5.0F, 0x40000000U, 0x41700000U},
  };
  for (const ElementCase &c : cases) {
    const float x[2] = {c.a, c.b};
    const int32_t n = 2;
    const int32_t p = 1;
    const int32_t ldd = 1;
    for (const Op op : {Op::Dist, Op::Mult}) {
      const uint32_t listed = op == Op::Dist ? c.dist_bits : c.mult_bits;
      const uint32_t want = listed == kSomeNaN ? bits_of(element(op, c.a, c.b)) : listed;
      // The second element is a guard: n = 2 and p = 1 yield a single result, so d[1] must still
      // hold the sentinel afterwards.
      float d[2] = {float_of(kSentinelBits), float_of(kSentinelBits)};
      kernel_of(op)(x, &n, &p, &ldd, d);
      EXPECT_TRUE(same_result(op, want, bits_of(d[0])))
          << c.what << ": " << name_of(op) << " gave " << hex(bits_of(d[0])) << ", expected "
          << hex(want);
      if (listed == kSomeNaN) {
        EXPECT_TRUE(std::isnan(d[0])) << c.what;
        // Only Dist has to clear the sign, since it ends in an absolute value; a product may
        // return a NaN of either sign.
        EXPECT_TRUE(op == Op::Mult || !std::signbit(d[0])) << c.what;
      }
      EXPECT_EQ(kSentinelBits, bits_of(d[1])) << c.what;
    }
  }
}

class EveryOp : public ::testing::TestWithParam<Op> {};

// Every n = 2…13 and p = −1…5 against a leading dimension of every class.
TEST_P(EveryOp, SmallShapesAndLayouts) {
  const Op op = GetParam();
  std::mt19937 rng(12345);
  for (int32_t n = 2; n <= 13; ++n) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    const std::vector<int32_t> ldds = leading_dimensions_of_every_class(pairs);
    for (int32_t p = -1; p <= 5; ++p) {
      // A negative p counts as 0 columns, and the extra element keeps x non-empty: n = 5 gives 16
      // values for p = 3 and 1 value for p = -1.
      const std::vector<float> x = random_matrix(rng, int64_t{n} * (p > 0 ? p : 0) + 1, false);
      for (const int32_t ldd : ldds) {
        ASSERT_TRUE(check_against_reference(op, x.data(), n, p, ldd));
      }
    }
  }
}

// Sizes around every vector and run boundary, and big enough for the
// streaming path, with leading dimensions of every class.
TEST_P(EveryOp, RandomLargerShapes) {
  const Op op = GetParam();
  std::mt19937 rng(777);
  struct Shape {
    int32_t n;
    int32_t p;
  };
  // The shapes with p = 1 produce one long column, 4498500 pairs for n = 3000, where ldd cannot
  // affect placement. The last shape is the opposite, with many columns of only 8256 pairs.
  const Shape shapes[] = {{14, 9},  {17, 33},  {31, 7},   {60, 40},  {64, 3},   {97, 11},  {200, 5},
                          {513, 2}, {1000, 3}, {2049, 1}, {1500, 4}, {3000, 1}, {129, 300}};
  for (const Shape &shape : shapes) {
    const int32_t pairs = static_cast<int32_t>(pair_count(shape.n));
    // The range needs at least two pairs to be valid; the smallest shape here, n = 14, has 91.
    std::uniform_int_distribution<int32_t> below(1, pairs - 1);
    std::uniform_int_distribution<int32_t> above(pairs + 1, pairs + 100);
    // Values under pairs make neighbouring columns overlap, pairs packs them end to end, and
    // larger ones leave gaps that must stay unwritten.
    const int32_t ldds[] = {-1, 0, 1, 3, below(rng), pairs - 1, pairs, above(rng)};
    const std::vector<float> x = random_matrix(rng, int64_t{shape.n} * shape.p, true);
    for (const int32_t ldd : ldds) {
      ASSERT_TRUE(check_against_reference(op, x.data(), shape.n, shape.p, ldd));
    }
  }
}

TEST_P(EveryOp, AdversarialValuesOnRandomShapes) {
  const Op op = GetParam();
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int32_t> rows(2, 90);
  std::uniform_int_distribution<int32_t> features(1, 12);
  // The fixed seed and the unchanged order of draws (n, p, x, then ldd) let a failing trial recur
  // on the next run. Adding a draw shifts all later trials.
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t n = rows(rng);
    const int32_t p = features(rng);
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    std::uniform_int_distribution<int32_t> ldd_of(-2, pairs + 5);
    const std::vector<float> x = random_matrix(rng, int64_t{n} * p, true);
    ASSERT_TRUE(check_against_reference(op, x.data(), n, p, ldd_of(rng)));
  }
}

// x and d at every float offset from a 64-byte boundary, so that neither
// vector loads nor stores can count on alignment.
TEST_P(EveryOp, UnalignedInputAndOutput) {
  const Op op = GetParam();
  std::mt19937 rng(99);
  const int32_t shapes[][2] = {{7, 3}, {23, 5}, {64, 4}, {101, 2}};
  for (const auto &shape : shapes) {
    const int32_t n = shape[0];
    const int32_t p = shape[1];
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    // Room for the largest matrix, 64 * 4 = 256 floats, at the largest offset of 15. A shape added
    // above must still fit with that offset.
    alignas(64) static float storage[64 + 101 * 5];
    const std::vector<float> values = random_matrix(rng, int64_t{n} * p, true);
    // Sixteen floats fill 64 bytes, so offsets 0 to 15 cover every position relative to the
    // boundary.
    for (size_t x_offset = 0; x_offset < 16; ++x_offset) {
      std::copy(values.begin(), values.end(), storage + x_offset);
      for (size_t d_offset = 0; d_offset < 16; d_offset += 1) {
        // With pairs - 2 the last two rows of a column share storage with the first two of the
        // next.
        for (const int32_t ldd : {pairs, pairs + 1, pairs - 2, 0}) {
          ASSERT_TRUE(check_against_reference(op, storage + x_offset, n, p, ldd, d_offset))
              << "x_offset=" << x_offset;
        }
      }
    }
  }
}

// GoogleTest needs the generated names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothKernels, EveryOp, ::testing::Values(Op::Dist, Op::Mult), op_test_name);

}  // namespace
}  // namespace tolvek_test
