// SPDX-License-Identifier: MIT
// What the benchmark and the side-by-side timer share: the output buffer,
// the SSE2 store ceiling and the random input.
#ifndef TOLVEK_BENCH_COMMON_H
#define TOLVEK_BENCH_COMMON_H

#include <immintrin.h>
#include <sys/mman.h>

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

// Large buffers come straight from the kernel, zero-filled and untouched;
// the first timed call is preceded by a memset so every page is resident.
struct Buffer {
  explicit Buffer(size_t floats) : bytes(floats * sizeof(float)) {
    void *mapping =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = mapping == MAP_FAILED ? nullptr : static_cast<float *>(mapping);
    if (data != nullptr) {
      madvise(data, bytes, MADV_HUGEPAGE);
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

// The SSE2 store ceiling: a constant written over the same bytes with the
// kind of store tolvek's SSE2 build uses for that size (cached below
// 8 MiB, non-temporal above). memset may use wider or smarter stores than a
// baseline x86-64 kernel can; this is what 16-byte stores reach.
inline void sse2_fill(float *d, int64_t count, bool stream) {
  const __m128 value = _mm_set1_ps(1.0F);
  int64_t e = 0;
  for (; e < count && (reinterpret_cast<uintptr_t>(d + e) % 16) != 0; ++e) {
    d[e] = 1.0F;
  }
  if (stream) {
    for (; e + 4 <= count; e += 4) {
      _mm_stream_ps(d + e, value);
    }
    _mm_sfence();
  } else {
    for (; e + 4 <= count; e += 4) {
      _mm_store_ps(d + e, value);
    }
  }
  for (; e < count; ++e) {
    d[e] = 1.0F;
  }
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
