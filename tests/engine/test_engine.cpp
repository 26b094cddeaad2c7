// SPDX-License-Identifier: MIT
// The packages' engine against plain references: every element type and
// layout rounds as a C cast of the value (less its shift, exactly for
// integers) rounds it, every thread count and the widened result give the
// same bits, and a call returns only once none of its threads runs a block,
// whether it ends, is interrupted, forks or cannot start its threads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tolvek.h"
#include "tolvek_engine.h"

namespace {

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A matrix of one element type in memory laid out as a case asks: element
// (i, k) at byte offset origin + i * row_stride + k * column_stride of
// bytes (possibly negative strides, an odd origin, the other byte order).
struct Layout {
  const char *name;
  bool rows_first;  // C order
  int64_t gap;      // elements skipped between used ones along the fast axis
  bool reversed;    // rows stored last to first
  bool odd_address;
  bool swapped;
};

const Layout kLayouts[] = {
    {"fortran", false, 1, false, false, false},  {"c_order", true, 1, false, false, false},
    {"strided", false, 2, false, false, false},  {"reversed", false, 1, true, false, false},
    {"unaligned", false, 1, false, true, false}, {"swapped", true, 1, false, false, true},
};

struct Matrix {
  std::vector<unsigned char> bytes;
  tolvek_source source = {};
};

template <typename T>
void store(unsigned char *to, T value, bool swapped) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  for (size_t b = 0; b < sizeof(T); ++b) {
    to[b] = raw[swapped ? sizeof(T) - 1 - b : b];
  }
}

template <typename T>
Matrix lay_out(const std::vector<T> &column_major, int64_t n, int64_t p, const Layout &layout,
               int32_t element) {
  const auto size = static_cast<int64_t>(sizeof(T));
  const int64_t fast = layout.rows_first ? p : n;
  const int64_t fast_stride = size * layout.gap;
  const int64_t slow_stride = fast * fast_stride;
  Matrix matrix;
  const int64_t origin = layout.odd_address ? 1 : 0;
  matrix.bytes.assign(static_cast<size_t>(origin + slow_stride * (layout.rows_first ? n : p) + 8),
                      0xA5);
  int64_t row_stride = layout.rows_first ? slow_stride : fast_stride;
  const int64_t column_stride = layout.rows_first ? fast_stride : slow_stride;
  int64_t first = origin;
  if (layout.reversed) {
    first += (n - 1) * row_stride;
    row_stride = -row_stride;
  }
  for (int64_t k = 0; k < p; ++k) {
    for (int64_t i = 0; i < n; ++i) {
      store(matrix.bytes.data() + first + i * row_stride + k * column_stride,
            column_major[static_cast<size_t>(k * n + i)], layout.swapped);
    }
  }
  matrix.source.data = matrix.bytes.data() + first;
  matrix.source.n = n;
  matrix.source.p = p;
  matrix.source.row_stride = row_stride;
  matrix.source.column_stride = column_stride;
  matrix.source.element = element;
  matrix.source.byte_swapped = layout.swapped ? 1 : 0;
  return matrix;
}

// The library's result on the already rounded matrix: what a converted
// call must give, bit for bit.
std::vector<float> library_on(const std::vector<float> &rounded, int64_t n, int64_t p, int64_t ldd,
                              bool dist) {
  std::vector<float> d(static_cast<size_t>(ldd * p), -7.0F);
  const auto rows = static_cast<int32_t>(n);
  const auto features = static_cast<int32_t>(p);
  const auto leading = static_cast<int32_t>(ldd);
  (dist ? distfun_ : multfun_)(rounded.data(), &rows, &features, &leading, d.data());
  return d;
}

std::vector<float> engine_on(const tolvek_source &source, int64_t ldd, bool dist, int32_t threads,
                             tolvek_outcome *outcome = nullptr) {
  const int64_t pairs = source.n * (source.n - 1) / 2;
  std::vector<float> d(static_cast<size_t>(ldd * source.p), -7.0F);
  tolvek_target target = {d.data(), ldd, 0, 0};
  tolvek_outcome local;
  EXPECT_EQ(tolvek_engine_pairwise(&source, dist ? distfun_ : multfun_, &target, threads, nullptr,
                                   outcome != nullptr ? outcome : &local),
            TOLVEK_DONE);
  (void)pairs;
  return d;
}

::testing::AssertionResult same_bits(const std::vector<float> &want,
                                     const std::vector<float> &got) {
  if (want.size() != got.size()) {
    return ::testing::AssertionFailure() << "sizes " << want.size() << " and " << got.size();
  }
  for (size_t e = 0; e < want.size(); ++e) {
    if (bits_of(want[e]) != bits_of(got[e])) {
      return ::testing::AssertionFailure()
             << "element " << e << ": want " << want[e] << ", got " << got[e];
    }
  }
  return ::testing::AssertionSuccess();
}

// Values that exercise rounding: wide integers, float64 beyond float32's
// precision and range, NaN with a payload, infinities, signed zeros.
std::vector<double> doubles(size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<double> values(count);
  const double specials[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             1e300,
                             -4e38,
                             1e-50,
                             0x1.000001p0,
                             16777217.0};
  for (size_t e = 0; e < count; ++e) {
    values[e] = e % 7 == 3 ? specials[random() % 10]
                           : std::ldexp(static_cast<double>(random() >> 11), -40) - 4096.0;
  }
  return values;
}

template <typename T>
std::vector<T> integers(size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<T> values(count);
  for (auto &value : values) {
    uint64_t raw = random();
    std::memcpy(&value, &raw, sizeof value);  // the type's whole range, ends included
  }
  values[0] = std::numeric_limits<T>::max();
  values[1] = std::numeric_limits<T>::min();
  return values;
}

// int64 or uint64 x less s, exactly, rounded once.
__extension__ typedef __int128 wide_integer;
template <typename T>
float exact_difference(T x, T s) {
  return static_cast<float>(static_cast<wide_integer>(x) - static_cast<wide_integer>(s));
}

struct Shape {
  int64_t n;
  int64_t p;
};
const Shape kShapes[] = {{2, 1}, {5, 3}, {23, 17}, {70, 9}};

class EveryLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(EveryLayout, Float64RoundsAsTheCastWithAndWithoutItsShift) {
  for (const Shape shape : kShapes) {
    const auto values = doubles(static_cast<size_t>(shape.n * shape.p), 1);
    Matrix matrix = lay_out(values, shape.n, shape.p, GetParam(), TOLVEK_FLOAT64);
    std::vector<double> shifts(static_cast<size_t>(shape.p));
    for (int64_t k = 0; k < shape.p; ++k) {
      shifts[static_cast<size_t>(k)] = k % 3 == 0 ? 1e9 + 0.25 : -3.5 * static_cast<double>(k);
    }
    for (const bool shifted : {false, true}) {
      std::vector<float> rounded(values.size());
      for (size_t e = 0; e < values.size(); ++e) {
        const double shift = shifted ? shifts[e / static_cast<size_t>(shape.n)] : 0.0;
        rounded[e] =
            shifted ? static_cast<float>(values[e] - shift) : static_cast<float>(values[e]);
      }
      matrix.source.shift = shifted ? shifts.data() : nullptr;
      matrix.source.shift_type = shifted ? TOLVEK_SHIFT_DOUBLE : TOLVEK_SHIFT_NONE;
      const int64_t pairs = shape.n * (shape.n - 1) / 2;
      for (const bool dist : {true, false}) {
        EXPECT_TRUE(same_bits(library_on(rounded, shape.n, shape.p, pairs + 3, dist),
                              engine_on(matrix.source, pairs + 3, dist, 3)))
            << shape.n << " x " << shape.p << (shifted ? " shifted" : "");
      }
    }
  }
}

// 64-bit integers of one signedness, plain and less a shift near the
// type's far end, against their exact differences rounded once.
template <typename T>
void check_wide_integers(const Layout &layout, int32_t element, int32_t shift_type, T shift,
                         uint32_t seed) {
  const Shape shape = {23, 17};
  const auto count = static_cast<size_t>(shape.n * shape.p);
  const int64_t pairs = shape.n * (shape.n - 1) / 2;
  const auto values = integers<T>(count, seed);
  const std::vector<T> shifts(static_cast<size_t>(shape.p), shift);
  std::vector<float> plain(count);
  std::vector<float> shifted(count);
  for (size_t e = 0; e < count; ++e) {
    plain[e] = static_cast<float>(values[e]);
    shifted[e] = exact_difference(values[e], shift);
  }
  Matrix matrix = lay_out(values, shape.n, shape.p, layout, element);
  for (const bool dist : {true, false}) {
    EXPECT_TRUE(same_bits(library_on(plain, shape.n, shape.p, pairs, dist),
                          engine_on(matrix.source, pairs, dist, 2)));
  }
  matrix.source.shift = shifts.data();
  matrix.source.shift_type = shift_type;
  EXPECT_TRUE(same_bits(library_on(shifted, shape.n, shape.p, pairs, true),
                        engine_on(matrix.source, pairs, true, 2)));
}

TEST_P(EveryLayout, IntegersRoundOnceWithTheirShiftExact) {
  check_wide_integers<int64_t>(GetParam(), TOLVEK_INT64, TOLVEK_SHIFT_INT64,
                               std::numeric_limits<int64_t>::min() + 12345, 2);
  check_wide_integers<uint64_t>(GetParam(), TOLVEK_UINT64, TOLVEK_SHIFT_UINT64, (1ULL << 63) + 7,
                                3);
}

INSTANTIATE_TEST_SUITE_P(Engine, EveryLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &layout_info) {
                           return std::string(layout_info.param.name);
                         });

// The narrower types and the hosts' own: each element's float is the plain
// cast of its value (half precision through its bits; R's NA is NaN).
TEST(EngineElements, NarrowTypesRoundAsTheirCast) {
  const int64_t n = 9;
  const int64_t p = 4;
  const auto count = static_cast<size_t>(n * p);
  const int64_t pairs = n * (n - 1) / 2;
  const Layout &fortran = kLayouts[0];
  const Layout &c_order = kLayouts[1];
  const auto check = [&](const auto &values, int32_t element, const std::vector<float> &want) {
    for (const Layout *layout : {&fortran, &c_order}) {
      Matrix matrix = lay_out(values, n, p, *layout, element);
      EXPECT_TRUE(
          same_bits(library_on(want, n, p, pairs, true), engine_on(matrix.source, pairs, true, 1)))
          << "element " << element << ", " << layout->name;
    }
  };
  const auto int8s = integers<int8_t>(count, 4);
  const auto uint16s = integers<uint16_t>(count, 5);
  const auto int32s = integers<int32_t>(count, 6);
  std::vector<float> want(count);
  for (size_t e = 0; e < count; ++e) {
    want[e] = static_cast<float>(int8s[e]);
  }
  check(int8s, TOLVEK_INT8, want);
  for (size_t e = 0; e < count; ++e) {
    want[e] = static_cast<float>(uint16s[e]);
  }
  check(uint16s, TOLVEK_UINT16, want);
  for (size_t e = 0; e < count; ++e) {
    want[e] = static_cast<float>(int32s[e]);
  }
  check(int32s, TOLVEK_INT32, want);
  for (size_t e = 0; e < count; ++e) {
    want[e] = int32s[e] == std::numeric_limits<int32_t>::min()
                  ? std::numeric_limits<float>::quiet_NaN()
                  : static_cast<float>(int32s[e]);
  }
  check(int32s, TOLVEK_R_INTEGER, want);
  // Half precision: every bit pattern class (zeros, subnormals, normals,
  // infinities, NaN payloads), against the exact value it stands for.
  std::vector<uint16_t> halves(count);
  for (size_t e = 0; e < count; ++e) {
    halves[e] = static_cast<uint16_t>((e * 7919U) & 0xFFFFU);
  }
  halves[0] = 0x8000U;
  halves[1] = 0x0001U;
  halves[2] = 0x7C00U;
  halves[3] = 0x7E01U;
  for (size_t e = 0; e < count; ++e) {
    const uint32_t exponent = (halves[e] >> 10) & 0x1FU;
    const double magnitude =
        exponent == 0 ? std::ldexp(halves[e] & 0x3FFU, -24)
                      : std::ldexp((halves[e] & 0x3FFU) | 0x400U, static_cast<int>(exponent) - 25);
    const float value = static_cast<float>((halves[e] & 0x8000U) != 0 ? -magnitude : magnitude);
    if (exponent == 0x1FU) {
      const uint32_t bits =
          ((halves[e] & 0x8000U) << 16) | 0x7F800000U | ((halves[e] & 0x3FFU) << 13);
      std::memcpy(&want[e], &bits, sizeof bits);
    } else {
      want[e] = value;
    }
  }
  check(halves, TOLVEK_FLOAT16, want);
}

// Masked entries become NaN; values beyond float32 are counted, but not
// infinities, NaN, masked entries or a value less an infinite shift.
TEST(EngineElements, OverflowIsCountedForFiniteValuesOnly) {
  const int64_t n = 4;
  const std::vector<double> values = {
      1.0, 1e300, -1e39, std::numeric_limits<double>::infinity(), std::nan(""), 3e38, 5e38, 2.0};
  Matrix matrix = lay_out(values, n, 2, kLayouts[2], TOLVEK_FLOAT64);
  tolvek_outcome outcome;
  engine_on(matrix.source, 6, true, 1, &outcome);
  EXPECT_EQ(outcome.overflowed, 3);  // 1e300, -1e39, 5e38
  const std::vector<uint8_t> mask = {0, 1, 0, 0, 0, 0, 1, 0};
  matrix.source.mask = mask.data();
  matrix.source.mask_row_stride = 1;
  matrix.source.mask_column_stride = 4;
  const std::vector<float> got = engine_on(matrix.source, 6, true, 1, &outcome);
  EXPECT_EQ(outcome.overflowed, 1);  // -1e39
  EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[3]) && std::isnan(got[4]));
  EXPECT_EQ(got[1], std::numeric_limits<float>::infinity());
  // R's integers less a huge shift overflow too.
  const std::vector<int32_t> small = {1, 2};
  const std::vector<double> huge = {1e300};
  Matrix r_integers = lay_out(small, 2, 1, kLayouts[0], TOLVEK_R_INTEGER);
  r_integers.source.shift = huge.data();
  r_integers.source.shift_type = TOLVEK_SHIFT_DOUBLE;
  engine_on(r_integers.source, 1, true, 1, &outcome);
  EXPECT_EQ(outcome.overflowed, 2);
}

TEST(EngineCalls, EveryThreadCountAndTheWidenedResultGiveTheSameBits) {
  for (const Shape shape : {Shape{3, 5000}, Shape{200, 300}, Shape{1100, 3}}) {
    const auto values = doubles(static_cast<size_t>(shape.n * shape.p), 7);
    const Matrix matrix = lay_out(values, shape.n, shape.p, kLayouts[1], TOLVEK_FLOAT64);
    const int64_t pairs = shape.n * (shape.n - 1) / 2;
    const std::vector<float> one = engine_on(matrix.source, pairs, true, 1);
    for (const int32_t threads : {0, 2, 7}) {
      EXPECT_TRUE(same_bits(one, engine_on(matrix.source, pairs, true, threads)))
          << shape.n << " x " << shape.p << " on " << threads;
    }
    // R's doubles, with the floats widened in a buffer or (1100 rows) in
    // place in the result.
    std::vector<double> widened(static_cast<size_t>(pairs * shape.p), -7.0);
    tolvek_target target = {widened.data(), pairs, 1, 0};
    tolvek_outcome outcome;
    ASSERT_EQ(tolvek_engine_pairwise(&matrix.source, distfun_, &target, 4, nullptr, &outcome),
              TOLVEK_DONE);
    for (size_t e = 0; e < one.size(); ++e) {
      ASSERT_EQ(bits_of(static_cast<float>(widened[e])), bits_of(one[e])) << e;
      ASSERT_TRUE(std::isnan(one[e]) || widened[e] == static_cast<double>(one[e])) << e;
    }
  }
}

// A kernel that counts the blocks running and done, taking a millisecond
// each, and writes nothing.
std::atomic<int> running{0};
std::atomic<int> done{0};
void slow_kernel(const float * /*x*/, const int32_t * /*n*/, const int32_t * /*p*/,
                 const int32_t * /*ldd*/, float * /*d*/) {
  running.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running.fetch_sub(1);
  done.fetch_add(1);
}

// The host's side: a lock that must be held to be asked, and an interrupt
// on the third question.
struct FakeHost {
  static std::atomic<int> held;
  static std::atomic<int> asked;
  static std::atomic<int> asked_unheld;
  static void *release() {
    held.fetch_sub(1);
    return &held;
  }
  static void reacquire(void *state) {
    EXPECT_EQ(state, &held);
    held.fetch_add(1);
  }
  static int interrupted() {
    if (held.load() != 1) {
      asked_unheld.fetch_add(1);
    }
    return asked.fetch_add(1) + 1 >= 3 ? -1 : 0;
  }
};
std::atomic<int> FakeHost::held{1};
std::atomic<int> FakeHost::asked{0};
std::atomic<int> FakeHost::asked_unheld{0};

TEST(EngineCalls, AnInterruptStopsTheCallAndNoBlockRunsAfterItReturns) {
  // Converted int32 input: blocks of the conversion buffer's size, 8192
  // features of 4 rows, so 200 blocks of a millisecond each.
  const int64_t p = 200 * 8192;
  std::vector<int32_t> x(static_cast<size_t>(4 * p), 1);
  std::vector<float> d(static_cast<size_t>(6 * p));
  tolvek_source source = {};
  source.data = x.data();
  source.n = 4;
  source.p = p;
  source.row_stride = 4;
  source.column_stride = 16;
  source.element = TOLVEK_INT32;
  tolvek_target target = {d.data(), 6, 0, 0};
  tolvek_host host = {FakeHost::release, FakeHost::reacquire, FakeHost::interrupted, 1, 0};
  tolvek_outcome outcome;
  done = 0;
  const int32_t status = tolvek_engine_pairwise(&source, slow_kernel, &target, 4, &host, &outcome);
  EXPECT_EQ(status, TOLVEK_INTERRUPTED);
  EXPECT_EQ(running.load(), 0);
  const int done_at_return = done.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), done_at_return) << "a block ran after the call returned";
  EXPECT_LT(done_at_return, outcome.blocks);
  EXPECT_EQ(FakeHost::held.load(), 1);
  EXPECT_EQ(FakeHost::asked.load(), 3) << "asked again after it said stop";
  EXPECT_EQ(FakeHost::asked_unheld.load(), 0);
  EXPECT_EQ(outcome.threads, std::min(4, tolvek_engine_usable_cores()));
}

// Runs body in a forked child and expects it to exit with 0.
template <typename Body>
void in_child(Body body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool same_bytes(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

Matrix wide_matrix() {
  return lay_out(doubles(300 * 600, 9), 300, 600, kLayouts[0], TOLVEK_FLOAT64);
}

TEST(EngineThreads, AForkedChildRunsThreadedCallsOfItsOwn) {
  const Matrix matrix = wide_matrix();
  const int64_t pairs = 300 * 299 / 2;
  const int32_t given = std::min(6, tolvek_engine_usable_cores());
  tolvek_outcome outcome;
  const std::vector<float> want = engine_on(matrix.source, pairs, true, 6, &outcome);
  ASSERT_EQ(outcome.threads, given);
  in_child([&] {
    tolvek_outcome in_child_outcome;
    const std::vector<float> got = engine_on(matrix.source, pairs, true, 6, &in_child_outcome);
    return in_child_outcome.threads == given && same_bytes(got, want);
  });
}

// Under a cap on the address space a little above what the process uses,
// only a few thread stacks fit. It runs in a fresh process (the death
// tests' threadsafe style re-runs the binary): a forked child would reuse
// the stacks of its parent's threads.
bool call_under_address_space_cap() {
  const Matrix matrix = wide_matrix();
  const int64_t pairs = 300 * 299 / 2;
  const std::vector<float> want = engine_on(matrix.source, pairs, true, 1);
  std::vector<float> d(want.size(), -7.0F);
  tolvek_target target = {d.data(), pairs, 0, 0};
  long pages = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
    return false;
  }
  std::fclose(statm);
  rlimit limit = {};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (20L << 20));
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    return false;
  }
  tolvek_outcome outcome;
  const int32_t status =
      tolvek_engine_pairwise(&matrix.source, distfun_, &target, 8, nullptr, &outcome);
  std::fprintf(stderr, "threads %d\n", outcome.threads);
  return status == TOLVEK_DONE && outcome.threads >= 1 && outcome.threads < 8 &&
         same_bytes(d, want);
}

// The sanitizers' runtimes reserve and map memory of their own, which a cap
// a little above the process's use leaves no room for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(EngineThreadsDeathTest, AThreadThatCannotStartLeavesTheCallOnFewer) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's runtime needs room beyond the cap";
  }
  if (tolvek_engine_usable_cores() < 8) {
    GTEST_SKIP() << "fewer than 8 usable cores: the call would not ask for the threads";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(call_under_address_space_cap() ? 0 : 1), ::testing::ExitedWithCode(0),
              "threads [1-7]\n");
}

TEST(EngineCalls, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  std::vector<double> x(6, 1.0);
  std::vector<float> d(3, -7.0F);
  tolvek_source source = {};
  source.data = x.data();
  source.n = 3;
  source.p = 2;
  source.row_stride = 8;
  source.column_stride = 24;
  source.element = TOLVEK_FLOAT64;
  tolvek_outcome outcome;
  const auto call = [&](tolvek_source s, int64_t ldd, int32_t widen) {
    tolvek_target target = {d.data(), ldd, widen, 0};
    return tolvek_engine_pairwise(&s, distfun_, &target, 1, nullptr, &outcome);
  };
  EXPECT_EQ(call(source, 2, 0), TOLVEK_BAD_ARGUMENT);  // ldd below the pairs
  EXPECT_EQ(call(source, 4, 1), TOLVEK_BAD_ARGUMENT);  // widened results have ldd = pairs
  tolvek_source unknown = source;
  unknown.element = 99;
  EXPECT_EQ(call(unknown, 3, 0), TOLVEK_BAD_ARGUMENT);
  tolvek_source wrong_shift = source;
  const std::vector<int64_t> shifts = {1, 2};
  wrong_shift.shift = shifts.data();
  wrong_shift.shift_type = TOLVEK_SHIFT_INT64;  // float input takes a double shift
  EXPECT_EQ(call(wrong_shift, 3, 0), TOLVEK_BAD_ARGUMENT);
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](float v) { return v == -7.0F; }));
}

// Weighted pair sums against a plain walk: the library's own float32
// terms, each times its weight summed in double in pair order.
// The values of x: ordinary ones; float32 subnormals, whose terms are
// subnormal too; and magnitudes from 2^126 to 1.4 * 2^126 of either sign,
// whose differences are finite but too large for the walks that widen
// terms by moving their bits, which then convert them.
enum class Values { ordinary, subnormal, near_the_limit };

struct PairSumsCase {
  int64_t n;
  int64_t p;
  int64_t m;
  bool weights_by_row;  // w(r, c) at r * m + c (C order) rather than c * pairs + r
  double scale = 1.0;   // of the weights: extreme ones take the walks without fused steps,
                        // those beyond 2^127 the ones that convert their terms
  Values values = Values::ordinary;
};

struct PairSumsReference {
  std::vector<double> sums;       // p x m
  std::vector<double> magnitude;  // sum of |t * w| per entry: the error bound's scale
};

PairSumsReference plain_pair_sums(const std::vector<float> &x, int64_t n, int64_t p, bool dist,
                                  const std::vector<double> &w, int64_t m, bool by_row) {
  const int64_t pairs = n * (n - 1) / 2;
  const std::vector<float> terms = library_on(x, n, p, std::max<int64_t>(pairs, 1), dist);
  PairSumsReference reference = {std::vector<double>(static_cast<size_t>(p * m), 0.0),
                                 std::vector<double>(static_cast<size_t>(p * m), 0.0)};
  for (int64_t c = 0; c < m; ++c) {
    for (int64_t k = 0; k < p; ++k) {
      for (int64_t r = 0; r < pairs; ++r) {
        const double weight = w[static_cast<size_t>(by_row ? r * m + c : c * pairs + r)];
        const double product =
            static_cast<double>(terms[static_cast<size_t>(k * std::max<int64_t>(pairs, 1) + r)]) *
            weight;
        reference.sums[static_cast<size_t>(c * p + k)] += product;
        reference.magnitude[static_cast<size_t>(c * p + k)] += std::fabs(product);
      }
    }
  }
  return reference;
}

tolvek_source float32_source(const std::vector<float> &x, int64_t n, int64_t p) {
  tolvek_source source = {};
  source.data = x.data();
  source.n = n;
  source.p = p;
  source.row_stride = 4;
  source.column_stride = 4 * n;
  source.element = TOLVEK_FLOAT32;
  return source;
}

tolvek_weights weights_of(const std::vector<double> &w, int64_t pairs, int64_t m, bool by_row) {
  return tolvek_weights{w.data(), pairs, m, by_row ? m : 1, by_row ? 1 : pairs};
}

std::vector<double> pair_sums_on(const tolvek_source &source, bool dist,
                                 const tolvek_weights &weights, int32_t threads, const char *layer,
                                 tolvek_outcome *outcome = nullptr) {
  std::vector<double> sums(static_cast<size_t>(source.p * weights.columns), -7.0);
  tolvek_outcome local;
  EXPECT_EQ(tolvek_engine_pair_sums(&source, dist ? TOLVEK_OP_DIST : TOLVEK_OP_MULT, &weights,
                                    sums.data(), threads, layer, nullptr,
                                    outcome != nullptr ? outcome : &local),
            TOLVEK_DONE);
  return sums;
}

uint64_t bits_of_double(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool same_doubles(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every walk this machine runs, by layer name.
std::vector<const char *> pair_sums_layers() {
  std::vector<const char *> layers = {"portable"};
#if defined(__x86_64__)
  layers.push_back("sse2");
  for (const char *wide : {"avx2", "avx512"}) {
    if (tolvek_engine_layer_runs(wide) != 0) {
      layers.push_back(wide);
    }
  }
#endif
  return layers;
}

TEST(EnginePairSums, WithinTheBoundOfThePlainSumAndTheSameBitsOnEveryLayerAndThreadCount) {
  const PairSumsCase cases[] = {
      {2, 1, 1, false},
      {3, 5, 3, true},
      {3, 1, 2, false},
      {5, 17, 1, false},
      {16, 33, 9, true},
      {17, 16, 10, false},
      {300, 3, 1, false},
      {701, 2, 2, true},
      {40, 1000, 1, false},
      {9, 70, 17, true},
      {33, 20, 3, false, 1e-300},
      {33, 20, 1, true, 1e295},
      {40, 20, 1, false, 1e39},
      {41, 20, 1, false, 1e37},
      {45, 33, 1, false, 1.0, Values::subnormal},
      {45, 33, 1, false, 1.0, Values::near_the_limit},
      {6, 17, 1, false, 1.0, Values::near_the_limit},
  };
  std::mt19937 random(11);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  for (const PairSumsCase &c : cases) {
    const int64_t pairs = c.n * (c.n - 1) / 2;
    std::vector<float> x(static_cast<size_t>(c.n * c.p));
    for (float &value : x) {
      switch (c.values) {
        case Values::ordinary:
          value = static_cast<float>(normal(random) * 100.0 + 1000.0);
          break;
        case Values::subnormal:
          value = static_cast<float>(normal(random) * 1e-40);
          break;
        case Values::near_the_limit:
          value = static_cast<float>((uniform(random) < 0.5 ? -0x1p126 : 0x1p126) *
                                     (1.0 + 0.4 * uniform(random)));
          break;
      }
    }
    std::vector<double> w(static_cast<size_t>(pairs * c.m));
    for (double &value : w) {
      value = normal(random) * c.scale;
    }
    const tolvek_weights weights = weights_of(w, pairs, c.m, c.weights_by_row);
    const tolvek_source source = float32_source(x, c.n, c.p);
    for (const bool dist : {true, false}) {
      if (!dist && c.values == Values::near_the_limit) {
        continue;  // their products overflow to Inf
      }
      const PairSumsReference reference =
          plain_pair_sums(x, c.n, c.p, dist, w, c.m, c.weights_by_row);
      const std::vector<double> first = pair_sums_on(source, dist, weights, 1, "portable");
      for (size_t e = 0; e < first.size(); ++e) {
        ASSERT_LE(std::fabs(first[e] - reference.sums[e]), 1e-7 * reference.magnitude[e])
            << c.n << " x " << c.p << ", m = " << c.m << ", entry " << e << ": " << first[e]
            << " against " << reference.sums[e];
      }
      for (const char *layer : pair_sums_layers()) {
        for (const int32_t threads : {1, 3, 0}) {
          EXPECT_TRUE(same_doubles(first, pair_sums_on(source, dist, weights, threads, layer)))
              << c.n << " x " << c.p << ", m = " << c.m << " on " << layer << ", " << threads
              << " threads";
        }
      }
    }
  }
}

TEST(EnginePairSums, ConvertedInputSumsTheTermsOfItsRoundedValues) {
  const int64_t n = 37;
  const int64_t p = 21;
  const int64_t pairs = n * (n - 1) / 2;
  const auto values = doubles(static_cast<size_t>(n * p), 5);
  std::vector<double> finite(values.size());
  for (size_t e = 0; e < values.size(); ++e) {
    finite[e] = std::isfinite(values[e]) && std::fabs(values[e]) < 1e30 ? values[e] : 1.5;
  }
  std::vector<float> rounded(finite.size());
  for (size_t e = 0; e < finite.size(); ++e) {
    rounded[e] = static_cast<float>(finite[e]);
  }
  std::vector<double> w(static_cast<size_t>(pairs));
  for (int64_t r = 0; r < pairs; ++r) {
    w[static_cast<size_t>(r)] = 1.0 / static_cast<double>(r + 1);
  }
  const tolvek_weights weights = weights_of(w, pairs, 1, false);
  const std::vector<double> want =
      pair_sums_on(float32_source(rounded, n, p), true, weights, 1, nullptr);
  for (const Layout &layout : kLayouts) {
    const Matrix matrix = lay_out(finite, n, p, layout, TOLVEK_FLOAT64);
    EXPECT_TRUE(same_doubles(want, pair_sums_on(matrix.source, true, weights, 2, nullptr)))
        << layout.name;
  }
}

// A NaN in feature 5 and an Inf in feature 9, of one group of 16, and in
// feature 17, of the next, finite values whose difference (and product)
// overflows: every other feature keeps its finite sums, with one weight
// column and with two.
TEST(EnginePairSums, ANaNInXMakesItsFeatureNaNAndNoOther) {
  const int64_t n = 30;
  const int64_t p = 20;
  const int64_t pairs = n * (n - 1) / 2;
  std::vector<float> x(static_cast<size_t>(n * p), 2.0F);
  for (int64_t e = 0; e < n * p; ++e) {
    x[static_cast<size_t>(e)] = static_cast<float>(e % 7);
  }
  x[static_cast<size_t>(5 * n + 13)] = std::numeric_limits<float>::quiet_NaN();
  x[static_cast<size_t>(9 * n + 2)] = std::numeric_limits<float>::infinity();
  x[static_cast<size_t>(17 * n + 20)] = 3e38F;
  x[static_cast<size_t>(17 * n + 21)] = -3e38F;
  const std::vector<double> w(static_cast<size_t>(pairs * 2), 0.5);
  for (const bool dist : {true, false}) {
    for (const int64_t m : {1, 2}) {
      const tolvek_weights weights = weights_of(w, pairs, m, false);
      const std::vector<double> first =
          pair_sums_on(float32_source(x, n, p), dist, weights, 1, "portable");
      for (int64_t c = 0; c < m; ++c) {
        for (int64_t k = 0; k < p; ++k) {
          const double sum = first[static_cast<size_t>(c * p + k)];
          EXPECT_EQ(std::isfinite(sum), k != 5 && k != 9 && k != 17) << "feature " << k;
          if (dist) {
            EXPECT_EQ(std::isnan(sum), k == 5) << "feature " << k;
          }
        }
      }
      for (const char *layer : pair_sums_layers()) {
        EXPECT_TRUE(
            same_doubles(first, pair_sums_on(float32_source(x, n, p), dist, weights, 1, layer)))
            << layer << ", m = " << m << (dist ? ", dist" : ", mult");
      }
    }
  }
}

TEST(EnginePairSums, BadWeightsAndSizesAreRefusedBeforeAnythingIsWritten) {
  const std::vector<float> x(12, 1.0F);
  const tolvek_source source = float32_source(x, 4, 3);
  std::vector<double> sums(6, -7.0);
  tolvek_outcome outcome;
  const auto call = [&](const std::vector<double> &w, int64_t pairs, int32_t op) {
    const tolvek_weights weights = {w.data(), pairs, 2, 1, pairs};
    return tolvek_engine_pair_sums(&source, op, &weights, sums.data(), 1, nullptr, nullptr,
                                   &outcome);
  };
  const std::vector<double> good(12, 1.0);
  EXPECT_EQ(call(good, 5, TOLVEK_OP_DIST), TOLVEK_BAD_ARGUMENT);  // 4 rows have 6 pairs
  EXPECT_EQ(call(good, 6, 7), TOLVEK_BAD_ARGUMENT);               // no such op
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // Each column's first and fourth weight, read two at a time, and the
    // last one, read alone.
    for (const int at : {0, 3, 6, 9, 11}) {
      std::vector<double> w = good;
      w[static_cast<size_t>(at)] = bad;
      EXPECT_EQ(call(w, 6, TOLVEK_OP_DIST), TOLVEK_BAD_WEIGHTS) << bad << " at " << at;
    }
  }
  EXPECT_TRUE(std::all_of(sums.begin(), sums.end(), [](double v) { return v == -7.0; }));
  EXPECT_EQ(call(good, 6, TOLVEK_OP_MULT), TOLVEK_DONE);
  EXPECT_TRUE(std::all_of(sums.begin(), sums.end(), [](double v) { return v == 6.0; }));
}

// After an interrupted dist call over a constant x into sums filled with
// -7: nothing changes once it has returned, some block never ran, and the
// blocks that ran wrote their sums, zeros.
void expect_stopped_between_blocks(const std::vector<double> &sums) {
  const std::vector<double> at_return = sums;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(same_doubles(at_return, sums)) << "a block wrote after the call returned";
  EXPECT_TRUE(std::any_of(sums.begin(), sums.end(), [](double v) { return v == -7.0; }))
      << "every block ran";
  EXPECT_TRUE(
      std::all_of(sums.begin(), sums.end(), [](double v) { return v == -7.0 || v == 0.0; }));
}

// A host that asks the call to stop the second time it is asked.
std::atomic<int> sums_asked{0};
int stop_on_second_question() { return sums_asked.fetch_add(1) + 1 >= 2 ? 1 : 0; }

TEST(EnginePairSums, AnInterruptStopsAThreadedCallAndNothingIsWrittenAfterItReturns) {
  // 400 rows: blocks of 96 features of 79 800 pairs, 100 blocks of about
  // a millisecond.
  const int64_t n = 400;
  const int64_t p = 9600;
  const int64_t pairs = n * (n - 1) / 2;
  const std::vector<float> x(static_cast<size_t>(n * p), 1.0F);
  const std::vector<double> w(static_cast<size_t>(pairs), 1.0);
  const tolvek_source source = float32_source(x, n, p);
  const tolvek_weights weights = weights_of(w, pairs, 1, false);
  std::vector<double> sums(static_cast<size_t>(p), -7.0);
  const tolvek_host host = {nullptr, nullptr, stop_on_second_question, 1, 0};
  tolvek_outcome outcome;
  const int32_t status = tolvek_engine_pair_sums(&source, TOLVEK_OP_DIST, &weights, sums.data(), 4,
                                                 nullptr, &host, &outcome);
  EXPECT_EQ(status, TOLVEK_INTERRUPTED);
  EXPECT_EQ(outcome.threads, std::min(4, tolvek_engine_usable_cores()));
  expect_stopped_between_blocks(sums);
}

// Pair sums under permutations of the rows: permutation r's sums against
// the plain walk over x with its rows in r's order (within the bound: the
// same terms added in another order), the identity's bit for bit equal to
// the plain call, and every layer, thread count and layout of the
// permutations the same bits.
struct PermutedCase {
  int64_t n;
  int64_t p;
  int64_t m;
  int64_t count;  // permutations, the first the identity
  bool weights_by_row;
};

std::vector<int32_t> permutations_of(int64_t n, int64_t count, std::mt19937 &random) {
  std::vector<int32_t> rows(static_cast<size_t>(n * count));
  for (int64_t r = 0; r < count; ++r) {
    int32_t *row = rows.data() + r * n;
    for (int64_t a = 0; a < n; ++a) {
      row[a] = static_cast<int32_t>(a);
    }
    if (r > 0) {
      std::shuffle(row, row + n, random);
    }
  }
  return rows;
}

// The rows of x (n x p, column-major) in the order of one permutation.
std::vector<float> rows_taken(const std::vector<float> &x, int64_t n, int64_t p,
                              const int32_t *order) {
  std::vector<float> taken(x.size());
  for (int64_t k = 0; k < p; ++k) {
    for (int64_t a = 0; a < n; ++a) {
      taken[static_cast<size_t>(k * n + a)] = x[static_cast<size_t>(k * n + order[a])];
    }
  }
  return taken;
}

std::vector<double> permuted_on(const tolvek_source &source, bool dist,
                                const tolvek_weights &weights,
                                const tolvek_permutations &permutations, int32_t threads,
                                const char *layer) {
  std::vector<double> sums(static_cast<size_t>(permutations.count * source.p * weights.columns),
                           -7.0);
  tolvek_outcome outcome;
  EXPECT_EQ(tolvek_engine_pair_sums_permuted(&source, dist ? TOLVEK_OP_DIST : TOLVEK_OP_MULT,
                                             &weights, &permutations, sums.data(), threads, layer,
                                             nullptr, &outcome),
            TOLVEK_DONE);
  return sums;
}

TEST(EnginePairSumsPermuted, EachPermutationWithinTheBoundOfItsPlainWalkAndTheSameBitsEverywhere) {
  const PermutedCase cases[] = {
      {2, 1, 1, 2, false},   {3, 5, 2, 3, true},     {5, 17, 1, 9, false},
      {16, 33, 3, 4, true},  {17, 16, 1, 17, false}, {300, 3, 1, 3, false},
      {200, 40, 2, 5, true}, {9, 70, 10, 2, false},  {129, 1100, 1, 2, false},
  };
  std::mt19937 random(23);
  std::normal_distribution<double> normal;
  for (const PermutedCase &c : cases) {
    const int64_t pairs = c.n * (c.n - 1) / 2;
    std::vector<float> x(static_cast<size_t>(c.n * c.p));
    for (float &value : x) {
      value = static_cast<float>(normal(random) * 100.0 + 1000.0);
    }
    std::vector<double> w(static_cast<size_t>(pairs * c.m));
    for (double &value : w) {
      value = normal(random);
    }
    const tolvek_weights weights = weights_of(w, pairs, c.m, c.weights_by_row);
    const tolvek_source source = float32_source(x, c.n, c.p);
    const std::vector<int32_t> rows = permutations_of(c.n, c.count, random);
    const tolvek_permutations by_row = {rows.data(), c.count, c.n, 1};
    // The same permutations as R holds them: count x n, column-major.
    std::vector<int32_t> by_column_rows(rows.size());
    for (int64_t r = 0; r < c.count; ++r) {
      for (int64_t a = 0; a < c.n; ++a) {
        by_column_rows[static_cast<size_t>(a * c.count + r)] =
            rows[static_cast<size_t>(r * c.n + a)];
      }
    }
    const tolvek_permutations by_column = {by_column_rows.data(), c.count, 1, c.count};
    for (const bool dist : {true, false}) {
      const std::string shape = std::to_string(c.n) + " x " + std::to_string(c.p) +
                                ", m = " + std::to_string(c.m) + (dist ? ", dist" : ", mult");
      const std::vector<double> first = permuted_on(source, dist, weights, by_row, 1, "portable");
      const std::vector<double> plain = pair_sums_on(source, dist, weights, 1, "portable");
      for (int64_t r = 0; r < c.count; ++r) {
        const PairSumsReference reference =
            plain_pair_sums(rows_taken(x, c.n, c.p, rows.data() + r * c.n), c.n, c.p, dist, w, c.m,
                            c.weights_by_row);
        for (int64_t e = 0; e < c.p * c.m; ++e) {
          const double got = first[static_cast<size_t>(r + c.count * e)];
          const double want = reference.sums[static_cast<size_t>(e)];
          ASSERT_LE(std::fabs(got - want), 1e-7 * reference.magnitude[static_cast<size_t>(e)])
              << shape << ", permutation " << r << ", entry " << e << ": " << got << " against "
              << want;
          if (r == 0) {
            ASSERT_EQ(bits_of_double(got), bits_of_double(plain[static_cast<size_t>(e)]))
                << shape << ": the identity's entry " << e << " differs from the plain call's";
          }
        }
      }
      for (const char *layer : pair_sums_layers()) {
        for (const int32_t threads : {1, 3, 0}) {
          EXPECT_TRUE(
              same_doubles(first, permuted_on(source, dist, weights, by_row, threads, layer)))
              << shape << " on " << layer << ", " << threads << " threads";
        }
        EXPECT_TRUE(same_doubles(first, permuted_on(source, dist, weights, by_column, 2, layer)))
            << shape << " on " << layer << ", permutations by column";
      }
    }
  }
}

// The weights a permutation gives x's own pairs, in x's pair order: pair
// (i, j) takes the weight of the pair (min(Q[i], Q[j]), max(Q[i], Q[j])) of
// the permuted rows, Q the permutation's inverse (one weight column).
std::vector<double> weights_under(const std::vector<double> &w, const int32_t *order, int64_t n) {
  std::vector<int64_t> inverse(static_cast<size_t>(n));
  for (int64_t a = 0; a < n; ++a) {
    inverse[static_cast<size_t>(order[a])] = a;
  }
  std::vector<double> under(w.size());
  size_t pair = 0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j, ++pair) {
      const int64_t low =
          std::min(inverse[static_cast<size_t>(i)], inverse[static_cast<size_t>(j)]);
      const int64_t high =
          std::max(inverse[static_cast<size_t>(i)], inverse[static_cast<size_t>(j)]);
      under[pair] = w[static_cast<size_t>(low * (2 * n - low - 1) / 2 + high - low - 1)];
    }
  }
  return under;
}

TEST(EnginePairSumsPermuted, EachPermutationGivesTheBitsOfThePlainCallOnItsGatheredWeights) {
  // The permuted call walks x's pairs in x's order, so its sums for a
  // permutation are those of the plain call with the weights that
  // permutation gives each pair, to the bit. 8200 rows: a row's pairs alone
  // pass the gathered range's 8192, so ranges of one row; 300 rows: ranges
  // of many.
  std::mt19937 random(31);
  std::normal_distribution<double> normal;
  for (const int64_t n : {300, 8200}) {
    const int64_t p = n < 1000 ? 40 : 16;
    const int64_t count = 3;
    const int64_t pairs = n * (n - 1) / 2;
    std::vector<float> x(static_cast<size_t>(n * p));
    for (float &value : x) {
      value = static_cast<float>(normal(random) * 10.0 + 50.0);
    }
    std::vector<double> w(static_cast<size_t>(pairs));
    for (double &value : w) {
      value = normal(random);
    }
    const tolvek_source source = float32_source(x, n, p);
    const std::vector<int32_t> rows = permutations_of(n, count, random);
    const tolvek_permutations permutations = {rows.data(), count, n, 1};
    // The ranges are the calls', not the walks': the large case on the
    // default walk alone.
    const std::vector<const char *> layers =
        n < 1000 ? pair_sums_layers() : std::vector<const char *>{nullptr};
    for (const char *layer : layers) {
      const std::vector<double> permuted =
          permuted_on(source, true, weights_of(w, pairs, 1, false), permutations, 0, layer);
      for (int64_t r = 0; r < count; ++r) {
        const std::vector<double> under = weights_under(w, rows.data() + r * n, n);
        const std::vector<double> plain =
            pair_sums_on(source, true, weights_of(under, pairs, 1, false), 0, layer);
        for (int64_t k = 0; k < p; ++k) {
          ASSERT_EQ(bits_of_double(permuted[static_cast<size_t>(r + count * k)]),
                    bits_of_double(plain[static_cast<size_t>(k)]))
              << n << " rows on " << (layer != nullptr ? layer : "the default") << ", permutation "
              << r << ", feature " << k;
        }
      }
    }
  }
}

TEST(EnginePairSumsPermuted, BadPermutationsAreRefusedBeforeAnythingIsWritten) {
  const int64_t n = 4;
  const std::vector<float> x(12, 1.0F);
  const tolvek_source source = float32_source(x, n, 3);
  const std::vector<double> w(6, 1.0);
  const tolvek_weights weights = weights_of(w, 6, 1, false);
  std::vector<double> sums(6, -7.0);
  tolvek_outcome outcome;
  const auto call = [&](const std::vector<int32_t> &rows, int64_t count) {
    const tolvek_permutations permutations = {rows.data(), count, n, 1};
    return tolvek_engine_pair_sums_permuted(&source, TOLVEK_OP_DIST, &weights, &permutations,
                                            sums.data(), 1, nullptr, nullptr, &outcome);
  };
  const std::vector<int32_t> good = {0, 1, 2, 3, 3, 2, 1, 0};
  const std::vector<std::vector<int32_t>> bad = {
      {0, 1, 2, 3, 3, 2, 2, 0},   // a repeated row in the second
      {0, 1, 2, 3, 3, 2, 1, 4},   // a row beyond x
      {0, 1, 2, 3, 3, 2, 1, -1},  // a negative row
  };
  for (const std::vector<int32_t> &rows : bad) {
    EXPECT_EQ(call(rows, 2), TOLVEK_BAD_PERMUTATIONS);
  }
  EXPECT_EQ(call(good, 0), TOLVEK_BAD_PERMUTATIONS);  // no permutation
  EXPECT_TRUE(std::all_of(sums.begin(), sums.end(), [](double v) { return v == -7.0; }));
  EXPECT_EQ(call(good, 2), TOLVEK_DONE);
  // Equal x: every term 0.
  EXPECT_TRUE(std::all_of(sums.begin(), sums.end(), [](double v) { return v == 0.0; }));
}

TEST(EnginePairSumsPermuted, AnInterruptStopsAThreadedCallAndNothingIsWrittenAfterItReturns) {
  const int64_t n = 400;
  const int64_t p = 2000;
  const int64_t count = 64;
  const int64_t pairs = n * (n - 1) / 2;
  const std::vector<float> x(static_cast<size_t>(n * p), 1.0F);
  const std::vector<double> w(static_cast<size_t>(pairs), 1.0);
  const tolvek_source source = float32_source(x, n, p);
  const tolvek_weights weights = weights_of(w, pairs, 1, false);
  std::mt19937 random(3);
  const std::vector<int32_t> rows = permutations_of(n, count, random);
  const tolvek_permutations permutations = {rows.data(), count, n, 1};
  std::vector<double> sums(static_cast<size_t>(count * p), -7.0);
  sums_asked = 0;
  const tolvek_host host = {nullptr, nullptr, stop_on_second_question, 1, 0};
  tolvek_outcome outcome;
  EXPECT_EQ(tolvek_engine_pair_sums_permuted(&source, TOLVEK_OP_DIST, &weights, &permutations,
                                             sums.data(), 4, nullptr, &host, &outcome),
            TOLVEK_INTERRUPTED);
  EXPECT_EQ(outcome.threads, std::min(4, tolvek_engine_usable_cores()));
  expect_stopped_between_blocks(sums);
}

}  // namespace
