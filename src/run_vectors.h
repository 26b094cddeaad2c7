// SPDX-License-Identifier: MIT
// The whole vectors inside a run, the loop both vector walks share: the
// cached walk (cached_walk.h) for every run it writes, the streaming walk
// (streaming_walk.h) for the vectors of each run before the one that ends
// it. The walk's words (run, long block, …) are defined in
// docs/development.md ("The walk's words").
//
// The loop is written over "columns": a type that writes the same vectors
// of one run into each column it holds. `columns.vectors<count>(j, x_i)`
// writes `count` whole vectors of the run from pair (i, j) on, x_i[c]
// against column c's elements from j on, and moves its outputs past them.
#ifndef TOLVEK_RUN_VECTORS_H
#define TOLVEK_RUN_VECTORS_H

#include <stddef.h>

#include <utility>

#include "lanes/common.h"

namespace tolvek {
namespace {

// Columns with evenly spaced outputs (the cached walk's groups of four,
// and the streaming walk's one column): the output of column c stands at
// out + c·out_gap, so that one output pointer moves per block; four
// columns with output pointers of their own do not fit in x86-64's general
// registers beside the loop's. Column c of x is column[c] (OwnPointers),
// which never moves: its loads index it with the run's shared position
// (the streaming walk, on x86-64); or column[0] + c·x_gap, evenly spaced
// too (the cached walk: with pointers of their own, NEON's groups of four
// spent more instructions). The vectors are spelled as
// folds, so that they are unrolled whatever the compiler's limits: GCC
// rolled four columns' loop and kept its pointers in memory.
template <class Op, class Store, int Columns, bool OwnPointers>
struct SpacedColumns {
  using L = typename Store::L;
  const float *column[Columns];
  index_t x_gap;
  float *out;
  index_t out_gap;

  // The group of column[0 .. Columns) and out[0 .. Columns), the outputs
  // (and unless OwnPointers, the columns) evenly spaced.
  static TOLVEK_INLINE SpacedColumns of(const float *const *column, float *const *out) {
    SpacedColumns group{};
    for (int c = 0; c < Columns; ++c) {
      group.column[c] = column[c];
    }
    group.out = out[0];
    if constexpr (Columns > 1) {
      group.x_gap = column[1] - column[0];
      group.out_gap = out[1] - out[0];
    }
    return group;
  }

  // Column c of x.
  TOLVEK_INLINE const float *x_of(index_t c) const {
    if constexpr (OwnPointers) {
      return column[c];
    } else {
      return column[0] + c * x_gap;
    }
  }

  template <int count>
  TOLVEK_INLINE void vectors(index_t j, const typename L::vec *x_i) {
    each_column<count>(j, x_i, std::make_index_sequence<static_cast<size_t>(Columns)>());
    out += count * L::width;
  }

 private:
  template <int count, size_t... c>
  TOLVEK_INLINE void each_column(index_t j, const typename L::vec *x_i,
                                 std::index_sequence<c...>) const {
    (column_vectors(x_of(static_cast<index_t>(c)) + j, x_i[c],
                    out + static_cast<index_t>(c) * out_gap,
                    std::make_index_sequence<static_cast<size_t>(count)>()),
     ...);
  }
  template <size_t... v>
  static TOLVEK_INLINE void column_vectors(const float *from, typename L::vec x_i, float *to,
                                           std::index_sequence<v...>) {
    (Store::put(to + static_cast<index_t>(v) * L::width,
                Op::template lanes<L>(x_i, L::load(from + static_cast<index_t>(v) * L::width))),
     ...);
  }
};

// The whole vectors of a run from pair (i, j) on that leave at least one of
// its pairs, (n − 1 − j)/width of them: the layer's long_block at a time, then one
// block each of eight (where that is shorter), four, two and one as the
// bits of their count say; j and the outputs move past them. Counting them
// first costs less per run than loops that test j against bounds, whose
// exit values the compiler rebuilt after every loop. On the layers with
// streaming stores the long blocks are tested for once, before their
// loop: on SSE2 no run of a column of fewer than 66 rows holds one, and
// each of its runs paid for the loop's set-up. With the same test GCC for
// AArch64 spent more on NEON, so the layers without streaming stores keep
// the plain loop. The division is unsigned: n − 1 − j >= 0, and a signed
// one by a power of two costs a correction for negative numbers.
template <class Columns, class L>
TOLVEK_INLINE void run_interior(Columns &columns, index_t n, index_t &j,
                                const typename L::vec *x_i) {
  constexpr index_t width = L::width;
  constexpr int long_block = L::Tuning::long_block;
  const index_t count =
      static_cast<index_t>(static_cast<uint64_t>(n - 1 - j) / static_cast<uint64_t>(width));
  if constexpr (L::streams) {
    if (count >= long_block) {
      const index_t long_end = j + count / long_block * (long_block * width);
      do {
        columns.template vectors<long_block>(j, x_i);
        j += long_block * width;
      } while (j != long_end);
    }
  } else {
    for (index_t block = count / long_block; block > 0; --block) {
      columns.template vectors<long_block>(j, x_i);
      j += long_block * width;
    }
  }
  if constexpr (long_block > 8) {
    if ((count & 8) != 0) {
      columns.template vectors<8>(j, x_i);
      j += 8 * width;
    }
  }
  if ((count & 4) != 0) {
    columns.template vectors<4>(j, x_i);
    j += 4 * width;
  }
  if ((count & 2) != 0) {
    columns.template vectors<2>(j, x_i);
    j += 2 * width;
  }
  if ((count & 1) != 0) {
    columns.template vectors<1>(j, x_i);
    j += width;
  }
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_RUN_VECTORS_H
