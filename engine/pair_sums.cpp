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
#include <cstring>
#include <vector>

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

// The permuted call. Its sums for permutation r and weight column c are a
// "combination" u = r * columns + c; a block of work is a block of features
// for kColumnChunk successive combinations. For each combination it
// inverts the permutation (Q), then walks the triangle of x's own pairs a
// range of rows at a time: it gathers, for every pair (i, j) of the range,
// the weight of the permuted pair (min(Q[i], Q[j]), max(Q[i], Q[j])) into a
// pairs x combinations buffer that stays in the core's second-level cache,
// and walks every group of the block over the range with those weights as
// its columns, before the next range. The gather is shared by all of the
// block's groups, so the blocks hold many features.

// Gathered weights of one range of rows: at most this many pairs (but one
// row), 512 KiB for eight combinations.
constexpr int64_t kGatherPairs = 8192;
// The tiles of a permuted block: at most this many floats (2 MiB), but one
// group.
constexpr int64_t kPermutedTileFloats = int64_t{1} << 19;

struct PermutedWork : Work {
  const tolvek_source *source = nullptr;
  const tolvek_weights *weights = nullptr;
  const tolvek_permutations *permutations = nullptr;
  double *sums = nullptr;
  Walk walk = nullptr;
  int64_t features_per_block = 0;
  int64_t feature_blocks = 0;
  int64_t combinations = 0;  // permutations x weight columns
  std::atomic<int64_t> overflowed{0};
};

// A permuted call's buffer, carved out of a thread's floats: the doubles
// first (the pool's buffer is aligned for them), then the integers, then
// the floats of the tiles.
struct PermutedBuffer {
  double *gathered;    // kColumnChunk x the range's pairs, combination fastest
  double *totals;      // groups x kColumnChunk x kGroup
  int64_t *row_start;  // n: the pair index of (a, b), a < b, is row_start[a] + b
  int32_t *inverses;   // kColumnChunk x n
  float *tiles;        // the block's conversion and tiles
};

int64_t gather_pairs(int64_t n) { return std::max(kGatherPairs, n - 1); }

int64_t permuted_groups(int64_t features_per_block) {
  return (features_per_block + kGroup - 1) / kGroup;
}

// The buffer's floats in each part, in order, each a whole number of
// doubles.
int64_t permuted_buffer_floats(const tolvek_source &source, int64_t features_per_block) {
  const int64_t n = source.n;
  const int64_t doubles = kColumnChunk * gather_pairs(n) +
                          permuted_groups(features_per_block) * kColumnChunk * kGroup + n;
  const int64_t integers = (kColumnChunk * n + 1) / 2 * 2;
  return 2 * doubles + integers + tile_buffer_floats(source, features_per_block);
}

PermutedBuffer carve(float *buffer, int64_t n, int64_t features_per_block) {
  PermutedBuffer parts = {};
  auto *doubles = reinterpret_cast<double *>(buffer);
  parts.gathered = doubles;
  parts.totals = parts.gathered + kColumnChunk * gather_pairs(n);
  const int64_t total_doubles = permuted_groups(features_per_block) * kColumnChunk * kGroup;
  parts.row_start = reinterpret_cast<int64_t *>(parts.totals + total_doubles);
  parts.inverses = reinterpret_cast<int32_t *>(parts.row_start + n);
  parts.tiles = reinterpret_cast<float *>(parts.inverses + (kColumnChunk * n + 1) / 2 * 2);
  return parts;
}

void do_permuted_block(Work *base, int64_t block, float *buffer) {
  auto &work = *static_cast<PermutedWork *>(base);
  const tolvek_source &source = *work.source;
  const tolvek_weights &weights = *work.weights;
  const tolvek_permutations &permutations = *work.permutations;
  const int64_t n = source.n;
  const int64_t feature_block = block % work.feature_blocks;
  const int64_t first_combination = block / work.feature_blocks * kColumnChunk;
  const int64_t combinations = std::min(kColumnChunk, work.combinations - first_combination);
  PermutedBuffer parts = carve(buffer, n, work.features_per_block);

  for (int64_t a = 0; a < n; ++a) {
    parts.row_start[a] = a * (2 * n - a - 1) / 2 - a - 1;
  }
  const double *columns[kColumnChunk];
  for (int64_t u = 0; u < combinations; ++u) {
    const int64_t combination = first_combination + u;
    const int32_t *rows =
        permutations.rows + combination / weights.columns * permutations.permutation_stride;
    int32_t *inverse = parts.inverses + u * n;
    for (int64_t a = 0; a < n; ++a) {
      inverse[rows[a * permutations.position_stride]] = static_cast<int32_t>(a);
    }
    columns[u] = weights.values + combination % weights.columns * weights.column_stride;
  }

  const Tiles tiles = tiles_of(source, feature_block, work.features_per_block, parts.tiles);
  if (tiles.overflowed != 0 && first_combination == 0) {
    work.overflowed.fetch_add(tiles.overflowed, std::memory_order_relaxed);
  }
  std::fill(parts.totals, parts.totals + tiles.groups * kColumnChunk * kGroup, 0.0);
  const WeightColumns gathered = {parts.gathered, combinations, 1, combinations};
  const int64_t most_pairs = gather_pairs(n);
  for (int64_t first_row = 0; first_row + 1 < n;) {
    // The range: whole rows while their pairs fit, at least one.
    int64_t end_row = first_row + 1;
    int64_t pairs = n - 1 - first_row;
    while (end_row + 1 < n && pairs + (n - 1 - end_row) <= most_pairs) {
      pairs += n - 1 - end_row;
      ++end_row;
    }
    for (int64_t u = 0; u < combinations; ++u) {
      const int32_t *inverse = parts.inverses + u * n;
      const double *column = columns[u];
      const int64_t stride = weights.row_stride;
      double *to = parts.gathered + u;
      for (int64_t i = first_row; i < end_row; ++i) {
        const int64_t qi = inverse[i];
        for (int64_t j = i + 1; j < n; ++j, to += combinations) {
          const int64_t qj = inverse[j];
          const int64_t low = std::min(qi, qj);
          const int64_t high = std::max(qi, qj);
          *to = column[(parts.row_start[low] + high) * stride];
        }
      }
    }
    for (int64_t g = 0; g < tiles.groups; ++g) {
      work.walk(tiles.values + g * n * kGroup, n, first_row, end_row, gathered,
                parts.totals + g * kColumnChunk * kGroup);
    }
    first_row = end_row;
  }

  const int64_t count = permutations.count;
  for (int64_t g = 0; g < tiles.groups; ++g) {
    const int64_t valid = std::min(kGroup, tiles.count - g * kGroup);
    for (int64_t u = 0; u < combinations; ++u) {
      const int64_t combination = first_combination + u;
      const int64_t r = combination / weights.columns;
      const int64_t c = combination % weights.columns;
      const double *from = parts.totals + (g * kColumnChunk + u) * kGroup;
      for (int64_t f = 0; f < valid; ++f) {
        const int64_t k = tiles.first + g * kGroup + f;
        work.sums[r + count * (k + source.p * c)] = from[f];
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

int32_t status_of(Ending ending) {
  switch (ending) {
    case Ending::interrupted:
      return TOLVEK_INTERRUPTED;
    case Ending::no_memory:
      return TOLVEK_NO_MEMORY;
    default:
      return TOLVEK_DONE;
  }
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
  const int64_t n = source->n;
  const int64_t p = source->p;
  const int64_t padded = (p + tolvek_engine::kGroup - 1) / tolvek_engine::kGroup;
  const int64_t groups_per_block = std::clamp<int64_t>(
      tolvek_engine::kPermutedTileFloats / (n * tolvek_engine::kGroup), 1, padded);
  const int64_t features_per_block = std::min(groups_per_block * tolvek_engine::kGroup, p);
  tolvek_engine::PermutedWork work;
  work.source = source;
  work.weights = weights;
  work.permutations = permutations;
  work.sums = sums;
  work.walk = tolvek_engine::choose_walk(layer, op == TOLVEK_OP_DIST,
                                         range == tolvek_engine::WeightRange::exact);
  work.features_per_block = features_per_block;
  work.feature_blocks = (p + features_per_block - 1) / features_per_block;
  work.combinations = count * weights->columns;
  const int64_t chunks =
      (work.combinations + tolvek_engine::kColumnChunk - 1) / tolvek_engine::kColumnChunk;
  work.do_block = tolvek_engine::do_permuted_block;
  work.blocks = work.feature_blocks * chunks;
  work.buffer_floats = tolvek_engine::permuted_buffer_floats(*source, features_per_block);
  const int64_t pairs = n * (n - 1) / 2;
  // Terms with their weights per thread as for one call: double the
  // quotient would overflow only beyond any count a host can hold.
  const double terms =
      static_cast<double>(pairs) * static_cast<double>(p) * static_cast<double>(work.combinations);
  double wanted =
      threads > 0 ? threads : terms / static_cast<double>(tolvek_engine::kTermsPerThread);
  wanted = std::min({wanted, static_cast<double>(tolvek_engine::usable_cores()),
                     static_cast<double>(work.blocks)});
  const int32_t plan_threads = static_cast<int32_t>(std::max(wanted, 1.0));
  const tolvek_host no_host = {nullptr, nullptr, nullptr, 0, 0};
  const tolvek_engine::Ending ending =
      tolvek_engine::run(work, plan_threads - 1, host != nullptr ? *host : no_host);
  outcome->overflowed = work.overflowed.load();
  outcome->blocks = work.blocks;
  outcome->threads = work.threads;
  outcome->joined = work.joined;
  outcome->features_per_block = static_cast<int32_t>(features_per_block);
  return tolvek_engine::status_of(ending);
}
