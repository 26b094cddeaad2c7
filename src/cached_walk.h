// SPDX-License-Identifier: MIT
// The cached walk: columns written with cached stores, which may land at
// any element and may store a lane again with the value it already holds.
// Chosen by the boundary for outputs smaller than kStreamBytes
// (footprint.h), and for every output on the layers without streaming
// stores (NEON, portable), for every layout that no short-column form
// takes (pair_walk.h's table). Each run is whole vectors from its front and
// one more that ends exactly at its end (rewriting_run); the last
// kRewritingRows<L> rows of each column are one unrolled sequence
// (write_rewriting_tail). With nothing aligned, neighbouring columns share
// a run's loop control: four at a time on the layers without streaming
// stores, two on the x86 ones, where GCC spends more instructions on four
// than on two while the NEON and portable layers spend fewer. The walk's
// words are defined in docs/development.md ("The walk's words").
#ifndef TOLVEK_CACHED_WALK_H
#define TOLVEK_CACHED_WALK_H

#include <stddef.h>

#include <utility>

#include "lanes/common.h"
#include "pair_stream.h"
#include "run_vectors.h"

namespace tolvek {
namespace {

// Columns whose runs are written side by side, for run_interior, each
// with its own pointers (up to two columns).
template <class Op, class Store, int Columns>
struct ListedColumns {
  using L = typename Store::L;
  const float *const *column;
  float *out[Columns];

  template <int count>
  TOLVEK_INLINE void vectors(index_t j, const typename L::vec *x_i) {
    for (int c = 0; c < Columns; ++c) {
      const float *from = column[c] + j;
      for (int v = 0; v < count; ++v) {
        Store::put(out[c] + v * L::width,
                   Op::template lanes<L>(x_i[c], L::load(from + v * L::width)));
      }
      out[c] += count * L::width;
    }
  }
};

// Stores that may land anywhere: the run of i from j, n − j >= width pairs,
// of each column, into out[c][0 .. n − j). Whole vectors from the front,
// and the last one ends exactly at the run's end, over lanes already
// written with the same values, so a run needs neither a straddle nor
// single elements: rewriting a few lanes in cache costs less than the
// aligned walk's work at every run boundary.
template <class Op, class Store, int Columns>
TOLVEK_INLINE void rewriting_run(const float *const *column, index_t n, index_t i, index_t j,
                                 float *const *out) {
  using L = typename Store::L;
  constexpr index_t width = L::width;
  typename L::vec x_i[Columns];
  for (int c = 0; c < Columns; ++c) {
    x_i[c] = L::broadcast(column[c][i]);
  }
  const index_t end = n - width;  // the last vector's first pair
  const index_t length = n - j;
  // Groups of four are neighbours, evenly spaced; up to two columns keep
  // pointers of their own, which cost GCC fewer instructions there.
  if constexpr (Columns > 2) {
    SpacedColumns<Op, Store, Columns, false> spaced =
        SpacedColumns<Op, Store, Columns, false>::of(column, out);
    run_interior<SpacedColumns<Op, Store, Columns, false>, L>(spaced, n, j, x_i);
  } else {
    ListedColumns<Op, Store, Columns> listed{column, {}};
    for (int c = 0; c < Columns; ++c) {
      listed.out[c] = out[c];
    }
    run_interior<ListedColumns<Op, Store, Columns>, L>(listed, n, j, x_i);
  }
  for (int c = 0; c < Columns; ++c) {
    Store::put(out[c] + length - width, Op::template lanes<L>(x_i[c], L::load(column[c] + end)));
  }
}

// Stores that may land anywhere (cached ones): every run of the column's
// last kRewritingRows rows is whole vectors from its front and one more
// that ends exactly at its end, over lanes already written with the same
// values. The sequence is then the same at every output alignment, one
// instance instead of `width`, with no straddles, and so it can afford
// more rows. The runs shorter than a vector, among the last `width` rows,
// are vectors of window lanes, the last of them again ending exactly at
// the column's end. The rows are the layer's Tuning::rewriting_rows,
// and kRewritingChunk of them share one entry test.
template <class L>
constexpr index_t kRewritingRows = L::Tuning::rewriting_rows;
template <class L>
constexpr index_t kRewritingChunk = L::Tuning::rewriting_chunk;

// The run of row a of the last kRewritingRows<L>, pairs (a, a+1 …), into
// out[0 ..); out then moves past it.
template <class Op, class Store, index_t a>
TOLVEK_INLINE void rewriting_tail_run(const float *end, float *&out) {
  using L = typename Store::L;
  constexpr index_t width = L::width;
  constexpr index_t rows = kRewritingRows<L>;
  constexpr index_t length = rows - 1 - a;
  static_assert(length >= width, "run shorter than a vector");
  const typename L::vec x_i = L::broadcast(*(end - (rows - a)));
  const float *from = end - (rows - a - 1);
  for (index_t k = 0; k + width < length; k += width) {
    Store::put(out + k, Op::template lanes<L>(x_i, L::load(from + k)));
  }
  Store::put(out + length - width, Op::template lanes<L>(x_i, L::load(from + length - width)));
  out += length;
}

// The runs of rows first … first + count − 1 that are row first_row or
// later.
template <class Op, class Store, index_t first, size_t... offset>
TOLVEK_INLINE void rewriting_tail_chunk(const float *end, index_t first_row, float *&out,
                                        std::index_sequence<offset...>) {
  ((first + static_cast<index_t>(offset) >= first_row
        ? rewriting_tail_run<Op, Store, first + static_cast<index_t>(offset)>(end, out)
        : void()),
   ...);
}

// The runs of rows first_row … rows − 1 (those that hold a vector or
// more), a test per kRewritingChunk rows, then one per row in the chunk
// where they begin.
template <class Op, class Store, index_t rows, size_t... chunk>
TOLVEK_INLINE void rewriting_tail_runs(const float *end, index_t first_row, float *&out,
                                       std::index_sequence<chunk...>) {
  constexpr index_t chunk_rows = kRewritingChunk<typename Store::L>;
  constexpr auto first_of = [](size_t index) { return static_cast<index_t>(index) * chunk_rows; };
  constexpr auto rows_of = [](size_t index) {
    const index_t left = rows - static_cast<index_t>(index) * chunk_rows;
    return static_cast<size_t>(left < chunk_rows ? left : chunk_rows);
  };
  if constexpr (sizeof...(chunk) == 1) {
    rewriting_tail_chunk<Op, Store, 0>(end, first_row, out, std::make_index_sequence<rows_of(0)>());
  } else {
    ((first_row < first_of(chunk) + chunk_rows
          ? rewriting_tail_chunk<Op, Store, first_of(chunk)>(
                end, first_row, out, std::make_index_sequence<rows_of(chunk)>())
          : void()),
     ...);
  }
}

// Pairs first … first + width − 1 among the column's last width rows, both
// operands permuted out of one load of those rows.
template <class Op, class Store, index_t first, size_t... lane>
TOLVEK_INLINE void window_vector(const float *end, float *out, std::index_sequence<lane...>) {
  using L = typename Store::L;
  const typename L::vec window = L::load(end - L::width);
  const typename L::vec left = L::template permute<static_cast<int>(
      pair_among(L::width, first + static_cast<index_t>(lane)).i)...>(window);
  const typename L::vec right = L::template permute<static_cast<int>(
      pair_among(L::width, first + static_cast<index_t>(lane)).j)...>(window);
  Store::put(out, Op::template lanes<L>(left, right));
}

// All P = width(width − 1)/2 pairs among the last width rows: (P − 1)/width
// vectors from the front and one that ends at the column's end.
template <class Op, class Store, size_t... index>
TOLVEK_INLINE void window_vectors(const float *end, float *out, std::index_sequence<index...>) {
  constexpr index_t width = Store::L::width;
  constexpr index_t pairs = width * (width - 1) / 2;
  constexpr auto lanes = std::make_index_sequence<static_cast<size_t>(width)>();
  (window_vector<Op, Store, static_cast<index_t>(index) * width>(
       end, out + static_cast<index_t>(index) * width, lanes),
   ...);
  window_vector<Op, Store, pairs - width>(end, out + pairs - width, lanes);
}

// Writes the column's pairs from (i, i+1) to its end, (n−2, n−1), to
// out[0 ..), with stores that may land anywhere, when row i is among its
// last kRewritingRows<L> rows and n >= width.
template <class Op, class Store>
TOLVEK_INLINE void write_rewriting_tail(const float *__restrict column, index_t n, index_t i,
                                        float *__restrict tail_out) {
  constexpr index_t width = Store::L::width;
  constexpr index_t rows = kRewritingRows<typename Store::L>;
  static_assert(rows >= width && width >= 3, "window vectors do not fit the last rows");
  constexpr index_t long_rows = rows - width;  // runs of a vector or more
  const float *end = column + n;
  const index_t first_row = i - (n - rows);
  float *out = tail_out;
  constexpr index_t chunk_rows = kRewritingChunk<typename Store::L>;
  constexpr auto chunks = static_cast<size_t>((long_rows + chunk_rows - 1) / chunk_rows);
  rewriting_tail_runs<Op, Store, long_rows>(end, first_row, out,
                                            std::make_index_sequence<chunks>());
  if (first_row <= long_rows) {
    constexpr index_t pairs = width * (width - 1) / 2;
    window_vectors<Op, Store>(end, out,
                              std::make_index_sequence<static_cast<size_t>((pairs - 1) / width)>());
  } else {
    // Entered inside the last width rows (an output that starts there):
    // what is left of them, one element at a time.
    index_t j = i + 1;
    step_pairs<Op, Store>(column, n, i, j, pairs_from(n, i, j), out);
  }
}

// Writes the pairs of `Columns` columns from (i, j) to their end, (n−2, n−1),
// into out[c] with stores that may land anywhere: run by run, each as
// rewriting_run writes it, the columns side by side so that they share
// its loop control, and the last kRewritingRows<L> rows of each as
// straight-line code.
template <class Op, class Store, int Columns>
TOLVEK_INLINE void write_rewriting_columns(const float *const *column, index_t n, index_t i,
                                           index_t j, float *const *out_start) {
  constexpr index_t width = Store::L::width;
  float *out[Columns];
  for (int c = 0; c < Columns; ++c) {
    out[c] = out_start[c];
  }
  if (n < width) {  // no run holds a vector
    for (int c = 0; c < Columns; ++c) {
      index_t step_i = i;
      index_t step_j = j;
      step_pairs<Op, Store>(column[c], n, step_i, step_j, pairs_from(n, i, j), out[c]);
    }
    return;
  }
  if (j > i + 1) {  // an output that starts part-way through run i
    const index_t left = n - j;
    if (left >= width) {
      rewriting_run<Op, Store, Columns>(column, n, i, j, out);
    } else {
      for (int c = 0; c < Columns; ++c) {
        index_t step_i = i;
        index_t step_j = j;
        float *step_out = out[c];
        step_pairs<Op, Store>(column[c], n, step_i, step_j, left, step_out);
      }
    }
    for (int c = 0; c < Columns; ++c) {
      out[c] += left;
    }
    ++i;
  }
  for (const index_t first_tail_row = n - kRewritingRows<typename Store::L>; i < first_tail_row;
       ++i) {
    rewriting_run<Op, Store, Columns>(column, n, i, i + 1, out);
    for (int c = 0; c < Columns; ++c) {
      out[c] += n - 1 - i;
    }
  }
  for (int c = 0; c < Columns; ++c) {
    write_rewriting_tail<Op, Store>(column[c], n, i, out[c]);
  }
}

// Columns k, k + 1 … of x, `Columns` at a time while that many are left,
// each from pair `first` on into d + its column · column_stride + start,
// with stores that may land anywhere. The result is the first column left.
template <class Op, class Store, int Columns>
TOLVEK_INLINE index_t write_neighbours(const float *__restrict x, index_t n, index_t p,
                                       index_t column_stride, float *__restrict d, index_t start,
                                       Pair first, index_t k) {
  for (; k + Columns <= p; k += Columns) {
    const float *columns[Columns];
    float *outputs[Columns];
    for (int c = 0; c < Columns; ++c) {
      columns[c] = x + (k + c) * n;
      outputs[c] = d + (k + c) * column_stride + start;
    }
    write_rewriting_columns<Op, Store, Columns>(columns, n, first.i, first.j, outputs);
  }
  return k;
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_CACHED_WALK_H
