// SPDX-License-Identifier: MIT
// What a host sees: loading by path and name lookup, an untouched
// floating-point environment, the caller's rounding mode, concurrent calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cfenv>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "reference.h"

namespace tolvek_test {
namespace {

// The floating-point control state without its sticky exception flags:
// MXCSR's rounding, FTZ, DAZ and masks on x86-64, FPCR on AArch64, the
// rounding mode elsewhere.
uint64_t control_bits() {
#if defined(__x86_64__)
  return _mm_getcsr() & ~0x3FU;
#elif defined(__aarch64__)
  uint64_t fpcr = 0;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
#else
  return static_cast<uint64_t>(std::fegetround());
#endif
}

TEST(Loading, OpenResolveCallAndClose) {
  const uint64_t before = control_bits();
  void *handle = dlopen(TOLVEK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << dlerror();
  EXPECT_EQ(before, control_bits()) << "loading changed the control bits";

  auto dist = reinterpret_cast<Kernel>(dlsym(handle, "distfun_"));
  auto mult = reinterpret_cast<Kernel>(dlsym(handle, "multfun_"));
  ASSERT_NE(nullptr, dist);
  ASSERT_NE(nullptr, mult);
  const float x[] = {1, 4, 9, -2, -8, 0.5F};
  const int32_t n = 3;
  const int32_t p = 2;
  const int32_t ldd = 3;
  float d[6] = {};
  dist(x, &n, &p, &ldd, d);
  EXPECT_EQ((std::vector<float>{3, 8, 5, 6, 2.5F, 8.5F}), std::vector<float>(d, d + 6));
  mult(x, &n, &p, &ldd, d);
  EXPECT_EQ((std::vector<float>{4, 9, 36, 16, -1, -4}), std::vector<float>(d, d + 6));
  EXPECT_EQ(before, control_bits()) << "a call changed the control bits";
  EXPECT_EQ(0, dlclose(handle));
  EXPECT_EQ(before, control_bits()) << "unloading changed the control bits";
}

TEST(Loading, OpenAndCloseWithoutACall) {
  for (int round = 0; round < 3; ++round) {
    void *handle = dlopen(TOLVEK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    EXPECT_EQ(0, dlclose(handle));
  }
}

// Every directed rounding mode reaches the kernels' arithmetic unchanged
// (this file is built with -frounding-math, so the reference honours it
// too), and the kernels hand the environment back as they found it.
TEST(FloatingPointEnvironment, CallerRoundingModeIsHonoured) {
  std::mt19937 rng(8);
  const int32_t n = 70;
  const int32_t p = 5;
  const int32_t ldd = static_cast<int32_t>(pair_count(n));
  const std::vector<float> x = random_matrix(rng, int64_t{n} * p, false);
  std::vector<float> nearest;
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(0, std::fesetround(mode));
    const uint64_t before = control_bits();
    for (const Op op : {Op::Dist, Op::Mult}) {
      EXPECT_TRUE(check_against_reference(op, x.data(), n, p, ldd)) << "rounding mode " << mode;
    }
    EXPECT_EQ(before, control_bits());
    std::vector<float> d(static_cast<size_t>(ldd) * p);
    multfun_(x.data(), &n, &p, &ldd, d.data());
    if (mode == FE_TONEAREST) {
      nearest = d;
    } else {
      EXPECT_NE(nearest, d) << "mode " << mode << " gave the round-to-nearest products";
    }
  }
  std::fesetround(FE_TONEAREST);
}

TEST(FloatingPointEnvironment, SubnormalsSurviveWithDefaultControlBits) {
  const float x[] = {float_of(0x00000005U), float_of(0x00000002U)};
  const int32_t n = 2;
  const int32_t p = 1;
  const int32_t ldd = 1;
  float d = 0;
  distfun_(x, &n, &p, &ldd, &d);
  EXPECT_EQ(0x00000003U, bits_of(d));
}

// Threads share one read-only x and write disjoint outputs; each must get
// the single-threaded result, for both kernels, on every layout class.
TEST(Concurrency, ThreadsSharingInputGetSingleThreadedResults) {
  std::mt19937 rng(17);
  const int32_t n = 150;
  const int32_t p = 6;
  const int32_t pairs = static_cast<int32_t>(pair_count(n));
  const std::vector<float> x = random_matrix(rng, int64_t{n} * p, true);
  const int32_t ldds[] = {pairs, pairs + 9, pairs / 3, 0};
  std::vector<std::vector<float>> expected;
  for (const Op op : {Op::Dist, Op::Mult}) {
    for (const int32_t ldd : ldds) {
      std::vector<float> d(static_cast<size_t>(written_span(n, p, ldd)));
      kernel_of(op)(x.data(), &n, &p, &ldd, d.data());
      expected.push_back(d);
    }
  }
  const unsigned thread_count = 8;
  std::vector<int> mismatches(thread_count, 0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        size_t index = 0;
        for (const Op op : {Op::Dist, Op::Mult}) {
          for (const int32_t ldd : ldds) {
            std::vector<float> d(expected[index].size());
            kernel_of(op)(x.data(), &n, &p, &ldd, d.data());
            if (std::memcmp(d.data(), expected[index].data(), d.size() * sizeof(float)) != 0) {
              ++mismatches[t];
            }
            ++index;
          }
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (unsigned t = 0; t < thread_count; ++t) {
    EXPECT_EQ(0, mismatches[t]) << "thread " << t;
  }
}

}  // namespace
}  // namespace tolvek_test
