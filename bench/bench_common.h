// SPDX-License-Identifier: MIT
// What the benchmark and the side-by-side timer share: the output buffer,
// the store ceilings, the core probe and the random input.
#ifndef TOLVEK_BENCH_COMMON_H
#define TOLVEK_BENCH_COMMON_H

#include <immintrin.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "footprint.h"

namespace tolvek_bench {

inline int64_t pairs_of(int64_t n) { return n * (n - 1) / 2; }

// What a call touches and which stores the library uses for it: the
// library's own rule (footprint.h).
using tolvek::Footprint;
using tolvek::footprint_of;

// A leading dimension that stands for n(n−1)/2, one row per pair (0 and
// every other non-negative value are layouts of their own).
constexpr int32_t kOneRowPerPair = -1;

// Large buffers come straight from the kernel, zero-filled and untouched,
// on 2 MiB pages where the kernel gives them (or on 4 KiB pages when
// asked); the first timed call is preceded by a memset so every page is
// resident.
struct Buffer {
  explicit Buffer(size_t floats, bool huge_pages = true) : bytes(floats * sizeof(float)) {
    void *mapping =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = mapping == MAP_FAILED ? nullptr : static_cast<float *>(mapping);
    if (data != nullptr) {
      madvise(data, bytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
      std::memset(data, 0, bytes);
    }
  }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() {
    if (data != nullptr) {
      munmap(data, bytes);
    }
  }
  size_t bytes;
  float *data;
};

// Store ceilings: a constant written over the same bytes, four stores per
// iteration so that the loop's own instructions do not limit it, with
// 16-byte, 32-byte (AVX) or 64-byte (AVX-512F) stores, cached or
// non-temporal. Each is compiled for its instruction set alone and only
// called where the CPU has it. One definition for the three widths:
// intrinsics cannot be passed to a template that is compiled without
// their target.
#define TOLVEK_BENCH_FILL(name, target_isa, Vector, lanes, set1, store, stream)                   \
  __attribute__((target(target_isa))) inline void name(float *d, int64_t count, bool streaming) { \
    const Vector value = set1(1.0F);                                                              \
    int64_t e = 0;                                                                                \
    for (; e < count && (reinterpret_cast<uintptr_t>(d + e) % (lanes * 4)) != 0; ++e) {           \
      d[e] = 1.0F;                                                                                \
    }                                                                                             \
    if (streaming) {                                                                              \
      for (; e + 4 * (lanes) <= count; e += 4 * (lanes)) {                                        \
        stream(d + e, value);                                                                     \
        stream(d + e + (lanes), value);                                                           \
        stream(d + e + 2 * (lanes), value);                                                       \
        stream(d + e + 3 * (lanes), value);                                                       \
      }                                                                                           \
      _mm_sfence();                                                                               \
    } else {                                                                                      \
      for (; e + 4 * (lanes) <= count; e += 4 * (lanes)) {                                        \
        store(d + e, value);                                                                      \
        store(d + e + (lanes), value);                                                            \
        store(d + e + 2 * (lanes), value);                                                        \
        store(d + e + 3 * (lanes), value);                                                        \
      }                                                                                           \
    }                                                                                             \
    for (; e < count; ++e) {                                                                      \
      d[e] = 1.0F;                                                                                \
    }                                                                                             \
  }

TOLVEK_BENCH_FILL(fill16, "sse2", __m128, 4, _mm_set1_ps, _mm_store_ps, _mm_stream_ps)
TOLVEK_BENCH_FILL(fill32, "avx", __m256, 8, _mm256_set1_ps, _mm256_store_ps, _mm256_stream_ps)
TOLVEK_BENCH_FILL(fill64, "avx512f", __m512, 16, _mm512_set1_ps, _mm512_store_ps, _mm512_stream_ps)
#undef TOLVEK_BENCH_FILL

// How much of its core the process has, for printing beside a figure: the
// rate of eight independent chains of integer additions, in additions per
// nanosecond. A co-tenant on the core (an SMT sibling, another process)
// lowers it, where memory-bound fills hardly move; with the core to
// itself it sits at its highest value.
inline double core_probe() {
  uint64_t chain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr int kSteps = 1 << 20;
  const auto start = std::chrono::steady_clock::now();
  for (int step = 0; step < kSteps; ++step) {
    for (uint64_t &value : chain) {
      // The empty asm keeps each chain a chain of additions.
      value += static_cast<uint64_t>(step);
      __asm__("" : "+r"(value));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t sum = 0;
  for (const uint64_t value : chain) {
    sum += value;
  }
  __asm__("" : : "r"(sum));
  return 8.0 * kSteps / seconds / 1e9;
}

inline std::vector<float> random_x(int32_t n, int32_t p) {
  std::vector<float> x(static_cast<size_t>(n) * static_cast<size_t>(p));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  for (float &value : x) {
    value = uniform(rng);
  }
  return x;
}

}  // namespace tolvek_bench

#endif  // TOLVEK_BENCH_COMMON_H
