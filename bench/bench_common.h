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
// non-temporal. The wider ones are compiled for their instruction set
// alone and only called where the CPU has it.
template <class Vector, int kWidth, class Store>
inline void unrolled_fill(float *d, int64_t count, Vector value, Store store) {
  int64_t e = 0;
  for (; e < count && (reinterpret_cast<uintptr_t>(d + e) % (kWidth * 4)) != 0; ++e) {
    d[e] = 1.0F;
  }
  for (; e + 4 * kWidth <= count; e += 4 * kWidth) {
    store(d + e, value);
    store(d + e + kWidth, value);
    store(d + e + 2 * kWidth, value);
    store(d + e + 3 * kWidth, value);
  }
  for (; e + kWidth <= count; e += kWidth) {
    store(d + e, value);
  }
  for (; e < count; ++e) {
    d[e] = 1.0F;
  }
}

inline void fill16(float *d, int64_t count, bool stream) {
  if (stream) {
    unrolled_fill<__m128, 4>(d, count, _mm_set1_ps(1.0F),
                             [](float *at, __m128 v) { _mm_stream_ps(at, v); });
    _mm_sfence();
  } else {
    unrolled_fill<__m128, 4>(d, count, _mm_set1_ps(1.0F),
                             [](float *at, __m128 v) { _mm_store_ps(at, v); });
  }
}

__attribute__((target("avx"))) inline void fill32(float *d, int64_t count, bool stream) {
  const __m256 value = _mm256_set1_ps(1.0F);
  int64_t e = 0;
  for (; e < count && (reinterpret_cast<uintptr_t>(d + e) % 32) != 0; ++e) {
    d[e] = 1.0F;
  }
  for (; e + 32 <= count; e += 32) {
    if (stream) {
      _mm256_stream_ps(d + e, value);
      _mm256_stream_ps(d + e + 8, value);
      _mm256_stream_ps(d + e + 16, value);
      _mm256_stream_ps(d + e + 24, value);
    } else {
      _mm256_store_ps(d + e, value);
      _mm256_store_ps(d + e + 8, value);
      _mm256_store_ps(d + e + 16, value);
      _mm256_store_ps(d + e + 24, value);
    }
  }
  for (; e < count; ++e) {
    d[e] = 1.0F;
  }
  _mm_sfence();
}

__attribute__((target("avx512f"))) inline void fill64(float *d, int64_t count, bool stream) {
  const __m512 value = _mm512_set1_ps(1.0F);
  int64_t e = 0;
  for (; e < count && (reinterpret_cast<uintptr_t>(d + e) % 64) != 0; ++e) {
    d[e] = 1.0F;
  }
  for (; e + 64 <= count; e += 64) {
    if (stream) {
      _mm512_stream_ps(d + e, value);
      _mm512_stream_ps(d + e + 16, value);
      _mm512_stream_ps(d + e + 32, value);
      _mm512_stream_ps(d + e + 48, value);
    } else {
      _mm512_store_ps(d + e, value);
      _mm512_store_ps(d + e + 16, value);
      _mm512_store_ps(d + e + 32, value);
      _mm512_store_ps(d + e + 48, value);
    }
  }
  for (; e < count; ++e) {
    d[e] = 1.0F;
  }
  _mm_sfence();
}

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
