// SPDX-License-Identifier: MIT
// The choice of walk: write_layout sends a call, which the boundary
// (boundary.h) has given its store kind, to the code that writes its
// layout. The walks' words (run, straddle, triangle, whole column, …) are
// defined in docs/development.md ("The walk's words").
//
// Which code writes a call: the first row that matches, from the top. N =
// n(n − 1)/2 pairs, s = max(ldd, 0), w = the layer's width (SSE2, NEON and
// portable 4, AVX2 8, AVX-512 16), W = kWholeColumnRows (the layer's
// Tuning::whole_column_rows: SSE2 20, AVX2 and AVX-512 16; 12 in the lean
// builds).
//
//   boundary.h: the store kind
//   d overlaps x, or d not float-aligned (portable)  ordered_walk           ordered_walk.h
//   stored bytes >= kStreamBytes (8 MiB), d float-aligned, SSE2, AVX2, AVX-512:
//                                                    StreamingStore, else CachedStore
//   write_layout on SSE2, AVX2, AVX-512 (Layer::streams), either store kind:
//   n <= 3, s == N: back to back                     write_back_to_back     back_to_back.h
//     (AVX-512 streaming: in AVX2 vectors)
//   s >= N, w <= n <= W: whole columns               write_whole_columns    whole_columns.h
//   s >= N, n == 4, CachedStore, four_rows_in_blocks write_four_row_columns four_row_blocks.h
//     (AVX2, AVX-512): four-row blocks
//   s >= N, 4 <= n < w, n <= W: whole columns in     write_short_columns    whole_columns.h
//     the narrowest Narrower vectors that n fills: AVX2 n = 4–7 in SSE2's;
//     AVX-512 n = 4–7 in SSE2's, 8–15 in AVX2's (CachedStore: in SSE2's
//     at the lengths Tuning::caches_short_columns_narrowest names)
//   anything else, StreamingStore: streaming walk    write_runs,            streaming_walk.h
//                                                    write_triangle
//   anything else, CachedStore: cached walk          write_neighbours,      cached_walk.h
//                                                    write_rewriting_columns
//   write_layout on NEON and portable:
//   every layout: cached walk                        write_neighbours, …    cached_walk.h
//
// Within the walks, a column whose runs hold no vector (n < w) or whose
// output is too short for one aligned vector is single elements. For
// example, n = 6, ldd = 15 on AVX2: N = 15 = s, n > 3, 6 < 8 and 6 != 4,
// so whole columns in SSE2's vectors (write_short_columns →
// write_whole_columns → write_whole_column<…, 6>), with either store;
// n = 100, ldd = 4950 with a small p on SSE2: N = 4950 = s, n > W, so
// the cached walk, two columns side by side (write_neighbours<…, 2>).
//
// Scalar meaning of every walk, for 0-based i < j < n and feature k:
//   d[r(i, j) + k * column_stride] = op(x[i + k * n], x[j + k * n])
// with r(i, j) = i*n − i(i+1)/2 + (j − i − 1), the pair row counted from 0,
// written pair by pair and, within a pair, feature by feature.
#ifndef TOLVEK_PAIR_WALK_H
#define TOLVEK_PAIR_WALK_H

#include <type_traits>

#include "back_to_back.h"
#include "cached_walk.h"
#include "four_row_blocks.h"
#include "lanes/common.h"
#include "pair_stream.h"
#include "streaming_walk.h"
#include "whole_columns.h"

namespace tolvek {
namespace {

// Fills d as the documented walk leaves it, storing every surviving element
// and nothing else (cached stores may store a few of them twice, with the
// same value). With column stride s and N pairs:
//   s >= N      columns are disjoint: every column gets all N pair rows;
//   0 < s < N   column k starts inside column k−1, and the walk's later write
//               (the larger pair row, i.e. the smaller k) wins: column 0 keeps
//               all N rows, every later column only its last s rows;
//   s == 0      all features of a pair share one element: the last one wins.
// The surviving elements of the overlapping layouts form one contiguous span.
// x and d must not overlap.
template <class Op, class Store>
TOLVEK_INLINE void write_layout(const float *__restrict x, index_t n, index_t p,
                                index_t column_stride, float *__restrict d) {
  constexpr index_t width = Store::L::width;
  const index_t pairs = n * (n - 1) / 2;
  const bool overlapping = column_stride > 0 && column_stride < pairs;
  const Pair first_kept = overlapping ? pair_among(n, pairs - column_stride) : Pair{0, 1};
  constexpr index_t whole_rows = kWholeColumnRows<typename Store::L>;
  // Whole columns and columns back to back need the straddles' blends,
  // which the layers that stream have.
  if constexpr (Store::L::streams) {
    if (n <= 3 && column_stride == pairs) {
      using BackToBackStore = typename BackToBackStoreOf<Store>::type;
      if (n == 2) {
        write_back_to_back<Op, BackToBackStore, 2>(x, p, d);
      } else {
        write_back_to_back<Op, BackToBackStore, 3>(x, p, d);
      }
      Store::finish();
      return;
    }
    if (!overlapping && column_stride != 0 && n <= whole_rows) {
      if (n >= width) {
        write_whole_columns<Op, Store, width, whole_rows>(x, n, p, column_stride, d);
        Store::finish();
        return;
      }
      if constexpr (!Store::aligned && !std::is_void_v<typename Store::L::Narrower>) {
        // The cached lengths that the layer's Tuning gives to vectors
        // narrower still than write_short_columns would take, where those
        // ran faster: one instance per length from the first it names to
        // the last. Before the four-row blocks: after them, GCC's AVX-512
        // library ran long single cached columns (multfun_) slower than
        // without these lengths.
        using Narrower = typename Store::L::Narrower;
        using Tuning = typename Store::L::Tuning;
        constexpr index_t first = [] {
          index_t rows = Narrower::width;
          while (rows < width && !Tuning::caches_short_columns_narrowest(rows)) {
            ++rows;
          }
          return rows;
        }();
        constexpr index_t last = [] {
          index_t rows = width - 1;
          while (rows >= Narrower::width && !Tuning::caches_short_columns_narrowest(rows)) {
            --rows;
          }
          return lean_cap(rows, whole_rows);
        }();
        if constexpr (!std::is_void_v<typename Narrower::Narrower> && first <= last) {
          if (n >= Narrower::width && Tuning::caches_short_columns_narrowest(n)) {
            using NarrowestStore = typename Store::template With<typename Narrower::Narrower>;
            write_whole_columns<Op, NarrowestStore, first, last>(x, n, p, column_stride, d);
            Store::finish();
            return;
          }
        }
      }
      if constexpr (!Store::aligned && Store::L::Tuning::four_rows_in_blocks) {
        if (n == 4) {
          write_four_row_columns<Op, Store>(x, p, column_stride, d);
          return;
        }
      }
      if (write_short_columns<Op, Store, whole_rows>(x, n, p, column_stride, d)) {
        Store::finish();
        return;
      }
    }
  }
  // The walks, column by column from each one's first kept pair. These
  // loops stand here rather than in the walks' files: as functions of their
  // own, inlined one level deeper, they changed both compilers' code.
  if constexpr (!Store::aligned) {
    // The cached walk: four or two columns at a time, any ones (their runs
    // need no shared alignment). Column 0 of an overlapping layout starts
    // at another pair and goes alone, as do the one column of s == 0 and an
    // odd one at the end.
    index_t k = column_stride == 0 ? p - 1 : 0;
    if (overlapping) {
      const float *const columns[1] = {x};
      float *const outputs[1] = {d};
      write_rewriting_columns<Op, Store, 1>(columns, n, 0, 1, outputs);
      k = 1;
    }
    const index_t start = overlapping ? pairs - column_stride : 0;
    if constexpr (!Store::L::streams) {
      k = write_neighbours<Op, Store, 4>(x, n, p, column_stride, d, start, first_kept, k);
    }
    k = write_neighbours<Op, Store, 2>(x, n, p, column_stride, d, start, first_kept, k);
    // The last odd column on its own: through write_neighbours' loop GCC
    // spent more instructions on AVX2 whole columns.
    if (k < p) {
      const float *const columns[1] = {x + k * n};
      float *const outputs[1] = {d + k * column_stride + start};
      write_rewriting_columns<Op, Store, 1>(columns, n, first_kept.i, first_kept.j, outputs);
    }
  } else {
    // The streaming walk: one column at a time, in order (streaming_walk.h
    // says why). Column 0 of an overlapping layout starts at another pair
    // from the others; s == 0 keeps only the last column.
    for (index_t k = column_stride == 0 ? p - 1 : 0; k < p; ++k) {
      const bool whole = !overlapping || k == 0;
      const float *const columns[1] = {x + k * n};
      float *outputs[1] = {d + k * column_stride + (whole ? 0 : pairs - column_stride)};
      index_t i = whole ? 0 : first_kept.i;
      index_t j = whole ? 1 : first_kept.j;
      if (write_runs<Op, Store, 1>(columns, n, i, j, whole ? pairs : column_stride, outputs)) {
        write_triangle<Op, Store>(columns[0], n, i, j, outputs[0]);
      }
    }
    Store::finish();
  }
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_PAIR_WALK_H
