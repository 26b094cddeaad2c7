// SPDX-License-Identifier: MIT
// Weighted pair sums: S(k, c) = sum over pairs r of t_k(r) * w(r, c), with
// t_k(r) the float32 term the library writes for feature k and pair r, in
// one pass over the pairs that keeps a group of features' sums in
// registers and never stores the terms.
//
// Each term is widened to double and multiplied by its weight, cut to 29
// significant bits so that the product is exact (short_weight); each row i
// of the triangle sums its pairs (i, j) into two double partial sums per
// feature, one for the pairs at an even distance from the row's first and
// one for those at an odd distance (two chains of additions hide the
// adder's latency), and their sum is added to the feature's total, row
// after row. Every walk below adds in exactly that order, so every layer
// and thread count gives the same bits; the per-row partial sums keep the
// error of the total near that of a sum of n terms rather than of N.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert.h"
#include "plan.h"
#include "pool.h"
#include "tolvek_engine.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVEK_PAIR_SUMS_X86
#endif

namespace tolvek_engine {
namespace {

// Features of a group: the rows of a block are repacked group by group
// into n x kGroup row-major tiles, each walked once per chunk of weight
// columns.
constexpr int64_t kGroup = 16;
// Terms (pairs x features x weight columns) of one block: a few
// milliseconds on one core, the longest a call runs on after an interrupt.
constexpr int64_t kBlockTerms = int64_t{1} << 23;
// Terms a thread must have before waking it pays.
constexpr int64_t kTermsPerThread = int64_t{1} << 23;

// Weight columns of a walk: w(r, c) at values[r * row_stride + c *
// column_stride], c below columns.
struct WeightColumns {
  const double *values;
  int64_t row_stride;
  int64_t column_stride;
  int64_t columns;
};

// One walk over all pairs of an n x kGroup tile for up to kColumnChunk
// weight columns: totals[c * kGroup + f] = sum over pairs of term * w(r, c).
using Walk = void (*)(const float *tile, int64_t n, const WeightColumns &weights, double *totals);

// Up to this many weight columns per walk.
constexpr int64_t kColumnChunk = 8;

// A one-column walk, over the pairs: totals[f] for the weights at
// weights[r * stride].
using ColumnWalk = void (*)(const float *tile, int64_t n, const double *weights, int64_t stride,
                            double *totals);

// The walks that weigh one column per pass, run once per column.
template <ColumnWalk One>
void each_column(const float *tile, int64_t n, const WeightColumns &weights, double *totals) {
  for (int64_t c = 0; c < weights.columns; ++c) {
    One(tile, n, weights.values + c * weights.column_stride, weights.row_stride,
        totals + c * kGroup);
  }
}

template <bool Dist>
inline float term_of(float a, float b) {
  return Dist ? std::fabs(a - b) : a * b;
}

// A weight as the walks multiply by it: its significand cut to 29 bits (the
// low 24 of the 52 stored bits cleared), a relative change below 2^-28.
// A float32 term (24 bits) times such a weight has at most 53 significant
// bits, so the product is exact in double wherever it neither underflows
// nor overflows (range_of): a fused multiply-add then rounds once
// where a multiplication and an addition round at the addition alone, and
// both give the same bits.
constexpr uint64_t kWeightBits = ~((uint64_t{1} << 24) - 1);

inline double short_weight(double weight) {
  uint64_t bits;
  std::memcpy(&bits, &weight, sizeof bits);
  bits &= kWeightBits;
  std::memcpy(&weight, &bits, sizeof bits);
  return weight;
}

template <bool Dist>
void walk_portable(const float *tile, int64_t n, const double *weights, int64_t stride,
                   double *totals) {
  std::fill(totals, totals + kGroup, 0.0);
  const double *weight = weights;
  for (int64_t i = 0; i + 1 < n; ++i) {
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

#if defined(TOLVEK_PAIR_SUMS_X86)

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
void walk_sse2(const float *tile, int64_t n, const double *weights, int64_t stride,
               double *totals) {
  for (int64_t half = 0; half < kGroup; half += 8) {
    __m128d total[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    const double *weight = weights;
    for (int64_t i = 0; i + 1 < n; ++i) {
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
TOLVEK_AVX2 void walk_avx2(const float *tile, int64_t n, const double *weights, int64_t stride,
                           double *totals) {
  __m256d total[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                      _mm256_setzero_pd()};
  const double *weight = weights;
  for (int64_t i = 0; i + 1 < n; ++i) {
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
TOLVEK_AVX2 void walk_avx2_columns(const float *tile, int64_t n, const WeightColumns &weights,
                                   double *totals) {
  const int64_t columns = weights.columns;
  __m256d total[kColumnChunk][4];
  __m256d part[2][kColumnChunk][4];
  for (int64_t c = 0; c < columns; ++c) {
    for (int64_t q = 0; q < 4; ++q) {
      total[c][q] = _mm256_setzero_pd();
    }
  }
  const double *weight_row = weights.values;
  for (int64_t i = 0; i + 1 < n; ++i) {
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
void walk_avx2_any(const float *tile, int64_t n, const WeightColumns &weights, double *totals) {
  if (weights.columns == 1) {
    walk_avx2<Dist>(tile, n, weights.values, weights.row_stride, totals);
  } else {
    walk_avx2_columns<Dist>(tile, n, weights, totals);
  }
}

bool runs_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}

#endif  // TOLVEK_PAIR_SUMS_X86

// The walk for a layer name: AVX2's for the layers that include it (where
// the CPU runs it, and every product is exact, so that its fused steps give
// the others' bits), the baseline's otherwise; NULL or "" asks for the best.
Walk choose_walk(const char *layer, bool dist, bool exact_products) {
  const char *name = layer != nullptr ? layer : "";
#if defined(TOLVEK_PAIR_SUMS_X86)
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

struct PairSumsWork : Work {
  const tolvek_source *source = nullptr;
  const tolvek_weights *weights = nullptr;
  double *sums = nullptr;
  Walk walk = nullptr;
  int64_t features_per_block = 0;
  std::atomic<int64_t> overflowed{0};
};

void do_pair_sums_block(Work *base, int64_t block, float *buffer) {
  auto &work = *static_cast<PairSumsWork *>(base);
  const tolvek_source &source = *work.source;
  const tolvek_weights &weights = *work.weights;
  const int64_t n = source.n;
  const int64_t first = block * work.features_per_block;
  const int64_t count = std::min(work.features_per_block, source.p - first);
  const ConvertedBlock converted = convert_block(source, first, count, buffer);
  if (converted.overflowed != 0) {
    work.overflowed.fetch_add(converted.overflowed, std::memory_order_relaxed);
  }
  // The block's rows, group by group, each an n x kGroup row-major tile;
  // a last group's missing features are zeros, never written out.
  float *tiles = buffer + conversion_floats(source, work.features_per_block);
  const int64_t groups = (count + kGroup - 1) / kGroup;
  for (int64_t g = 0; g < groups; ++g) {
    float *tile = tiles + g * n * kGroup;
    const int64_t valid = std::min(kGroup, count - g * kGroup);
    if (valid < kGroup) {
      std::fill(tile, tile + n * kGroup, 0.0F);
    }
    for (int64_t f = 0; f < valid; ++f) {
      const float *column = converted.values + (g * kGroup + f) * n;
      for (int64_t i = 0; i < n; ++i) {
        tile[i * kGroup + f] = column[i];
      }
    }
  }
  double totals[kColumnChunk * kGroup];
  for (int64_t c = 0; c < weights.columns; c += kColumnChunk) {
    const WeightColumns chunk = {weights.values + c * weights.column_stride, weights.row_stride,
                                 weights.column_stride,
                                 std::min(kColumnChunk, weights.columns - c)};
    for (int64_t g = 0; g < groups; ++g) {
      work.walk(tiles + g * n * kGroup, n, chunk, totals);
      const int64_t valid = std::min(kGroup, count - g * kGroup);
      for (int64_t u = 0; u < chunk.columns; ++u) {
        std::copy(totals + u * kGroup, totals + u * kGroup + valid,
                  work.sums + (c + u) * source.p + first + g * kGroup);
      }
    }
  }
}

enum class WeightRange { not_finite, exact, inexact };

// Whether every weight is finite and, cut short, gives exact products with
// every float32 term: zero, or of a magnitude from 2^-872 (above which a
// product with the least float32 term is a normal double) to below 2^894
// (below which one with the largest stays below 2^1023).
WeightRange range_of(const tolvek_weights &weights) {
  double probe = 0.0;  // zero times a finite weight is zero, times Inf or NaN NaN
  double largest = 0.0;
  double least = 1.0;
  for (int64_t c = 0; c < weights.columns; ++c) {
    const double *column = weights.values + c * weights.column_stride;
    for (int64_t r = 0; r < weights.pairs; ++r) {
      const double value = column[r * weights.row_stride];
      const double magnitude = std::fabs(value);
      probe += value * 0.0;
      largest = std::max(largest, magnitude);
      least = std::min(least, magnitude == 0.0 ? 1.0 : magnitude);
    }
  }
  if (!(probe == 0.0)) {
    return WeightRange::not_finite;
  }
  return least >= 0x1p-872 && largest < 0x1p894 ? WeightRange::exact : WeightRange::inexact;
}

}  // namespace

PairSumsPlan plan_pair_sums(int64_t n, int64_t p, int64_t columns, int32_t threads, int32_t cores) {
  const int64_t pairs = n * (n - 1) / 2;
  const int64_t terms_per_feature = std::max<int64_t>(pairs * std::max<int64_t>(columns, 1), 1);
  const int64_t padded = (std::max<int64_t>(p, 1) + kGroup - 1) / kGroup * kGroup;
  int64_t per_block = kBlockTerms / terms_per_feature / kGroup * kGroup;
  // The tiles of a block in at most 1 MiB (but one group).
  per_block = std::min(per_block, (int64_t{1} << 18) / std::max<int64_t>(n, 1) / kGroup * kGroup);
  per_block = std::clamp<int64_t>(per_block, kGroup, padded);
  PairSumsPlan plan = {};
  plan.features_per_block = std::min(per_block, std::max<int64_t>(p, 1));
  plan.blocks = (std::max<int64_t>(p, 1) + plan.features_per_block - 1) / plan.features_per_block;
  int64_t wanted =
      threads > 0 ? threads : terms_per_feature * std::max<int64_t>(p, 1) / kTermsPerThread;
  wanted = std::min<int64_t>({wanted, cores, plan.blocks});
  plan.threads = static_cast<int32_t>(std::max<int64_t>(wanted, 1));
  plan.tile_floats = n * ((plan.features_per_block + kGroup - 1) / kGroup * kGroup);
  return plan;
}

}  // namespace tolvek_engine

extern "C" int32_t tolvek_engine_pair_sums(const tolvek_source *source, int32_t op,
                                           const tolvek_weights *weights, double *sums,
                                           int32_t threads, const char *layer,
                                           const tolvek_host *host, tolvek_outcome *outcome) {
  *outcome = tolvek_outcome{};
  const int64_t pairs = source->n * (source->n - 1) / 2;
  if (!tolvek_engine::is_valid(*source) || source->n > 65536 || source->p > 2147483647 ||
      threads < 0 || (op != TOLVEK_OP_DIST && op != TOLVEK_OP_MULT) || weights->pairs != pairs ||
      weights->columns < 0) {
    return TOLVEK_BAD_ARGUMENT;
  }
  const tolvek_engine::WeightRange range = tolvek_engine::range_of(*weights);
  if (range == tolvek_engine::WeightRange::not_finite) {
    return TOLVEK_BAD_WEIGHTS;
  }
  if (source->p < 1 || weights->columns < 1) {
    return TOLVEK_DONE;
  }
  if (source->n < 2) {
    std::fill(sums, sums + source->p * weights->columns, 0.0);
    return TOLVEK_DONE;
  }
  const tolvek_engine::PairSumsPlan plan = tolvek_engine::plan_pair_sums(
      source->n, source->p, weights->columns, threads, tolvek_engine::usable_cores());
  tolvek_engine::PairSumsWork work;
  work.source = source;
  work.weights = weights;
  work.sums = sums;
  work.walk = tolvek_engine::choose_walk(layer, op == TOLVEK_OP_DIST,
                                         range == tolvek_engine::WeightRange::exact);
  work.features_per_block = plan.features_per_block;
  work.do_block = tolvek_engine::do_pair_sums_block;
  work.blocks = plan.blocks;
  work.buffer_floats =
      tolvek_engine::conversion_floats(*source, plan.features_per_block) + plan.tile_floats;
  const tolvek_host no_host = {nullptr, nullptr, nullptr, 0, 0};
  const tolvek_engine::Ending ending =
      tolvek_engine::run(work, plan.threads - 1, host != nullptr ? *host : no_host);
  outcome->overflowed = work.overflowed.load();
  outcome->blocks = plan.blocks;
  outcome->threads = work.threads;
  outcome->joined = work.joined;
  outcome->features_per_block = static_cast<int32_t>(plan.features_per_block);
  switch (ending) {
    case tolvek_engine::Ending::interrupted:
      return TOLVEK_INTERRUPTED;
    case tolvek_engine::Ending::no_memory:
      return TOLVEK_NO_MEMORY;
    default:
      return TOLVEK_DONE;
  }
}
