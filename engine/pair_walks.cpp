// SPDX-License-Identifier: MIT
// The walks of the weighted pair sums (pair_walks.h): portable, SSE2, AVX2
// with FMA and AVX-512. The one-column walks keep a group's totals in
// registers across their range of rows and add them back into the caller's
// totals at its end; the walks over gathered weights keep one parity's row
// sums of several columns in registers and add each row into the caller's
// totals.
#include "pair_walks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tolvek_engine.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVEK_PAIR_WALKS_X86
#endif

// The walks' loops over a fixed number of registers are unrolled at any
// optimisation level: at -O2 (R's builds) GCC keeps them as loops over
// arrays in memory, which halves the AVX2 walk's speed.
#define TOLVEK_UNROLL _Pragma("GCC unroll 16")

namespace tolvek_engine {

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
  TOLVEK_UNROLL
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
    TOLVEK_UNROLL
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
      TOLVEK_UNROLL
      for (int64_t q = 0; q < 4; ++q) {
        total[q] = _mm_add_pd(total[q], _mm_add_pd(even[q], odd[q]));
      }
    }
    TOLVEK_UNROLL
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
  TOLVEK_UNROLL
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

// The one-column walks of dist widen a term by moving its bits instead of
// converting it, where that gives the same product. A float's bits moved
// up 29 places in a 64-bit lane read as the double t * 2^-896, exactly, for
// every finite t (subnormals included: both formats then scale a fraction
// by their least exponent), and the weight cut short and scaled by 2^896
// is exact while it stays below 2^128. Their product is the real number
// t * weight, so a fused multiply-add rounds it to the converting walk's
// bits. Two shifts and two masks widen a vector of floats into two of
// doubles where the conversion takes one instruction per half on a unit
// that converts one vector a cycle; the masks drop the signs, so |t|
// costs nothing. A lane holds an even feature in its low half and the odd
// one after it in its high half: the even features' doubles are (bits <<
// 29) & kMovedBits and the odd ones' (bits >> 3) & kMovedBits.
constexpr int64_t kMovedBits = 0x0FFFFFFFE0000000;

// The weights' scale and the largest float magnitude that keeps every
// difference of two finite (|a - b| <= 2^127).
constexpr double kMovedScale = 0x1p896;
constexpr uint32_t kMovableBits = 0x7E800000;  // the bits of 2^126

// Whether every term of rows [first_row, n) of a tile is finite and so
// widens by moving its bits: each value's magnitude bits (NaN's above
// Inf's above every finite one's) at most kMovableBits.
TOLVEK_AVX2 bool terms_move_avx2(const float *tile, int64_t first_row, int64_t n) {
  const __m256i magnitude = _mm256_set1_epi32(INT32_MAX);
  __m256i largest = _mm256_setzero_si256();
  for (int64_t i = first_row; i < n; ++i) {
    TOLVEK_UNROLL
    for (int64_t h = 0; h < 2; ++h) {
      const __m256i bits =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tile + i * kGroup + 8 * h));
      largest = _mm256_max_epu32(largest, _mm256_and_si256(bits, magnitude));
    }
  }
  const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(kMovableBits));
  // largest <= limit in every lane: max(largest, limit) == limit
  const __m256i within = _mm256_cmpeq_epi32(_mm256_max_epu32(largest, limit), limit);
  return _mm256_movemask_epi8(within) == -1;
}

// |x_i - x_j| * 2^-896 of a group's sixteen features: wide[2 h] the even
// features of half h, wide[2 h + 1] its odd ones.
TOLVEK_AVX2 inline void move_terms(const __m256 xi[2], const float *xj, __m256d wide[4]) {
  const __m256i moved = _mm256_set1_epi64x(kMovedBits);
  TOLVEK_UNROLL
  for (int64_t h = 0; h < 2; ++h) {
    const __m256i bits = _mm256_castps_si256(_mm256_sub_ps(xi[h], _mm256_loadu_ps(xj + 8 * h)));
    wide[2 * h] = _mm256_castsi256_pd(_mm256_and_si256(_mm256_slli_epi64(bits, 29), moved));
    wide[2 * h + 1] = _mm256_castsi256_pd(_mm256_and_si256(_mm256_srli_epi64(bits, 3), moved));
  }
}

TOLVEK_AVX2 inline __m256d moved_weight_avx2(const double *weight) {
  return _mm256_mul_pd(short_weight_avx2(weight), _mm256_set1_pd(kMovedScale));
}

// The feature of lane l of register q of the moved walks' totals: even
// and odd features of each half of eight apart.
constexpr int64_t moved_feature(int64_t q, int64_t l, int64_t lanes) {
  return (q / 2) * 2 * lanes + 2 * l + q % 2;
}

// A pair's step: its terms widened (converted, or moved where Moved) and
// weighed.
template <bool Dist, bool Moved>
TOLVEK_AVX2 inline void step_avx2(const __m256 xi[2], const float *xj, __m256d weight,
                                  __m256d part[4]) {
  __m256d wide[4];
  if constexpr (Moved) {
    move_terms(xi, xj, wide);
  } else {
    widen_terms<Dist>(xi, xj, wide);
  }
  TOLVEK_UNROLL
  for (int64_t q = 0; q < 4; ++q) {
    part[q] = _mm256_fmadd_pd(wide[q], weight, part[q]);
  }
}

template <bool Moved>
TOLVEK_AVX2 inline __m256d weight_avx2(const double *weight) {
  return Moved ? moved_weight_avx2(weight) : short_weight_avx2(weight);
}

// The one-column walk; with Moved (dist only), the walk that moves its
// terms where every term of the tile moves, and otherwise the converting
// one. The weights are then below kMovableWeight (choose_walk).
template <bool Dist, bool Moved = false>
TOLVEK_AVX2 void walk_avx2(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                           const double *weights, int64_t stride, double *totals) {
  static_assert(Dist || !Moved, "only dist's terms move");
  if (Moved && !terms_move_avx2(tile, first_row, n)) {
    walk_avx2<Dist>(tile, n, first_row, end_row, weights, stride, totals);
    return;
  }
  alignas(32) double lanes[kGroup];  // the totals in their registers' order
  for (int64_t q = 0; q < 4; ++q) {
    for (int64_t l = 0; l < 4; ++l) {
      lanes[4 * q + l] = totals[Moved ? moved_feature(q, l, 4) : 4 * q + l];
    }
  }
  __m256d total[4];
  TOLVEK_UNROLL
  for (int64_t q = 0; q < 4; ++q) {
    total[q] = _mm256_load_pd(lanes + 4 * q);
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
      step_avx2<Dist, Moved>(xi, tile + j * kGroup, weight_avx2<Moved>(weight), even);
      step_avx2<Dist, Moved>(xi, tile + (j + 1) * kGroup, weight_avx2<Moved>(weight + stride), odd);
    }
    if (j < n) {
      step_avx2<Dist, Moved>(xi, tile + j * kGroup, weight_avx2<Moved>(weight), even);
      weight += stride;
    }
    TOLVEK_UNROLL
    for (int64_t q = 0; q < 4; ++q) {
      total[q] = _mm256_add_pd(total[q], _mm256_add_pd(even[q], odd[q]));
    }
  }
  TOLVEK_UNROLL
  for (int64_t q = 0; q < 4; ++q) {
    _mm256_store_pd(lanes + 4 * q, total[q]);
  }
  for (int64_t q = 0; q < 4; ++q) {
    for (int64_t l = 0; l < 4; ++l) {
      totals[Moved ? moved_feature(q, l, 4) : 4 * q + l] = lanes[4 * q + l];
    }
  }
}

// The walks over gathered weights keep one parity's partial sums of a row
// in registers at a time: a row's pairs at even distance from its first
// (j = i + 1, i + 3, ...) in one pass, then those at odd distance, then
// total += even + odd, which is the order of every other walk. Each pass
// widens a pair's terms once and weighs them for every column.

// AVX2: eight features (one half of a group) by up to four columns in
// eight registers.
template <bool Dist, int Columns>
TOLVEK_AVX2 inline void parity_pass_avx2(__m256 xi, const float *tile, int64_t first_j, int64_t n,
                                         const double *weights, int64_t columns,
                                         __m256d sums[4][2]) {
  const __m256 sign = _mm256_set1_ps(-0.0F);
  TOLVEK_UNROLL
  for (int c = 0; c < Columns; ++c) {
    sums[c][0] = _mm256_setzero_pd();
    sums[c][1] = _mm256_setzero_pd();
  }
  const double *weight = weights;
  for (int64_t j = first_j; j < n; j += 2, weight += 2 * columns) {
    const __m256 other = _mm256_loadu_ps(tile + j * kGroup);
    const __m256 term =
        Dist ? _mm256_andnot_ps(sign, _mm256_sub_ps(xi, other)) : _mm256_mul_ps(xi, other);
    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(term));
    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(term, 1));
    TOLVEK_UNROLL
    for (int c = 0; c < Columns; ++c) {
      const __m256d w = _mm256_broadcast_sd(weight + c);
      sums[c][0] = _mm256_fmadd_pd(low, w, sums[c][0]);
      sums[c][1] = _mm256_fmadd_pd(high, w, sums[c][1]);
    }
  }
}

template <bool Dist, int Columns>
TOLVEK_AVX2 void gathered_avx2_block(const float *tile, int64_t n, int64_t first_row,
                                     int64_t end_row, const double *gathered, int64_t columns,
                                     double *totals) {
  const double *row_weights = gathered;
  for (int64_t i = first_row; i < end_row; ++i) {
    for (int64_t half = 0; half < kGroup; half += 8) {
      const __m256 xi = _mm256_loadu_ps(tile + i * kGroup + half);
      __m256d even[4][2];
      __m256d odd[4][2];
      parity_pass_avx2<Dist, Columns>(xi, tile + half, i + 1, n, row_weights, columns, even);
      parity_pass_avx2<Dist, Columns>(xi, tile + half, i + 2, n, row_weights + columns, columns,
                                      odd);
      TOLVEK_UNROLL
      for (int c = 0; c < Columns; ++c) {
        double *total = totals + c * kGroup + half;
        TOLVEK_UNROLL
        for (int64_t q = 0; q < 2; ++q) {
          const __m256d row = _mm256_add_pd(even[c][q], odd[c][q]);
          _mm256_storeu_pd(total + 4 * q, _mm256_add_pd(_mm256_loadu_pd(total + 4 * q), row));
        }
      }
    }
    row_weights += (n - 1 - i) * columns;
  }
}

// Up to four columns per pass, the rest in further passes.
template <bool Dist>
void gathered_avx2(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                   const double *gathered, int64_t columns, double *totals) {
  for (int64_t c = 0; c < columns; c += 4) {
    const double *from = gathered + c;
    double *into = totals + c * kGroup;
    switch (std::min<int64_t>(columns - c, 4)) {
      case 1:
        gathered_avx2_block<Dist, 1>(tile, n, first_row, end_row, from, columns, into);
        break;
      case 2:
        gathered_avx2_block<Dist, 2>(tile, n, first_row, end_row, from, columns, into);
        break;
      case 3:
        gathered_avx2_block<Dist, 3>(tile, n, first_row, end_row, from, columns, into);
        break;
      default:
        gathered_avx2_block<Dist, 4>(tile, n, first_row, end_row, from, columns, into);
        break;
    }
  }
}

// AVX-512: a whole group's sixteen features per pass, two registers of
// doubles per column.
#define TOLVEK_AVX512 __attribute__((target("avx512f,avx2,fma")))

// The zero-masked forms throughout: GCC 12's unmasked ones (the cast to
// the low half among them) start from an "undefined" vector that
// -Wmaybe-uninitialized reports.
template <bool Dist>
TOLVEK_AVX512 inline void widen_terms_avx512(__m512 xi, const float *xj, __m512d wide[2]) {
  const __m512 other = _mm512_loadu_ps(xj);
  const __m512 term = Dist ? _mm512_castsi512_ps(_mm512_maskz_andnot_epi32(
                                 static_cast<__mmask16>(0xFFFF), _mm512_set1_epi32(INT32_MIN),
                                 _mm512_castps_si512(_mm512_sub_ps(xi, other))))
                           : _mm512_mul_ps(xi, other);
  const auto all = static_cast<__mmask8>(0xFF);
  const __m512d halves = _mm512_castps_pd(term);
  wide[0] =
      _mm512_maskz_cvtps_pd(all, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all, halves, 0)));
  wide[1] =
      _mm512_maskz_cvtps_pd(all, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all, halves, 1)));
}

TOLVEK_AVX512 inline __m512d short_weight_avx512(const double *weight) {
  return _mm512_castsi512_pd(
      _mm512_and_si512(_mm512_castpd_si512(_mm512_set1_pd(*weight)),
                       _mm512_set1_epi64(static_cast<int64_t>(kWeightBits))));
}

// AVX-512's moved terms, as AVX2's (move_terms):
// wide[0] the even features, wide[1] the odd ones.
TOLVEK_AVX512 bool terms_move_avx512(const float *tile, int64_t first_row, int64_t n) {
  const __m512i magnitude = _mm512_set1_epi32(INT32_MAX);
  __m512i largest = _mm512_setzero_si512();
  for (int64_t i = first_row; i < n; ++i) {
    largest =
        _mm512_maskz_max_epu32(static_cast<__mmask16>(0xFFFF), largest,
                               _mm512_and_si512(_mm512_loadu_si512(tile + i * kGroup), magnitude));
  }
  const __m512i limit = _mm512_set1_epi32(static_cast<int32_t>(kMovableBits));
  return _mm512_cmpgt_epu32_mask(largest, limit) == 0;
}

TOLVEK_AVX512 inline void move_terms_avx512(__m512 xi, const float *xj, __m512d wide[2]) {
  const __m512i moved = _mm512_set1_epi64(kMovedBits);
  const auto all = static_cast<__mmask8>(0xFF);
  const __m512i bits = _mm512_castps_si512(_mm512_sub_ps(xi, _mm512_loadu_ps(xj)));
  wide[0] = _mm512_castsi512_pd(_mm512_and_si512(_mm512_maskz_slli_epi64(all, bits, 29), moved));
  wide[1] = _mm512_castsi512_pd(_mm512_and_si512(_mm512_maskz_srli_epi64(all, bits, 3), moved));
}

TOLVEK_AVX512 inline __m512d moved_weight_avx512(const double *weight) {
  return _mm512_mul_pd(short_weight_avx512(weight), _mm512_set1_pd(kMovedScale));
}

template <bool Moved>
TOLVEK_AVX512 inline __m512d weight_avx512(const double *weight) {
  return Moved ? moved_weight_avx512(weight) : short_weight_avx512(weight);
}

// As walk_avx2.
template <bool Dist, bool Moved = false>
TOLVEK_AVX512 void walk_avx512(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                               const double *weights, int64_t stride, double *totals) {
  static_assert(Dist || !Moved, "only dist's terms move");
  if (Moved && !terms_move_avx512(tile, first_row, n)) {
    walk_avx512<Dist>(tile, n, first_row, end_row, weights, stride, totals);
    return;
  }
  alignas(64) double lanes[kGroup];  // the totals in their registers' order
  for (int64_t q = 0; q < 2; ++q) {
    for (int64_t l = 0; l < 8; ++l) {
      lanes[8 * q + l] = totals[Moved ? moved_feature(q, l, 8) : 8 * q + l];
    }
  }
  __m512d total[2] = {_mm512_load_pd(lanes), _mm512_load_pd(lanes + 8)};
  const auto widen = [](__m512 xi, const float *xj, __m512d wide[2]) TOLVEK_AVX512 {
    if constexpr (Moved) {
      move_terms_avx512(xi, xj, wide);
    } else {
      widen_terms_avx512<Dist>(xi, xj, wide);
    }
  };
  const double *weight = weights;
  for (int64_t i = first_row; i < end_row; ++i) {
    const __m512 xi = _mm512_loadu_ps(tile + i * kGroup);
    __m512d even[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    __m512d odd[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    int64_t j = i + 1;
    __m512d wide[2];
    for (; j + 1 < n; j += 2, weight += 2 * stride) {
      widen(xi, tile + j * kGroup, wide);
      const __m512d first = weight_avx512<Moved>(weight);
      even[0] = _mm512_fmadd_pd(wide[0], first, even[0]);
      even[1] = _mm512_fmadd_pd(wide[1], first, even[1]);
      widen(xi, tile + (j + 1) * kGroup, wide);
      const __m512d second = weight_avx512<Moved>(weight + stride);
      odd[0] = _mm512_fmadd_pd(wide[0], second, odd[0]);
      odd[1] = _mm512_fmadd_pd(wide[1], second, odd[1]);
    }
    if (j < n) {
      widen(xi, tile + j * kGroup, wide);
      const __m512d last = weight_avx512<Moved>(weight);
      even[0] = _mm512_fmadd_pd(wide[0], last, even[0]);
      even[1] = _mm512_fmadd_pd(wide[1], last, even[1]);
      weight += stride;
    }
    total[0] = _mm512_add_pd(total[0], _mm512_add_pd(even[0], odd[0]));
    total[1] = _mm512_add_pd(total[1], _mm512_add_pd(even[1], odd[1]));
  }
  _mm512_store_pd(lanes, total[0]);
  _mm512_store_pd(lanes + 8, total[1]);
  for (int64_t q = 0; q < 2; ++q) {
    for (int64_t l = 0; l < 8; ++l) {
      totals[Moved ? moved_feature(q, l, 8) : 8 * q + l] = lanes[8 * q + l];
    }
  }
}

template <bool Dist, int Columns>
TOLVEK_AVX512 inline void parity_pass_avx512(__m512 xi, const float *tile, int64_t first_j,
                                             int64_t n, const double *weights, int64_t columns,
                                             __m512d sums[kColumnChunk][2]) {
  TOLVEK_UNROLL
  for (int c = 0; c < Columns; ++c) {
    sums[c][0] = _mm512_setzero_pd();
    sums[c][1] = _mm512_setzero_pd();
  }
  const double *weight = weights;
  for (int64_t j = first_j; j < n; j += 2, weight += 2 * columns) {
    __m512d wide[2];
    widen_terms_avx512<Dist>(xi, tile + j * kGroup, wide);
    TOLVEK_UNROLL
    for (int c = 0; c < Columns; ++c) {
      const __m512d w = _mm512_set1_pd(weight[c]);
      sums[c][0] = _mm512_fmadd_pd(wide[0], w, sums[c][0]);
      sums[c][1] = _mm512_fmadd_pd(wide[1], w, sums[c][1]);
    }
  }
}

template <bool Dist, int Columns>
TOLVEK_AVX512 void gathered_avx512_block(const float *tile, int64_t n, int64_t first_row,
                                         int64_t end_row, const double *gathered, int64_t columns,
                                         double *totals) {
  const double *row_weights = gathered;
  for (int64_t i = first_row; i < end_row; ++i) {
    const __m512 xi = _mm512_loadu_ps(tile + i * kGroup);
    __m512d even[kColumnChunk][2];
    __m512d odd[kColumnChunk][2];
    parity_pass_avx512<Dist, Columns>(xi, tile, i + 1, n, row_weights, columns, even);
    parity_pass_avx512<Dist, Columns>(xi, tile, i + 2, n, row_weights + columns, columns, odd);
    TOLVEK_UNROLL
    for (int c = 0; c < Columns; ++c) {
      double *total = totals + c * kGroup;
      TOLVEK_UNROLL
      for (int64_t q = 0; q < 2; ++q) {
        const __m512d row = _mm512_add_pd(even[c][q], odd[c][q]);
        _mm512_storeu_pd(total + 8 * q, _mm512_add_pd(_mm512_loadu_pd(total + 8 * q), row));
      }
    }
    row_weights += (n - 1 - i) * columns;
  }
}

template <bool Dist>
void gathered_avx512(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                     const double *gathered, int64_t columns, double *totals) {
  switch (columns) {
    case 1:
      gathered_avx512_block<Dist, 1>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    case 2:
      gathered_avx512_block<Dist, 2>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    case 3:
      gathered_avx512_block<Dist, 3>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    case 4:
      gathered_avx512_block<Dist, 4>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    case 5:
      gathered_avx512_block<Dist, 5>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    case 6:
      gathered_avx512_block<Dist, 6>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    case 7:
      gathered_avx512_block<Dist, 7>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
    default:
      gathered_avx512_block<Dist, 8>(tile, n, first_row, end_row, gathered, columns, totals);
      break;
  }
}

bool runs_avx512() { return tolvek_engine_layer_runs("avx512") != 0; }

bool runs_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}

#endif  // TOLVEK_PAIR_WALKS_X86

// The gathered walks of the walks that cut their weights themselves: the
// cut of a cut weight is that weight.
template <Walk Any>
void gathered_by(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                 const double *gathered, int64_t columns, double *totals) {
  Any(tile, n, first_row, end_row, WeightColumns{gathered, columns, 1, columns}, totals);
}

// Which of the instruction sets' walks a layer name and weights take.
enum class Family { portable, sse2, avx2, avx512 };

Family family_of(const char *layer, bool exact_products) {
  const char *name = layer != nullptr ? layer : "";
#if defined(TOLVEK_PAIR_WALKS_X86)
  // Unasked, the widest walk the CPU runs: every walk gives the same bits,
  // so the kernels' reasons for a narrower default layer do not apply.
  const bool unasked = std::strcmp(name, "") == 0 || std::strcmp(name, "auto") == 0;
  if (exact_products && (unasked || std::strcmp(name, "avx512") == 0) && runs_avx512()) {
    return Family::avx512;
  }
  const bool wide = unasked || std::strcmp(name, "avx2") == 0 || std::strcmp(name, "avx512") == 0;
  if (wide && exact_products && runs_avx2()) {
    return Family::avx2;
  }
  return std::strcmp(name, "portable") != 0 ? Family::sse2 : Family::portable;
#else
  (void)name;
  (void)exact_products;
  return Family::portable;
#endif
}

}  // namespace

Walk choose_walk(const char *layer, bool dist, bool exact_products, bool movable_weights) {
  switch (family_of(layer, exact_products)) {
#if defined(TOLVEK_PAIR_WALKS_X86)
    case Family::avx512:
      return !dist             ? each_column<walk_avx512<false>>
             : movable_weights ? each_column<walk_avx512<true, true>>
                               : each_column<walk_avx512<true>>;
    case Family::avx2:
      return !dist             ? each_column<walk_avx2<false>>
             : movable_weights ? each_column<walk_avx2<true, true>>
                               : each_column<walk_avx2<true>>;
    case Family::sse2:
      return dist ? each_column<walk_sse2<true>> : each_column<walk_sse2<false>>;
#endif
    default:
      (void)movable_weights;  // these walks convert their terms
      return dist ? each_column<walk_portable<true>> : each_column<walk_portable<false>>;
  }
}

GatheredWalk choose_gathered_walk(const char *layer, bool dist, bool exact_products) {
  switch (family_of(layer, exact_products)) {
#if defined(TOLVEK_PAIR_WALKS_X86)
    case Family::avx512:
      return dist ? gathered_avx512<true> : gathered_avx512<false>;
    case Family::avx2:
      return dist ? gathered_avx2<true> : gathered_avx2<false>;
    case Family::sse2:
      return dist ? gathered_by<each_column<walk_sse2<true>>>
                  : gathered_by<each_column<walk_sse2<false>>>;
#endif
    default:
      return dist ? gathered_by<each_column<walk_portable<true>>>
                  : gathered_by<each_column<walk_portable<false>>>;
  }
}

}  // namespace tolvek_engine
