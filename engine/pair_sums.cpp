// SPDX-License-Identifier: MIT
// Weighted pair sums: S(k, c) = sum over pairs r of t_k(r) * w(r, c), with
// t_k(r) the float32 term the library writes for feature k and pair r, in
// one pass over the pairs that keeps a group of features' sums in
// registers and never stores the terms (the walks: pair_walks.h), and the
// same sums for every permutation of the rows of x, whose permuted pairs
// are the pairs of x weighed by gathered weights.
//
// Both calls hand each walk whole rows of the triangle, in order, so that
// every row's pairs are summed apart and added to the totals row after row
// whatever the split: every layer, thread count and row range gives the
// same bits, and the per-row partial sums keep the error of the total near
// that of a sum of n terms rather than of N.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "convert.h"
#include "pair_walks.h"
#include "plan.h"
#include "pool.h"
#include "tolvek_engine.h"

namespace tolvek_engine {
namespace {

// Terms (pairs x features x weight columns) of one block: a few
// milliseconds on one core, the longest a call runs on after an interrupt.
constexpr int64_t kBlockTerms = int64_t{1} << 23;
// Terms a thread must have before waking it pays.
constexpr int64_t kTermsPerThread = int64_t{1} << 23;

// A block's features converted and repacked group by group, each group an
// n x kGroup row-major tile; a last group's missing features are zeros,
// never written out.
struct Tiles {
  const float *values;  // groups x n x kGroup
  int64_t first;        // the block's first feature
  int64_t count;        // its features
  int64_t groups;
  int64_t overflowed;
};

Tiles tiles_of(const tolvek_source &source, int64_t block, int64_t features_per_block,
               float *buffer) {
  const int64_t n = source.n;
  const int64_t first = block * features_per_block;
  const int64_t count = std::min(features_per_block, source.p - first);
  const ConvertedBlock converted = convert_block(source, first, count, buffer);
  float *tiles = buffer + conversion_floats(source, features_per_block);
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
  return {tiles, first, count, groups, converted.overflowed};
}

// The floats of a thread's buffer for the tiles of a block, beside its
// conversion.
int64_t tile_buffer_floats(const tolvek_source &source, int64_t features_per_block) {
  return conversion_floats(source, features_per_block) +
         source.n * ((features_per_block + kGroup - 1) / kGroup * kGroup);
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
  const Tiles tiles = tiles_of(source, block, work.features_per_block, buffer);
  if (tiles.overflowed != 0) {
    work.overflowed.fetch_add(tiles.overflowed, std::memory_order_relaxed);
  }
  double totals[kColumnChunk * kGroup];
  for (int64_t c = 0; c < weights.columns; c += kColumnChunk) {
    const WeightColumns chunk = {weights.values + c * weights.column_stride, weights.row_stride,
                                 weights.column_stride,
                                 std::min(kColumnChunk, weights.columns - c)};
    for (int64_t g = 0; g < tiles.groups; ++g) {
      std::fill(totals, totals + chunk.columns * kGroup, 0.0);
      work.walk(tiles.values + g * n * kGroup, n, 0, n, chunk, totals);
      const int64_t valid = std::min(kGroup, tiles.count - g * kGroup);
      for (int64_t u = 0; u < chunk.columns; ++u) {
        std::copy(totals + u * kGroup, totals + u * kGroup + valid,
                  work.sums + (c + u) * source.p + tiles.first + g * kGroup);
      }
    }
  }
}

// The calls over gathered weights: a call with several weight columns,
// and the permuted call. Their sums for permutation r (the identity when
// the call has none) and weight column c are a "combination" u = r *
// columns + c; a block of work is a block of features for kColumnChunk
// successive combinations. For each combination it inverts the
// permutation (Q), then walks the triangle of x's own pairs a range of rows
// at a time: it gathers, for every pair (i, j) of the range, the cut weight
// of the permuted pair (min(Q[i], Q[j]), max(Q[i], Q[j])) into a pairs x
// combinations buffer that stays in the core's second-level cache (without
// permutations, the range's own weights), and walks every group of the
// block over the range with those weights as its columns, before the next
// range. The gather is shared by all of the block's groups, so a permuted
// call's blocks hold many features.

// Gathered weights of one range of rows: at most this many pairs (but one
// row), 512 KiB for eight combinations.
constexpr int64_t kGatherPairs = 8192;
// The tiles of a gathered block: at most this many floats (2 MiB), but one
// group.
constexpr int64_t kGatheredTileFloats = int64_t{1} << 19;
// Groups of a permuted block at least (where the features and the tiles'
// room allow): the gather of a pair's weights costs about what walking it
// for a few groups does.
constexpr int64_t kPermutedGroups = 16;

struct GatheredWork : Work {
  const tolvek_source *source = nullptr;
  const tolvek_weights *weights = nullptr;
  const tolvek_permutations *permutations = nullptr;  // NULL: the identity alone
  double *sums = nullptr;
  GatheredWalk walk = nullptr;
  int64_t features_per_block = 0;
  int64_t feature_blocks = 0;
  int64_t count = 1;         // permutations
  int64_t combinations = 0;  // permutations x weight columns
  std::atomic<int64_t> overflowed{0};
};

// A gathered call's buffer, carved out of a thread's floats: the doubles
// first (the pool's buffer is aligned for them), then the integers, then
// the floats of the tiles.
struct GatheredBuffer {
  double *gathered;    // kColumnChunk x the range's pairs, combination fastest
  double *totals;      // groups x kColumnChunk x kGroup
  int64_t *row_start;  // n: the pair index of (a, b), a < b, is row_start[a] + b
  int32_t *inverses;   // kColumnChunk x n
  float *tiles;        // the block's conversion and tiles
};

int64_t gather_pairs(int64_t n) { return std::max(kGatherPairs, n - 1); }

int64_t groups_of(int64_t features) { return (features + kGroup - 1) / kGroup; }

int64_t integer_floats(int64_t n) { return (kColumnChunk * n + 1) / 2 * 2; }

// The buffer's floats in each part, in order, each a whole number of
// doubles.
int64_t gathered_buffer_floats(const tolvek_source &source, int64_t features_per_block) {
  const int64_t n = source.n;
  const int64_t doubles =
      kColumnChunk * gather_pairs(n) + groups_of(features_per_block) * kColumnChunk * kGroup + n;
  return 2 * doubles + integer_floats(n) + tile_buffer_floats(source, features_per_block);
}

GatheredBuffer carve(float *buffer, int64_t n, int64_t features_per_block) {
  GatheredBuffer parts = {};
  parts.gathered = reinterpret_cast<double *>(buffer);
  parts.totals = parts.gathered + kColumnChunk * gather_pairs(n);
  const int64_t total_doubles = groups_of(features_per_block) * kColumnChunk * kGroup;
  parts.row_start = reinterpret_cast<int64_t *>(parts.totals + total_doubles);
  parts.inverses = reinterpret_cast<int32_t *>(parts.row_start + n);
  parts.tiles = reinterpret_cast<float *>(parts.inverses) + integer_floats(n);
  return parts;
}

// The cut weights of the pairs of rows [first_row, end_row) for each
// combination, pair after pair.
void gather(const GatheredWork &work, const GatheredBuffer &parts, const double *const *columns,
            int64_t combinations, int64_t first_row, int64_t end_row) {
  const int64_t n = work.source->n;
  const int64_t stride = work.weights->row_stride;
  if (work.permutations == nullptr) {
    const int64_t first_pair = parts.row_start[first_row] + first_row + 1;
    const int64_t pairs = parts.row_start[end_row - 1] + n - first_pair;
    for (int64_t u = 0; u < combinations; ++u) {
      const double *column = columns[u] + first_pair * stride;
      double *to = parts.gathered + u;
      for (int64_t pair = 0; pair < pairs; ++pair, to += combinations) {
        *to = short_weight(column[pair * stride]);
      }
    }
    return;
  }
  for (int64_t u = 0; u < combinations; ++u) {
    const int32_t *inverse = parts.inverses + u * n;
    const double *column = columns[u];
    double *to = parts.gathered + u;
    for (int64_t i = first_row; i < end_row; ++i) {
      const int64_t qi = inverse[i];
      for (int64_t j = i + 1; j < n; ++j, to += combinations) {
        const int64_t qj = inverse[j];
        const int64_t low = std::min(qi, qj);
        const int64_t high = std::max(qi, qj);
        *to = short_weight(column[(parts.row_start[low] + high) * stride]);
      }
    }
  }
}

void do_gathered_block(Work *base, int64_t block, float *buffer) {
  auto &work = *static_cast<GatheredWork *>(base);
  const tolvek_source &source = *work.source;
  const tolvek_weights &weights = *work.weights;
  const int64_t n = source.n;
  const int64_t feature_block = block % work.feature_blocks;
  const int64_t first_combination = block / work.feature_blocks * kColumnChunk;
  const int64_t combinations = std::min(kColumnChunk, work.combinations - first_combination);
  const GatheredBuffer parts = carve(buffer, n, work.features_per_block);

  for (int64_t a = 0; a < n; ++a) {
    parts.row_start[a] = a * (2 * n - a - 1) / 2 - a - 1;
  }
  const double *columns[kColumnChunk];
  for (int64_t u = 0; u < combinations; ++u) {
    const int64_t combination = first_combination + u;
    columns[u] = weights.values + combination % weights.columns * weights.column_stride;
    if (work.permutations != nullptr) {
      const tolvek_permutations &permutations = *work.permutations;
      const int32_t *rows =
          permutations.rows + combination / weights.columns * permutations.permutation_stride;
      int32_t *inverse = parts.inverses + u * n;
      for (int64_t a = 0; a < n; ++a) {
        inverse[rows[a * permutations.position_stride]] = static_cast<int32_t>(a);
      }
    }
  }

  const Tiles tiles = tiles_of(source, feature_block, work.features_per_block, parts.tiles);
  if (tiles.overflowed != 0 && first_combination == 0) {
    work.overflowed.fetch_add(tiles.overflowed, std::memory_order_relaxed);
  }
  std::fill(parts.totals, parts.totals + tiles.groups * kColumnChunk * kGroup, 0.0);
  const int64_t most_pairs = gather_pairs(n);
  for (int64_t first_row = 0; first_row + 1 < n;) {
    // The range: whole rows while their pairs fit, at least one.
    int64_t end_row = first_row + 1;
    int64_t pairs = n - 1 - first_row;
    while (end_row + 1 < n && pairs + (n - 1 - end_row) <= most_pairs) {
      pairs += n - 1 - end_row;
      ++end_row;
    }
    gather(work, parts, columns, combinations, first_row, end_row);
    for (int64_t g = 0; g < tiles.groups; ++g) {
      work.walk(tiles.values + g * n * kGroup, n, first_row, end_row, parts.gathered, combinations,
                parts.totals + g * kColumnChunk * kGroup);
    }
    first_row = end_row;
  }

  for (int64_t g = 0; g < tiles.groups; ++g) {
    const int64_t valid = std::min(kGroup, tiles.count - g * kGroup);
    for (int64_t u = 0; u < combinations; ++u) {
      const int64_t combination = first_combination + u;
      const int64_t r = combination / weights.columns;
      const int64_t c = combination % weights.columns;
      const double *from = parts.totals + (g * kColumnChunk + u) * kGroup;
      for (int64_t f = 0; f < valid; ++f) {
        const int64_t k = tiles.first + g * kGroup + f;
        work.sums[r + work.count * (k + source.p * c)] = from[f];
      }
    }
  }
}

// movable: exact, and every weight below kMovableWeight as well.
enum class WeightRange { not_finite, movable, exact, inexact };

bool gives_exact_products(WeightRange range) {
  return range == WeightRange::movable || range == WeightRange::exact;
}

// Whether every weight is finite and, cut short, gives exact products with
// every float32 term: zero, or of a magnitude from 2^-872 (above which a
// product with the least float32 term is a normal double) to below 2^894
// (below which one with the largest stays below 2^1023). The weights are
// read in the order they lie in memory, into four lanes of partial
// results: a probe (zero times a finite weight is zero, times Inf or NaN
// NaN), the largest magnitude and the least nonzero one.
struct RangeLanes {
  double probe[4] = {};
  double largest[4] = {};
  double least[4] = {1.0, 1.0, 1.0, 1.0};
};

#if defined(__SSE2__)
// Two lanes a step, without branches: a NaN leaves the largest as it was
// (maxpd returns its second operand), and the probe reports it.
struct RangeVectors {
  __m128d probe = _mm_setzero_pd();
  __m128d largest = _mm_setzero_pd();
  __m128d least = _mm_set1_pd(1.0);

  void take(__m128d values) {
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), values);
    probe = _mm_add_pd(probe, _mm_mul_pd(values, _mm_setzero_pd()));
    largest = _mm_max_pd(magnitude, largest);
    const __m128d zero = _mm_cmpeq_pd(magnitude, _mm_setzero_pd());
    const __m128d nonzero =
        _mm_or_pd(_mm_and_pd(zero, _mm_set1_pd(1.0)), _mm_andnot_pd(zero, magnitude));
    least = _mm_min_pd(nonzero, least);
  }

  void store(RangeLanes &lanes, int first) const {
    _mm_storeu_pd(lanes.probe + first, probe);
    _mm_storeu_pd(lanes.largest + first, largest);
    _mm_storeu_pd(lanes.least + first, least);
  }
};
#endif

// One line of weights, count of them stride apart, into the lanes.
void take_line(const double *line, int64_t count, int64_t stride, RangeLanes &lanes) {
  int64_t e = 0;
#if defined(__SSE2__)
  RangeVectors low;
  RangeVectors high;
  for (; e + 4 <= count; e += 4) {
    if (stride == 1) {
      low.take(_mm_loadu_pd(line + e));
      high.take(_mm_loadu_pd(line + e + 2));
    } else {
      low.take(_mm_set_pd(line[(e + 1) * stride], line[e * stride]));
      high.take(_mm_set_pd(line[(e + 3) * stride], line[(e + 2) * stride]));
    }
  }
  RangeLanes line_lanes;
  low.store(line_lanes, 0);
  high.store(line_lanes, 2);
  for (int lane = 0; lane < 4; ++lane) {
    lanes.probe[lane] += line_lanes.probe[lane];
    lanes.largest[lane] = std::max(lanes.largest[lane], line_lanes.largest[lane]);
    lanes.least[lane] = std::min(lanes.least[lane], line_lanes.least[lane]);
  }
#endif
  for (; e < count; ++e) {
    const double value = line[e * stride];
    const double magnitude = std::fabs(value);
    lanes.probe[0] += value * 0.0;
    lanes.largest[0] = magnitude > lanes.largest[0] ? magnitude : lanes.largest[0];
    const double nonzero = magnitude == 0.0 ? 1.0 : magnitude;
    lanes.least[0] = nonzero < lanes.least[0] ? nonzero : lanes.least[0];
  }
}

WeightRange range_of(const tolvek_weights &weights) {
  const bool rows_inside = std::abs(weights.row_stride) <= std::abs(weights.column_stride);
  const int64_t outer_count = rows_inside ? weights.columns : weights.pairs;
  const int64_t inner_count = rows_inside ? weights.pairs : weights.columns;
  const int64_t outer_stride = rows_inside ? weights.column_stride : weights.row_stride;
  const int64_t inner_stride = rows_inside ? weights.row_stride : weights.column_stride;
  RangeLanes lanes;
  for (int64_t o = 0; o < outer_count; ++o) {
    take_line(weights.values + o * outer_stride, inner_count, inner_stride, lanes);
  }
  double all_probe = 0.0;
  double all_largest = 0.0;
  double all_least = 1.0;
  for (int lane = 0; lane < 4; ++lane) {
    all_probe += lanes.probe[lane];
    all_largest = std::max(all_largest, lanes.largest[lane]);
    all_least = std::min(all_least, lanes.least[lane]);
  }
  if (!(all_probe == 0.0)) {
    return WeightRange::not_finite;
  }
  if (!(all_least >= 0x1p-872 && all_largest < 0x1p894)) {
    return WeightRange::inexact;
  }
  return all_largest < kMovableWeight ? WeightRange::movable : WeightRange::exact;
}

// Whether every row of permutations holds each of 0 ... n - 1 once.
bool are_permutations(const tolvek_permutations &permutations, int64_t n) {
  if (permutations.count < 1 || permutations.rows == nullptr) {
    return false;
  }
  std::vector<int64_t> seen_in(static_cast<size_t>(n), -1);
  for (int64_t r = 0; r < permutations.count; ++r) {
    const int32_t *rows = permutations.rows + r * permutations.permutation_stride;
    for (int64_t a = 0; a < n; ++a) {
      const int64_t row = rows[a * permutations.position_stride];
      if (row < 0 || row >= n || seen_in[static_cast<size_t>(row)] == r) {
        return false;
      }
      seen_in[static_cast<size_t>(row)] = r;
    }
  }
  return true;
}

bool valid_call(const tolvek_source &source, int32_t op, const tolvek_weights &weights,
                int32_t threads) {
  const int64_t pairs = source.n * (source.n - 1) / 2;
  return is_valid(source) && source.n <= 65536 && source.p <= 2147483647 && threads >= 0 &&
         (op == TOLVEK_OP_DIST || op == TOLVEK_OP_MULT) && weights.pairs == pairs &&
         weights.columns >= 0;
}

// A call over gathered weights (permutations NULL: the identity alone),
// its arguments checked, n >= 2, p and the weight columns >= 1.
int32_t run_gathered(const tolvek_source &source, bool dist, const tolvek_weights &weights,
                     const tolvek_permutations *permutations, double *sums, int32_t threads,
                     const char *layer, bool exact_products, const tolvek_host *host,
                     tolvek_outcome *outcome) {
  const int64_t n = source.n;
  const int64_t p = source.p;
  GatheredWork work;
  work.source = &source;
  work.weights = &weights;
  work.permutations = permutations;
  work.sums = sums;
  work.walk = choose_gathered_walk(layer, dist, exact_products);
  work.count = permutations != nullptr ? permutations->count : 1;
  work.combinations = work.count * weights.columns;
  const int64_t chunks = (work.combinations + kColumnChunk - 1) / kColumnChunk;
  // Threads: one per 2^23 terms (in double: the count may pass 2^63), at
  // most the cores; blocks: enough for four per thread, as large as the
  // tiles' room allows where there are more.
  const int64_t pairs = n * (n - 1) / 2;
  const double terms =
      static_cast<double>(pairs) * static_cast<double>(p) * static_cast<double>(work.combinations);
  const double wanted = threads > 0 ? threads : terms / static_cast<double>(kTermsPerThread);
  const auto planned = static_cast<int64_t>(
      std::clamp(wanted, 1.0, static_cast<double>(std::max(usable_cores(), 1))));
  const int64_t groups = groups_of(p);
  const int64_t room = std::max<int64_t>(kGatheredTileFloats / (n * kGroup), 1);
  const int64_t least = permutations != nullptr ? kPermutedGroups : 1;
  const int64_t spread = (groups * chunks + 4 * planned - 1) / (4 * planned);
  const int64_t groups_per_block = std::min({std::max(spread, least), room, groups});
  work.features_per_block = std::min(groups_per_block * kGroup, p);
  work.feature_blocks = (p + work.features_per_block - 1) / work.features_per_block;
  work.do_block = do_gathered_block;
  work.blocks = work.feature_blocks * chunks;
  work.buffer_floats = gathered_buffer_floats(source, work.features_per_block);
  const int64_t call_threads = std::min(planned, work.blocks);
  const tolvek_host no_host = {nullptr, nullptr, nullptr, 0, 0};
  const Ending ending =
      run(work, static_cast<int32_t>(call_threads) - 1, host != nullptr ? *host : no_host);
  outcome->overflowed = work.overflowed.load();
  outcome->blocks = work.blocks;
  outcome->threads = work.threads;
  outcome->joined = work.joined;
  outcome->features_per_block = static_cast<int32_t>(work.features_per_block);
  return status_of(ending);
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
  if (!tolvek_engine::valid_call(*source, op, *weights, threads)) {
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
  const bool exact = tolvek_engine::gives_exact_products(range);
  if (weights->columns > 1) {
    return tolvek_engine::run_gathered(*source, op == TOLVEK_OP_DIST, *weights, nullptr, sums,
                                       threads, layer, exact, host, outcome);
  }
  const tolvek_engine::PairSumsPlan plan = tolvek_engine::plan_pair_sums(
      source->n, source->p, weights->columns, threads, tolvek_engine::usable_cores());
  tolvek_engine::PairSumsWork work;
  work.source = source;
  work.weights = weights;
  work.sums = sums;
  work.walk = tolvek_engine::choose_walk(layer, op == TOLVEK_OP_DIST, exact,
                                         range == tolvek_engine::WeightRange::movable);
  work.features_per_block = plan.features_per_block;
  work.do_block = tolvek_engine::do_pair_sums_block;
  work.blocks = plan.blocks;
  work.buffer_floats = tolvek_engine::tile_buffer_floats(*source, plan.features_per_block);
  const tolvek_host no_host = {nullptr, nullptr, nullptr, 0, 0};
  const tolvek_engine::Ending ending =
      tolvek_engine::run(work, plan.threads - 1, host != nullptr ? *host : no_host);
  outcome->overflowed = work.overflowed.load();
  outcome->blocks = plan.blocks;
  outcome->threads = work.threads;
  outcome->joined = work.joined;
  outcome->features_per_block = static_cast<int32_t>(plan.features_per_block);
  return tolvek_engine::status_of(ending);
}

extern "C" int32_t tolvek_engine_pair_sums_permuted(const tolvek_source *source, int32_t op,
                                                    const tolvek_weights *weights,
                                                    const tolvek_permutations *permutations,
                                                    double *sums, int32_t threads,
                                                    const char *layer, const tolvek_host *host,
                                                    tolvek_outcome *outcome) {
  *outcome = tolvek_outcome{};
  if (!tolvek_engine::valid_call(*source, op, *weights, threads)) {
    return TOLVEK_BAD_ARGUMENT;
  }
  if (!tolvek_engine::are_permutations(*permutations, source->n)) {
    return TOLVEK_BAD_PERMUTATIONS;
  }
  const tolvek_engine::WeightRange range = tolvek_engine::range_of(*weights);
  if (range == tolvek_engine::WeightRange::not_finite) {
    return TOLVEK_BAD_WEIGHTS;
  }
  const int64_t count = permutations->count;
  if (source->p < 1 || weights->columns < 1) {
    return TOLVEK_DONE;
  }
  if (source->n < 2) {
    std::fill(sums, sums + count * source->p * weights->columns, 0.0);
    return TOLVEK_DONE;
  }
  return tolvek_engine::run_gathered(*source, op == TOLVEK_OP_DIST, *weights, permutations, sums,
                                     threads, layer, tolvek_engine::gives_exact_products(range),
                                     host, outcome);
}
