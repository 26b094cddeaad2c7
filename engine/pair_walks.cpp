// SPDX-License-Identifier: MIT
// The walks of the weighted pair sums (pair_walks.h): portable, SSE2, and
// AVX2 with FMA. A walk keeps a group's totals in registers (or, for several
// weight columns, in the first-level cache) across its range of rows and
// adds them back into the caller's totals at the end of the range.
#include "pair_walks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVEK_PAIR_WALKS_X86
#endif

namespace tolvek_engine {

double short_weight(double weight) {
  uint64_t bits;
  std::memcpy(&bits, &weight, sizeof bits);
  bits &= kWeightBits;
  std::memcpy(&weight, &bits, sizeof bits);
  return weight;
}

namespace {

// A one-column walk over rows [first_row, end_row): totals[f] += the rows'
// sums for the weights at weights[p * stride], p counted from the range's
// first pair.
using ColumnWalk = void (*)(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                            const double *weights, int64_t stride, double *totals);

// The walks that weigh one column per pass, run once per column.
template <ColumnWalk One>
void each_column(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                 const WeightColumns &weights, double *totals) {
  for (int64_t c = 0; c < weights.columns; ++c) {
    One(tile, n, first_row, end_row, weights.values + c * weights.column_stride, weights.row_stride,
        totals + c * kGroup);
  }
}

template <bool Dist>
inline float term_of(float a, float b) {
  return Dist ? std::fabs(a - b) : a * b;
}

template <bool Dist>
void walk_portable(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                   const double *weights, int64_t stride, double *totals) {
  const double *weight = weights;
  for (int64_t i = first_row; i < end_row; ++i) {
    const float *xi = tile + i * kGroup;
    double even[kGroup] = {};
    double odd[kGroup] = {};
    for (int64_t j = i + 1; j < n; ++j, weight += stride) {
      const float *xj = tile + j * kGroup;
      double *part = (j - i - 1) % 2 == 0 ? even : odd;
      const double cut = short_weight(*weight);
      for (int64_t f = 0; f < kGroup; ++f) {
        const double product = static_cast<double>(term_of<Dist>(xi[f], xj[f])) * cut;
        part[f] += product;
      }
    }
    for (int64_t f = 0; f < kGroup; ++f) {
      const double row = even[f] + odd[f];
      totals[f] += row;
    }
  }
}

#if defined(TOLVEK_PAIR_WALKS_X86)

// SSE2: half a group per pass, its eight features' two partial sums in
// eight registers.
template <bool Dist>
inline void step_sse2(const __m128 xi[2], const float *xj, __m128d weight, __m128d part[4]) {
  const __m128 sign = _mm_set1_ps(-0.0F);
  for (int64_t h = 0; h < 2; ++h) {
    const __m128 other = _mm_loadu_ps(xj + 4 * h);
    const __m128 term =
        Dist ? _mm_andnot_ps(sign, _mm_sub_ps(xi[h], other)) : _mm_mul_ps(xi[h], other);
    const __m128d low = _mm_cvtps_pd(term);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(term, term));
    part[2 * h] = _mm_add_pd(part[2 * h], _mm_mul_pd(low, weight));
    part[2 * h + 1] = _mm_add_pd(part[2 * h + 1], _mm_mul_pd(high, weight));
  }
}

inline __m128d short_weight_sse2(const double *weight) {
  return _mm_set1_pd(short_weight(*weight));
}

template <bool Dist>
void walk_sse2(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
               const double *weights, int64_t stride, double *totals) {
  for (int64_t half = 0; half < kGroup; half += 8) {
    __m128d total[4];
    for (int64_t q = 0; q < 4; ++q) {
      total[q] = _mm_loadu_pd(totals + half + 2 * q);
    }
    const double *weight = weights;
    for (int64_t i = first_row; i < end_row; ++i) {
      const float *row = tile + i * kGroup + half;
      const __m128 xi[2] = {_mm_loadu_ps(row), _mm_loadu_ps(row + 4)};
      __m128d even[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
      __m128d odd[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
      int64_t j = i + 1;
      for (; j + 1 < n; j += 2, weight += 2 * stride) {
        step_sse2<Dist>(xi, tile + j * kGroup + half, short_weight_sse2(weight), even);
        step_sse2<Dist>(xi, tile + (j + 1) * kGroup + half, short_weight_sse2(weight + stride),
                        odd);
      }
      if (j < n) {
        step_sse2<Dist>(xi, tile + j * kGroup + half, short_weight_sse2(weight), even);
        weight += stride;
      }
      for (int64_t q = 0; q < 4; ++q) {
        total[q] = _mm_add_pd(total[q], _mm_add_pd(even[q], odd[q]));
      }
    }
    for (int64_t q = 0; q < 4; ++q) {
      _mm_storeu_pd(totals + half + 2 * q, total[q]);
    }
  }
}

// AVX2 with FMA: a whole group per pass, its sixteen features' two partial
// sums in eight registers, each product added by a fused multiply-add
// (exact products: the same bits as the other walks' separate steps).
#define TOLVEK_AVX2 __attribute__((target("avx2,fma")))

template <bool Dist>
TOLVEK_AVX2 inline void widen_terms(const __m256 xi[2], const float *xj, __m256d wide[4]) {
  const __m256 sign = _mm256_set1_ps(-0.0F);
  for (int64_t h = 0; h < 2; ++h) {
    const __m256 other = _mm256_loadu_ps(xj + 8 * h);
    const __m256 term =
        Dist ? _mm256_andnot_ps(sign, _mm256_sub_ps(xi[h], other)) : _mm256_mul_ps(xi[h], other);
    wide[2 * h] = _mm256_cvtps_pd(_mm256_castps256_ps128(term));
    wide[2 * h + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(term, 1));
  }
}

TOLVEK_AVX2 inline __m256d short_weight_avx2(const double *weight) {
  return _mm256_and_pd(_mm256_broadcast_sd(weight),
                       _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(kWeightBits))));
}

template <bool Dist>
TOLVEK_AVX2 inline void step_avx2(const __m256 xi[2], const float *xj, __m256d weight,
                                  __m256d part[4]) {
  __m256d wide[4];
  widen_terms<Dist>(xi, xj, wide);
  for (int64_t q = 0; q < 4; ++q) {
    part[q] = _mm256_fmadd_pd(wide[q], weight, part[q]);
  }
}

template <bool Dist>
TOLVEK_AVX2 void walk_avx2(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                           const double *weights, int64_t stride, double *totals) {
  __m256d total[4];
  for (int64_t q = 0; q < 4; ++q) {
    total[q] = _mm256_loadu_pd(totals + 4 * q);
  }
  const double *weight = weights;
  for (int64_t i = first_row; i < end_row; ++i) {
    const float *row = tile + i * kGroup;
    const __m256 xi[2] = {_mm256_loadu_ps(row), _mm256_loadu_ps(row + 8)};
    __m256d even[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                       _mm256_setzero_pd()};
    __m256d odd[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                      _mm256_setzero_pd()};
    int64_t j = i + 1;
    for (; j + 1 < n; j += 2, weight += 2 * stride) {
      step_avx2<Dist>(xi, tile + j * kGroup, short_weight_avx2(weight), even);
      step_avx2<Dist>(xi, tile + (j + 1) * kGroup, short_weight_avx2(weight + stride), odd);
    }
    if (j < n) {
      step_avx2<Dist>(xi, tile + j * kGroup, short_weight_avx2(weight), even);
      weight += stride;
    }
    for (int64_t q = 0; q < 4; ++q) {
      total[q] = _mm256_add_pd(total[q], _mm256_add_pd(even[q], odd[q]));
    }
  }
  for (int64_t q = 0; q < 4; ++q) {
    _mm256_storeu_pd(totals + 4 * q, total[q]);
  }
}

// AVX2 with up to kColumnChunk weight columns per pass: each pair's terms
// are widened once and weighed for every column, the columns' partial sums
// kept in the core's first-level cache. Per column it adds in the order of
// the one-column walk, so both give the same bits.
template <bool Dist>
TOLVEK_AVX2 void walk_avx2_columns(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                                   const WeightColumns &weights, double *totals) {
  const int64_t columns = weights.columns;
  __m256d total[kColumnChunk][4];
  __m256d part[2][kColumnChunk][4];
  for (int64_t c = 0; c < columns; ++c) {
    for (int64_t q = 0; q < 4; ++q) {
      total[c][q] = _mm256_loadu_pd(totals + c * kGroup + 4 * q);
    }
  }
  const double *weight_row = weights.values;
  for (int64_t i = first_row; i < end_row; ++i) {
    const float *row = tile + i * kGroup;
    const __m256 xi[2] = {_mm256_loadu_ps(row), _mm256_loadu_ps(row + 8)};
    for (int64_t c = 0; c < columns; ++c) {
      for (int64_t q = 0; q < 4; ++q) {
        part[0][c][q] = _mm256_setzero_pd();
        part[1][c][q] = _mm256_setzero_pd();
      }
    }
    for (int64_t j = i + 1; j < n; ++j, weight_row += weights.row_stride) {
      __m256d wide[4];
      widen_terms<Dist>(xi, tile + j * kGroup, wide);
      __m256d(*sums)[4] = part[(j - i - 1) % 2];
      for (int64_t c = 0; c < columns; ++c) {
        const __m256d weight = short_weight_avx2(weight_row + c * weights.column_stride);
        for (int64_t q = 0; q < 4; ++q) {
          sums[c][q] = _mm256_fmadd_pd(wide[q], weight, sums[c][q]);
        }
      }
    }
    for (int64_t c = 0; c < columns; ++c) {
      for (int64_t q = 0; q < 4; ++q) {
        total[c][q] = _mm256_add_pd(total[c][q], _mm256_add_pd(part[0][c][q], part[1][c][q]));
      }
    }
  }
  for (int64_t c = 0; c < columns; ++c) {
    for (int64_t q = 0; q < 4; ++q) {
      _mm256_storeu_pd(totals + c * kGroup + 4 * q, total[c][q]);
    }
  }
}

// One column in registers, more through the cache.
template <bool Dist>
void walk_avx2_any(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                   const WeightColumns &weights, double *totals) {
  if (weights.columns == 1) {
    walk_avx2<Dist>(tile, n, first_row, end_row, weights.values, weights.row_stride, totals);
  } else {
    walk_avx2_columns<Dist>(tile, n, first_row, end_row, weights, totals);
  }
}

bool runs_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}

#endif  // TOLVEK_PAIR_WALKS_X86

}  // namespace

Walk choose_walk(const char *layer, bool dist, bool exact_products) {
  const char *name = layer != nullptr ? layer : "";
#if defined(TOLVEK_PAIR_WALKS_X86)
  const bool wide = std::strcmp(name, "avx2") == 0 || std::strcmp(name, "avx512") == 0 ||
                    std::strcmp(name, "") == 0 || std::strcmp(name, "auto") == 0;
  if (wide && exact_products && runs_avx2()) {
    return dist ? walk_avx2_any<true> : walk_avx2_any<false>;
  }
  if (std::strcmp(name, "portable") != 0) {
    return dist ? each_column<walk_sse2<true>> : each_column<walk_sse2<false>>;
  }
#else
  (void)name;
  (void)exact_products;
#endif
  return dist ? each_column<walk_portable<true>> : each_column<walk_portable<false>>;
}

}  // namespace tolvek_engine
