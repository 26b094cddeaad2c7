// SPDX-License-Identifier: MIT
// Every lane layer this build machine can run, each through its cached and
// streaming vector walk and its ordered element walk, against the
// reference: the small shapes of every layout, sizes around each layer's
// straddles, every alignment of d, adversarial values, the last column
// against a guard page, and the order of NaN operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// glibc traps floating-point exceptions on these; on RISC-V it cannot.
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__s390x__))
#define TOLVEK_TEST_FP_TRAPS 1
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "guarded_floats.h"
#include "layers/available.h"
#include "reference.h"

namespace tolvek_test {
namespace {

struct LayerCase {
  LayerChoice choice;
  Op op;
  Mode mode;
};

const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::Boundary:
      return "boundary";
    case Mode::Cached:
      return "cached";
    case Mode::Streaming:
      return "streaming";
    default:
      return "ordered";
  }
}

void PrintTo(const LayerCase &c, std::ostream *out) {
  *out << c.choice.layer->name << " " << name_of(c.op) << " " << mode_name(c.mode);
}

std::vector<LayerCase> every_layer_case() {
  std::vector<LayerCase> cases;
  for (const LayerChoice &choice : compiled_layers()) {
    for (const Op op : {Op::Dist, Op::Mult}) {
      for (const Mode mode : {Mode::Boundary, Mode::Cached, Mode::Streaming, Mode::Ordered}) {
        const LayerWalks &walks = *choice.layer;
        if ((op == Op::Dist ? walks.dist : walks.mult)[static_cast<int>(mode)] != nullptr) {
          cases.push_back({choice, op, mode});
        }
      }
    }
  }
  return cases;
}

class EveryLayer : public ::testing::TestWithParam<LayerCase> {
 protected:
  void SetUp() override {
    if (!GetParam().choice.runnable) {
      GTEST_SKIP() << "this CPU cannot run the " << GetParam().choice.layer->name << " layer";
    }
  }
  LayerCall call() const {
    const LayerCase &c = GetParam();
    const int mode = static_cast<int>(c.mode);
    return c.op == Op::Dist ? c.choice.layer->dist[mode] : c.choice.layer->mult[mode];
  }
  bool exact_nan() const {
    return nan_bits_comparable(GetParam().choice.layer->pins_operand_order);
  }

  // The layer and the reference on sentinel-filled outputs, `d_offset`
  // floats into the buffer and with slack after the span.
  ::testing::AssertionResult matches_reference(const float *x, int32_t n, int32_t p, int32_t ldd,
                                               size_t d_offset = 0) const {
    const Op op = GetParam().op;
    const size_t span = static_cast<size_t>(written_span(n, p, ldd));
    const size_t total = d_offset + span + 9;
    std::vector<float> expected(total, float_of(kSentinelBits));
    std::vector<float> actual(total, float_of(kSentinelBits));
    reference_walk(op, x, n, p, ldd, expected.data() + d_offset);
    call()(x, n, p, ldd, actual.data() + d_offset);
    ::testing::AssertionResult result =
        buffers_match(op, expected.data(), actual.data(), total, exact_nan());
    if (!result) {
      result << " [n=" << n << " p=" << p << " ldd=" << ldd << " d_offset=" << d_offset << "]";
    }
    return result;
  }
};

// Every n up to past four AVX-512 vectors of straddles, every layout class.
TEST_P(EveryLayer, ShapesAndLayouts) {
  std::mt19937 rng(12345);
  for (int32_t n = 2; n <= 70; ++n) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    const std::vector<int32_t> ldds = leading_dimensions_of_every_class(pairs);
    for (int32_t p = 1; p <= 3; ++p) {
      const std::vector<float> x = random_matrix(rng, int64_t{n} * p, n % 3 == 0);
      for (const int32_t ldd : ldds) {
        ASSERT_TRUE(matches_reference(x.data(), n, p, ldd));
      }
    }
  }
}

// d at every float offset within a 64-byte line, so that the head before
// the first aligned vector takes every length: in the straight-line code
// of whole columns (n of 7, 12, 16 and 20 reach it on SSE2, all but 20 on
// AVX2) and in the run loop.
TEST_P(EveryLayer, EveryAlignmentOfD) {
  std::mt19937 rng(99);
  for (const int32_t n : {7, 12, 16, 20, 23, 40, 101}) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    const std::vector<float> x = random_matrix(rng, int64_t{n} * 2, true);
    for (size_t d_offset = 0; d_offset < 16; ++d_offset) {
      for (const int32_t ldd : {pairs, pairs + 1, pairs - 2, 0}) {
        ASSERT_TRUE(matches_reference(x.data(), n, 2, ldd, d_offset));
      }
    }
  }
}

// Many columns at every class of column stride and several offsets of d,
// so that the streaming walk's columns start at every output alignment
// and each one's first and last vectors share lines with its neighbours,
// the cached walk's columns go four, two and one at a time (odd p),
// cached columns of four rows go a vector's worth at a time with none to
// three left over, and columns of two and three rows back to back go a
// vector's width of columns at a time, with single elements before and
// after.
TEST_P(EveryLayer, ManyColumnsWrittenSideBySide) {
  std::mt19937 rng(777);
  for (const int32_t n : {2, 3, 4, 5, 16, 17, 20, 33, 47, 70}) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    const std::vector<float> x = random_matrix(rng, int64_t{n} * 225, true);
    for (const int32_t p : {8, 10, 35, 97, 225}) {
      for (const int32_t ldd :
           {pairs, pairs + 1, pairs + 2, pairs + 4, pairs + 8, pairs - 1, pairs / 3 + 1, 2}) {
        for (const size_t d_offset : {size_t{0}, size_t{1}, size_t{3}, size_t{6}, size_t{13}}) {
          ASSERT_TRUE(matches_reference(x.data(), n, p, ldd, d_offset));
        }
      }
    }
  }
}

// d at 1 to 3 bytes past a float boundary: every layer writes such an
// output, with unaligned vector stores or element by element, and the
// values are the same.
TEST_P(EveryLayer, AnyByteOffsetOfD) {
  if (GetParam().mode == Mode::Streaming ||
      (GetParam().mode == Mode::Cached && !GetParam().choice.layer->stores_at_any_address)) {
    GTEST_SKIP() << "the boundary enters this walk only for float-aligned outputs";
  }
  std::mt19937 rng(5150);
  const Op op = GetParam().op;
  for (const int32_t n : {3, 9, 17, 40, 70}) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    const std::vector<float> x = random_matrix(rng, int64_t{n} * 3, true);
    for (const int32_t ldd : {pairs, pairs + 5, pairs / 2, 0}) {
      const size_t span = static_cast<size_t>(written_span(n, 3, ldd));
      std::vector<float> expected(span, float_of(0xA5A5A5A5U));  // what d held before
      reference_walk(op, x.data(), n, 3, ldd, expected.data());
      for (size_t byte_offset = 1; byte_offset < sizeof(float); ++byte_offset) {
        std::vector<unsigned char> bytes(span * sizeof(float) + 2 * sizeof(float), 0xA5);
        unsigned char *d_bytes = bytes.data() + sizeof(float) + byte_offset;
        call()(x.data(), n, 3, ldd, reinterpret_cast<float *>(d_bytes));
        std::vector<float> actual(span);
        std::memcpy(actual.data(), d_bytes, span * sizeof(float));
        ASSERT_TRUE(buffers_match(op, expected.data(), actual.data(), span, exact_nan()))
            << "n=" << n << " ldd=" << ldd << " byte offset " << byte_offset;
        for (size_t b = 0; b < sizeof(float) + byte_offset; ++b) {
          ASSERT_EQ(0xA5, bytes[b]) << "byte " << b << " before d written";
        }
        for (size_t b = sizeof(float) + byte_offset + span * sizeof(float); b < bytes.size(); ++b) {
          ASSERT_EQ(0xA5, bytes[b]) << "byte " << b << " past the span written";
        }
      }
    }
  }
}

// Outputs on both sides of the size from which the boundary streams, at
// float offsets that move the streaming walk's head and at a byte offset
// that keeps it on cached stores.
TEST_P(EveryLayer, AroundTheStreamingThreshold) {
  if (GetParam().mode != Mode::Boundary) {
    GTEST_SKIP() << "the threshold is the boundary's";
  }
  std::mt19937 rng(8080);
  const Op op = GetParam().op;
  const int32_t n = 1000;
  const int32_t pairs = static_cast<int32_t>(pair_count(n));
  const std::vector<float> x = random_matrix(rng, int64_t{n} * 5, true);
  for (const int32_t p : {4, 5}) {  // 8.0 MB and 10 MB: below and above 8 MiB
    const size_t span = static_cast<size_t>(written_span(n, p, pairs));
    std::vector<float> expected(span);
    reference_walk(op, x.data(), n, p, pairs, expected.data());
    std::vector<float> actual(span + 8);
    for (const size_t d_offset : {size_t{0}, size_t{1}, size_t{3}}) {
      std::fill(actual.begin(), actual.end(), float_of(kSentinelBits));
      call()(x.data(), n, p, pairs, actual.data() + d_offset);
      ASSERT_TRUE(buffers_match(op, expected.data(), actual.data() + d_offset, span, exact_nan()))
          << "p=" << p << " d_offset=" << d_offset;
      ASSERT_EQ(kSentinelBits, bits_of(actual[span + d_offset])) << "p=" << p;
    }
  }
}

TEST_P(EveryLayer, AdversarialValuesOnRandomShapes) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int32_t> rows(2, 140);
  std::uniform_int_distribution<int32_t> features(1, 6);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t n = rows(rng);
    const int32_t p = features(rng);
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    std::uniform_int_distribution<int32_t> ldd_of(-2, pairs + 5);
    const std::vector<float> x = random_matrix(rng, int64_t{n} * p, true);
    ASSERT_TRUE(matches_reference(x.data(), n, p, ldd_of(rng)));
  }
}

// x read-only and flush against an inaccessible page at its end, then at
// its start, d flush against one too: the straddle loads near the end of
// the last column and those of the first runs of the first column must
// stay inside x, whether the column is written alone or beside others
// (the cached walk's pairs and fours). n = 24 and 31 are shorter
// than the streaming walk's straight-line column end and enter it part-way.
TEST_P(EveryLayer, OuterColumnsAgainstGuardPages) {
  std::mt19937 rng(2024);
  for (const auto x_flush : {GuardedFloats::Flush::End, GuardedFloats::Flush::Start}) {
    for (const int32_t n : {2, 3, 4, 5, 9, 17, 18, 19, 24, 31, 33, 64}) {
      for (const int32_t p : {1, 3, 64, 128}) {
        const int32_t ldd = static_cast<int32_t>(pair_count(n));
        const std::vector<float> values = random_matrix(rng, int64_t{n} * p, true);
        const size_t span = static_cast<size_t>(written_span(n, p, ldd));
        std::vector<float> expected(span);
        reference_walk(GetParam().op, values.data(), n, p, ldd, expected.data());
        GuardedFloats x(values.size(), x_flush);
        GuardedFloats d(span, GuardedFloats::Flush::End);
        ASSERT_NE(nullptr, x.data());
        ASSERT_NE(nullptr, d.data());
        std::copy(values.begin(), values.end(), x.data());
        ASSERT_TRUE(x.make_read_only());
        call()(x.data(), n, p, ldd, d.data());
        ASSERT_TRUE(buffers_match(GetParam().op, expected.data(), d.data(), span, exact_nan()))
            << "n=" << n << " p=" << p;
      }
    }
  }
}

// Two NaN operands: the result must be the one x(i,k) gives as the first
// operand, in vector, straddle and single-element code alike, wherever d
// sits. (A compiler that commutes the product returns x(j,k)'s instead.)
TEST_P(EveryLayer, FirstOperandNaNWinsAtEveryAlignment) {
  if (!exact_nan()) {
    GTEST_SKIP() << "which NaN a product returns is not fixed for this layer here";
  }
  for (const int32_t n : {6, 21, 40}) {
    std::vector<float> x(static_cast<size_t>(n), float_of(0xFF800002U));
    x[0] = float_of(0x7F800001U);
    x[1] = float_of(0x7FC00003U);
    const int32_t ldd = static_cast<int32_t>(pair_count(n));
    for (size_t d_offset = 0; d_offset < 16; ++d_offset) {
      ASSERT_TRUE(matches_reference(x.data(), n, 1, ldd, d_offset));
    }
  }
  // Columns of two to four rows, enough of them for whole vectors of
  // columns: a NaN of its own in every row, so that every pair's two
  // operands differ.
  for (const int32_t n : {2, 3, 4}) {
    const int32_t p = 70;
    std::vector<float> x(static_cast<size_t>(n * p));
    for (size_t e = 0; e < x.size(); ++e) {
      x[e] = float_of(0x7F800001U + static_cast<uint32_t>(e % static_cast<size_t>(n)) * 0x100002U);
    }
    const int32_t ldd = static_cast<int32_t>(pair_count(n));
    for (size_t d_offset = 0; d_offset < 16; ++d_offset) {
      ASSERT_TRUE(matches_reference(x.data(), n, p, ldd, d_offset));
    }
  }
}

// One column of ones but for row `odd`, which holds `value`: the walk's own
// pairs then raise few flags, so any lane computed from operands of no pair
// (a product with a zero, a difference against one) shows.
std::vector<float> ones_but_one(int32_t n, int32_t odd, float value) {
  std::vector<float> x(static_cast<size_t>(n), 1.0F);
  x[static_cast<size_t>(odd)] = value;
  return x;
}

// Values whose products and differences with 1 and with 0 raise different
// flags: a subnormal, an infinity, a signalling NaN, the largest float.
constexpr uint32_t kFlagValues[] = {0x00400000U, 0x7F800000U, 0xFF800000U,
                                    0x7F800001U, 0x7F7FFFFFU, 0x00000001U};

// The reference walk of `op` as a layer's call.
LayerCall reference_call(Op op) {
  if (op == Op::Dist) {
    return [](const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {
      reference_walk(Op::Dist, x, n, p, ldd, d);
    };
  }
  return [](const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {
    reference_walk(Op::Mult, x, n, p, ldd, d);
  };
}

int raised_flags(LayerCall call, const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {
  std::feclearexcept(FE_ALL_EXCEPT);
  call(x, n, p, ldd, d);
  return std::fetestexcept(FE_ALL_EXCEPT);
}

// The status flags a call leaves are exactly those of the walk's own
// operations, for every odd row and value, in every layout class.
TEST_P(EveryLayer, RaisesExactlyTheWalksFlags) {
  const LayerCall reference = reference_call(GetParam().op);
  for (const int32_t n : {2, 3, 5, 9, 11, 17, 20, 33, 40, 70}) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    for (const int32_t odd : {0, n / 2, n - 1}) {
      for (const uint32_t bits : kFlagValues) {
        const std::vector<float> x = ones_but_one(n, odd, float_of(bits));
        for (const int32_t ldd : {pairs, pairs + 3, pairs / 2, 0}) {
          std::vector<float> d(static_cast<size_t>(written_span(n, 1, ldd)) + 4);
          const int expected = raised_flags(reference, x.data(), n, 1, ldd, d.data());
          const int actual = raised_flags(call(), x.data(), n, 1, ldd, d.data() + 1);
          ASSERT_EQ(expected, actual)
              << "n=" << n << " row " << odd << " holds " << hex(bits) << " ldd=" << ldd;
        }
      }
    }
  }
}

#if defined(TOLVEK_TEST_FP_TRAPS)
// Whether `call` stops with SIGFPE when every exception but inexact traps.
// In a child process: the trap ends it.
bool traps(LayerCall call, const std::vector<float> &x, int32_t n, int32_t ldd) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<float> d(static_cast<size_t>(written_span(n, 1, ldd)) + 4);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
    call(x.data(), n, 1, ldd, d.data());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE;
}

// With traps unmasked a lane the walk never computes stops the caller's
// program even where the masked flag would not show it: a zero minus a
// subnormal is exact, but traps as tiny.
TEST_P(EveryLayer, TrapsOnlyWhereTheWalkTraps) {
  if (feenableexcept(0) == -1 || !traps(
                                     [](const float *, int32_t, int32_t, int32_t, float *) {
                                       volatile float tiny = 1e-30F;
                                       tiny = tiny * tiny;
                                     },
                                     {}, 2, 1)) {
    GTEST_SKIP() << "this platform does not trap floating-point exceptions";
  }
  const LayerCall reference = reference_call(GetParam().op);
  for (const int32_t n : {5, 11, 17, 40}) {
    const int32_t pairs = static_cast<int32_t>(pair_count(n));
    for (const uint32_t bits : {0x00400000U, 0x7F800000U}) {
      const std::vector<float> x = ones_but_one(n, n - 1, float_of(bits));
      for (const int32_t ldd : {pairs, pairs / 2}) {
        ASSERT_EQ(traps(reference, x, n, ldd), traps(call(), x, n, ldd))
            << "n=" << n << " last row holds " << hex(bits) << " ldd=" << ldd;
      }
    }
  }
}
#endif

std::string layer_case_name(const ::testing::TestParamInfo<LayerCase> &param) {
  const LayerCase &c = param.param;
  return std::string(c.choice.layer->name) + "_" + (c.op == Op::Dist ? "distfun" : "multfun") +
         "_" + mode_name(c.mode);
}

INSTANTIATE_TEST_SUITE_P(Layers, EveryLayer, ::testing::ValuesIn(every_layer_case()),
                         layer_case_name);

// d aliasing x: the ordered walk in place, entered directly and through the
// boundary's own test, on every layer.
TEST(LayerOrderedWalk, OutputAliasingInputMatchesTheWalkInPlace) {
  std::mt19937 rng(31337);
  const CallShape cases[] = {{5, 2, 1}, {9, 3, 36}, {12, 5, 20}, {20, 6, 190}, {40, 3, 7}};
  for (const LayerChoice &choice : compiled_layers()) {
    if (!choice.runnable) {
      continue;
    }
    const bool exact = nan_bits_comparable(choice.layer->pins_operand_order);
    for (const Op op : {Op::Dist, Op::Mult}) {
      for (const Mode mode : {Mode::Ordered, Mode::Boundary}) {
        const LayerCall call =
            (op == Op::Dist ? choice.layer->dist : choice.layer->mult)[static_cast<int>(mode)];
        for (const CallShape &c : cases) {
          for (const int64_t offset : {-7, -1, 1, 3, 10}) {
            const int64_t origin = 400;
            const int64_t total = origin + 400 + int64_t{c.n} * c.p + written_span(c.n, c.p, c.ldd);
            std::vector<float> actual = random_matrix(rng, total, true);
            std::vector<float> expected = actual;
            reference_walk(op, expected.data() + origin, c.n, c.p, c.ldd,
                           expected.data() + origin + offset);
            call(actual.data() + origin, c.n, c.p, c.ldd, actual.data() + origin + offset);
            ASSERT_TRUE(buffers_match(op, expected.data(), actual.data(), actual.size(), exact))
                << choice.layer->name << " " << name_of(op) << " " << mode_name(mode)
                << " n=" << c.n << " offset " << offset;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvek_test
