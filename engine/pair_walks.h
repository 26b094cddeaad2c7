// SPDX-License-Identifier: MIT
// The walks of the weighted pair sums: each weighs the pairs of a range of
// rows of an n x kGroup row-major tile of one group of features by up to
// kColumnChunk weight columns and adds the products to the group's totals.
//
// Each term is widened to double and multiplied by its weight cut to 29
// significant bits (short_weight), which makes the product exact; each row
// i sums its pairs (i, j) into two double partial sums per feature and
// column, one for the pairs at an even distance from the row's first and
// one for those at an odd distance, and their sum is added to the total,
// row after row. Every walk adds in exactly that order, so every walk and
// every split of the rows into ranges gives the same bits.
#ifndef TOLVEK_ENGINE_PAIR_WALKS_H
#define TOLVEK_ENGINE_PAIR_WALKS_H

#include <stdint.h>

#include <cstring>

namespace tolvek_engine {

// Features of a group: the rows of a block are repacked group by group
// into n x kGroup row-major tiles.
constexpr int64_t kGroup = 16;

// Up to this many weight columns per walk.
constexpr int64_t kColumnChunk = 8;

// Weight columns of a walk: the weight of the walk's p-th pair (counted
// from the range's first, in pair order) for column c at values[p *
// row_stride + c * column_stride], c below columns.
struct WeightColumns {
  const double *values;
  int64_t row_stride;
  int64_t column_stride;
  int64_t columns;
};

// The pairs (i, j), first_row <= i < end_row, i < j < n, of a tile, weighed
// for each column: totals[c * kGroup + f] += the range's row sums, row by
// row. The caller zeroes totals before a tile's first range.
using Walk = void (*)(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                      const WeightColumns &weights, double *totals);

// A weight's significand cut to 29 bits (the low 24 of the 52 stored bits
// cleared), a relative change below 2^-28: a float32 term (24 bits) times
// such a weight has at most 53 significant bits, so the product is exact in
// double wherever it neither underflows nor overflows, and a fused
// multiply-add gives the bits of a multiplication and an addition.
constexpr uint64_t kWeightBits = ~((uint64_t{1} << 24) - 1);

inline double short_weight(double weight) {
  uint64_t bits;
  std::memcpy(&bits, &weight, sizeof bits);
  bits &= kWeightBits;
  std::memcpy(&weight, &bits, sizeof bits);
  return weight;
}

// The magnitude below which a weight scaled by 2^896 stays finite.
constexpr double kMovableWeight = 0x1p127;

// A walk over gathered weights: for each pair of the range, in pair order,
// `columns` (1 ... kColumnChunk) weights side by side, already cut
// (short_weight), at gathered[p * columns + c]. Otherwise as a Walk.
using GatheredWalk = void (*)(const float *tile, int64_t n, int64_t first_row, int64_t end_row,
                              const double *gathered, int64_t columns, double *totals);

// The walk for a layer name ("portable", "sse2", "avx2", "avx512"; NULL,
// "" or "auto": the best this CPU runs) and op. The fused walks need exact
// products (exact_products: every weight in the range where they are); the
// SSE2 walk, whose separate steps round as the fused ones do when the
// products are exact, takes the others.
// movable_weights: every weight below kMovableWeight, which dist's
// AVX2 and AVX-512 walks need to widen their terms by moving bits.
Walk choose_walk(const char *layer, bool dist, bool exact_products, bool movable_weights);
GatheredWalk choose_gathered_walk(const char *layer, bool dist, bool exact_products);

}  // namespace tolvek_engine

#endif  // TOLVEK_ENGINE_PAIR_WALKS_H
