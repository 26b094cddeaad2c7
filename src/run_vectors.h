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

// Vectors v of one column's run, x_i against from[v·width …], into
// to[v·width …]. Spelled as a fold, so that the vectors are unrolled
// whatever the compiler's limits: GCC rolled a loop of them and kept its
// pointers in memory.
template <class Op, class Store, size_t... v>
TOLVEK_INLINE void column_run_vectors(const float *from, typename Store::L::vec x_i, float *to,
                                      std::index_sequence<v...>) {
  using L = typename Store::L;
  (Store::put(to + static_cast<index_t>(v) * L::width,
              Op::template lanes<L>(x_i, L::load(from + static_cast<index_t>(v) * L::width))),
   ...);
}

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
