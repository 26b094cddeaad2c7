// SPDX-License-Identifier: MIT
// The pairs among the last rows of a column, in straight-line code.
//
// The pairs among the last R rows of a column are the last R(R−1)/2 pairs of
// its stream, and their shape does not depend on n: counted from the end of
// the column, the rows of every pair, the length of every run and so which
// vectors straddle which runs are all fixed. Only the output's alignment
// moves the vector boundaries, and it takes one of `width` phases. So for
// each phase the whole triangle is unrolled at compile time into one
// straight sequence of vectors, each built by the one method its lanes
// need, with no branch at any run boundary:
//   - lanes within one run: x_i broadcast against a plain load;
//   - lanes across two runs whose second run is long enough: the layer's
//     straddle, with its run_left fixed at compile time;
//   - lanes across short runs at the very end: both operands permuted out
//     of one load of the column's last `width` elements (the first run's x_i
//     may lie before it and is blended in).
// The sequence is entered at the vector where the pair walk stands
// (anywhere, for columns shorter than R rows or outputs that start inside
// the triangle) and runs to the column's end; the last partial vector is
// the narrower layers' vectors and single elements, also fixed at compile
// time.
#ifndef TOLVEK_COLUMN_END_H
#define TOLVEK_COLUMN_END_H

#include <stddef.h>

#include <type_traits>
#include <utility>

#include "lanes/common.h"
#include "pair_stream.h"

namespace tolvek {
namespace {

// Rows of the triangle: the walk's per-run loop stops at the first pair
// among the column's last kTriangleRows<L> rows, the layer's
// Tuning::triangle_rows. The straight-line code costs fewer instructions
// per float than the loop's runs and straddles do, so it takes more rows
// than the loop needs, for a larger library.
//
// Columns of at most kWholeColumnRows<L> rows, the layer's
// Tuning::whole_column_rows, are one triangle from their first pair, with
// n fixed at compile time: the whole column is straight-line code, and so
// is the run of single elements up to its first vector. Each count of
// rows is its own instance (much of each layer's code), which for the
// commonest shapes, a few tens of observations, replaces the per-column
// loop set-up and the straddles of run-time length by code whose every
// offset and lane pattern is fixed.
//
// Sanitizer builds instrument each of the thousands of loads and stores of
// these instances, which made one layer's unit take their compilers many
// minutes, and debug information for them (the R package's -g) took GCC
// gigabytes. These lean builds cap both counts with TOLVEK_TRIANGLE_ROWS
// (16, the fewest that every layer's straddles allow) and
// TOLVEK_WHOLE_COLUMN_ROWS, and so build the same templates for fewer
// counts of rows (the other columns take the run loop). The uninstrumented
// suite, with guard pages and under valgrind, covers every count the
// layers build (AVX-512's, from 16 rows, with guard pages only: valgrind
// does not run it).
constexpr index_t lean_cap(index_t rows, index_t cap) { return rows < cap ? rows : cap; }
#ifdef TOLVEK_TRIANGLE_ROWS
template <class L>
constexpr index_t kTriangleRows = lean_cap(L::Tuning::triangle_rows, TOLVEK_TRIANGLE_ROWS);
#else
template <class L>
constexpr index_t kTriangleRows = L::Tuning::triangle_rows;
#endif
#ifdef TOLVEK_WHOLE_COLUMN_ROWS
template <class L>
constexpr index_t kWholeColumnRows = lean_cap(L::Tuning::whole_column_rows,
                                              TOLVEK_WHOLE_COLUMN_ROWS);
#else
template <class L>
constexpr index_t kWholeColumnRows = L::Tuning::whole_column_rows;
#endif

// The triangle of the last `rows` rows of a column. Everything below is a
// template of it: kTriangleRows<L> for the end of long columns, n itself for
// whole columns.
template <index_t rows>
struct Triangle {
  static constexpr index_t pairs = rows * (rows - 1) / 2;

  // Pair t (0-based) among the triangle's rows, rows i < j counted from
  // the first of them.
  static TOLVEK_INLINE constexpr Pair local_pair(index_t t) { return pair_among(rows, t); }

  // Index of local pair (a, b) in the triangle.
  static constexpr index_t local_index(index_t a, index_t b) {
    return pairs - (rows - a) * (rows - a - 1) / 2 + (b - a - 1);
  }

  // Row a of the triangle in a column that ends at `end`.
  static TOLVEK_INLINE const float *row_at(const float *end, index_t a) { return end - (rows - a); }
};

// The operands of the vector of local pairs first … first + width − 1 as
// window lanes: lane l's row, counted from the first of the column's last
// `width` rows.
template <class L, index_t rows, index_t first>
struct WindowLanes {
  using T = Triangle<rows>;
  static constexpr int left(index_t l) {
    return static_cast<int>(T::local_pair(first + l).i - (rows - L::width));
  }
  static constexpr int right(index_t l) {
    return static_cast<int>(T::local_pair(first + l).j - (rows - L::width));
  }
  // Lanes still in the run of lane 0.
  static constexpr int first_run() {
    int count = 0;
    while (count < L::width && T::local_pair(first + count).i == T::local_pair(first).i) {
      ++count;
    }
    return count;
  }
};

template <class L, index_t rows, index_t first, size_t... lane>
TOLVEK_INLINE typename L::vec window_left(typename L::vec window, std::index_sequence<lane...>) {
  using Window = WindowLanes<L, rows, first>;
  // Lanes of the first run may use a row before the window: any valid
  // index will do for them, the blend replaces them.
  return L::template permute<(Window::left(lane) < 0 ? 0 : Window::left(lane))...>(window);
}

template <class L, index_t rows, index_t first, size_t... lane>
TOLVEK_INLINE typename L::vec window_right(typename L::vec window, std::index_sequence<lane...>) {
  return L::template permute<WindowLanes<L, rows, first>::right(lane)...>(window);
}

// Single elements for local pairs first … first + count − 1 into
// out[0 .. count).
template <class Op, class Store, index_t rows, index_t first, size_t... lane>
TOLVEK_INLINE void triangle_elements(const float *end, float *out, std::index_sequence<lane...>) {
  using T = Triangle<rows>;
  (store_element<Op, Store>(T::row_at(end, T::local_pair(first + static_cast<index_t>(lane)).i),
                            T::row_at(end, T::local_pair(first + static_cast<index_t>(lane)).j),
                            out + lane),
   ...);
}

// The vector of local pairs first … first + width − 1 of the triangle, each
// built by the one method its lanes need.
template <class Op, class L, index_t rows, index_t first>
TOLVEK_INLINE typename L::vec triangle_value(const float *end, index_t n) {
  using vec = typename L::vec;
  using T = Triangle<rows>;
  constexpr index_t width = L::width;
  static_assert(first >= 0 && first + width <= T::pairs, "a vector outside the triangle");
  constexpr Pair head = T::local_pair(first);
  constexpr Pair tail = T::local_pair(first + width - 1);
  constexpr index_t run_left = rows - head.j;  // lanes left in head's run
  const vec x_i = L::broadcast(*T::row_at(end, head.i));
  if constexpr (head.i == tail.i) {
    return Op::template lanes<L>(x_i, L::load(T::row_at(end, head.j)));
  } else if constexpr (tail.i == head.i + 1 && rows - head.i - 2 >= L::straddle_needs(run_left)) {
    // The straddle's run-length test folds away: n − (i + 2) is fixed.
    const vec x_next = L::broadcast(*T::row_at(end, head.i + 1));
    const index_t i = n - (rows - head.i);
    const typename L::Straddle joined =
        L::template straddle<>(end, n, i, std::integral_constant<index_t, run_left>{}, x_i, x_next);
    return Op::template lanes<L>(joined.left, joined.right);
  } else {
    static_assert(head.i + 1 >= rows - width, "window lanes outside the window");
    using Window = WindowLanes<L, rows, first>;
    const vec window = L::load(end - width);
    constexpr auto lanes = std::make_index_sequence<static_cast<size_t>(width)>();
    vec left = window_left<L, rows, first>(window, lanes);
    if constexpr (Window::left(0) < 0) {
      left = L::template blend_prefix<Window::first_run()>(x_i, left);
    }
    return Op::template lanes<L>(left, window_right<L, rows, first>(window, lanes));
  }
}

// Local pairs first … first + count − 1, fewer than one vector, into
// out[0 .. count), where the pairs start at a vector boundary (a column's
// pairs after its last whole vector) or, at_head, end at one (a whole
// column's pairs before its first). The narrower layers' vectors take them
// where they fit, each at a boundary of its own width: widest first after
// a boundary, narrowest first before one, so that the stores stay in
// address order; single elements take the rest. A vector costs fewer
// instructions than the elements it replaces.
template <class Op, class Store, index_t rows, index_t first, index_t count, bool at_head>
TOLVEK_INLINE void narrowing_pairs(const float *end, index_t n, float *out) {
  using Narrower = typename Store::L::Narrower;
  if constexpr (count > 0) {
    if constexpr (std::is_void_v<Narrower>) {
      triangle_elements<Op, Store, rows, first>(
          end, out, std::make_index_sequence<static_cast<size_t>(count)>());
    } else {
      using NarrowStore = typename Store::template With<Narrower>;
      constexpr index_t vector = count >= Narrower::width ? Narrower::width : 0;
      // The vector's first pair, and the first of the rest.
      constexpr index_t at = at_head ? count - vector : 0;
      constexpr index_t rest = at_head ? 0 : vector;
      if constexpr (vector > 0 && !at_head) {
        NarrowStore::put(out, triangle_value<Op, Narrower, rows, first>(end, n));
      }
      narrowing_pairs<Op, NarrowStore, rows, first + rest, count - vector, at_head>(end, n,
                                                                                    out + rest);
      if constexpr (vector > 0 && at_head) {
        NarrowStore::put(out + at, triangle_value<Op, Narrower, rows, first + at>(end, n));
      }
    }
  }
}

// Local pairs first … first + width − 1 of the triangle (fewer, as
// narrowing_pairs writes them, where it ends before), into out[0 .. width);
// out then moves past them.
template <class Op, class Store, index_t rows, index_t first>
TOLVEK_INLINE void triangle_pairs(const float *end, index_t n, float *&out) {
  using T = Triangle<rows>;
  constexpr index_t width = Store::L::width;
  if constexpr (first >= 0 && first < T::pairs) {
    if constexpr (first + width > T::pairs) {
      narrowing_pairs<Op, Store, rows, first, T::pairs - first, false>(end, n, out);
      out += T::pairs - first;
    } else {
      Store::put(out, triangle_value<Op, typename Store::L, rows, first>(end, n));
      out += width;
    }
  }
}

// Vector `v` of the triangle at output phase `phase`: local pairs from
// v·width − phase on.
template <class Op, class Store, index_t rows, index_t phase, index_t v>
TOLVEK_INLINE void triangle_vector(const float *end, index_t n, float *&out) {
  triangle_pairs<Op, Store, rows, v * Store::L::width - phase>(end, n, out);
}

// The vectors of local pairs first, first + width, … of the triangle, one
// per element of the sequence, into to[0 ..), all the values before the
// stores: the stores may alias x as far as the compiler knows (a streaming
// store is opaque to it), so an operand loaded again after a store is
// loaded again, and before them the vectors of one run share their
// broadcast.
template <class Op, class Store, index_t rows, index_t first, size_t... v>
TOLVEK_INLINE void vectors_before_stores(const float *end, index_t n, float *to,
                                         std::index_sequence<v...>) {
  using L = typename Store::L;
  constexpr index_t width = L::width;
  const typename L::vec values[] = {
      triangle_value<Op, L, rows, first + static_cast<index_t>(v) * width>(end, n)...};
  for (size_t k = 0; k < sizeof...(v); ++k) {
    Store::put(to + static_cast<index_t>(k) * width, values[k]);
  }
}

template <class Op, class Store, index_t rows, index_t first>
TOLVEK_INLINE void four_vectors(const float *end, index_t n, float *to) {
  vectors_before_stores<Op, Store, rows, first>(end, n, to, std::make_index_sequence<4>());
}

// Those of vectors index … index + 3 that are vector v or later, out at
// the first of them: as four_vectors where the four are whole vectors
// inside the triangle and all are written (fewer instructions than one
// vector at a time), else one by one.
template <class Op, class Store, index_t rows, index_t phase, index_t index, size_t... offset>
TOLVEK_INLINE void triangle_four(const float *end, index_t n, index_t v, float *&out,
                                 std::index_sequence<offset...>) {
  constexpr index_t width = Store::L::width;
  constexpr index_t first = index * width - phase;
  if constexpr (first >= 0 && first + 4 * width <= Triangle<rows>::pairs) {
    if (index >= v) {
      four_vectors<Op, Store, rows, first>(end, n, out);
      out += 4 * width;
      return;
    }
  }
  // Before the entry: one test for all four, not one per vector.
  if (index + 3 < v) {
    return;
  }
  ((index + static_cast<index_t>(offset) >= v
        ? triangle_vector<Op, Store, rows, phase, index + static_cast<index_t>(offset)>(end, n, out)
        : void()),
   ...);
}

// Vectors v, v+1, … to the end of the triangle at one phase, out at the
// start of vector v, four to a group. Each vector has its own test against
// v rather than a switch with fall-through cases: compilers lay such cases
// out in reverse with a jump between every two, so the "straight" sequence
// took a branch at every vector. The tests are all true from v on and
// cost a never-taken branch each.
template <class Op, class Store, index_t rows, index_t phase, size_t... index>
TOLVEK_INLINE void triangle_from(const float *end, index_t n, index_t v, float *out,
                                 std::index_sequence<index...>) {
  (triangle_four<Op, Store, rows, phase, 4 * static_cast<index_t>(index)>(
       end, n, v, out, std::make_index_sequence<4>()),
   ...);
}

// Vectors of the triangle at one phase, with room for the partial ones at
// both ends.
template <class L, index_t rows>
constexpr size_t kTriangleVectors =
    static_cast<size_t>((Triangle<rows>::pairs + L::width - 1) / L::width + 1);

// One phase per instantiation, as many as the layer has lanes.
template <class Op, class Store, index_t phase>
TOLVEK_INLINE void triangle_at_phase(const float *end, index_t n, index_t phase_now, index_t v,
                                     float *out) {
  if constexpr (phase < Store::L::width) {
    if (phase_now == phase) {
      using L = typename Store::L;
      constexpr index_t rows = kTriangleRows<L>;
      constexpr index_t vectors = static_cast<index_t>(kTriangleVectors<L, rows>);
      triangle_from<Op, Store, rows, phase>(
          end, n, v, out, std::make_index_sequence<static_cast<size_t>((vectors + 3) / 4)>());
    } else {
      triangle_at_phase<Op, Store, phase + 1>(end, n, phase_now, v, out);
    }
  }
}

// Writes the column's pairs from (i, j) to its end, (n−2, n−1), to
// out[0 ..), when (i, j) is among its last kTriangleRows<L> rows, n >= width,
// and out is at a vector boundary (the streaming walk's stores, which the
// boundary only chooses for a float-aligned d).
template <class Op, class Store>
TOLVEK_INLINE void write_triangle(const float *__restrict column, index_t n, index_t i, index_t j,
                                  float *__restrict out) {
  constexpr index_t width = Store::L::width;
  constexpr index_t rows = kTriangleRows<typename Store::L>;
  using T = Triangle<rows>;
  const index_t t = T::local_index(i + (rows - n), j + (rows - n));
  const index_t phase = (width - t % width) % width;
  const index_t v = (t + phase) / width;
  triangle_at_phase<Op, Store, 0>(column + n, n, phase, v, out);
}

// Whole vectors of a whole column from local pair `first` on, while one
// fits before local pair `stop`, each into out + its first pair, in groups
// of four_vectors.
template <class Op, class Store, index_t rows, index_t first, index_t stop>
TOLVEK_INLINE void whole_column_vectors(const float *end, float *out) {
  using L = typename Store::L;
  constexpr index_t width = L::width;
  if constexpr (first + 4 * width <= stop) {
    four_vectors<Op, Store, rows, first>(end, rows, out + first);
    whole_column_vectors<Op, Store, rows, first + 4 * width, stop>(end, out);
  } else if constexpr (first + width <= stop) {
    Store::put(out + first, triangle_value<Op, L, rows, first>(end, rows));
    whole_column_vectors<Op, Store, rows, first + width, stop>(end, out);
  }
}

// A whole column at one phase: the pairs up to the first vector boundary,
// the vectors, and the pairs after the last one.
template <class Op, class Store, index_t rows, index_t phase>
TOLVEK_INLINE void whole_column_at_phase(const float *end, index_t phase_now, float *out) {
  constexpr index_t width = Store::L::width;
  if constexpr (phase < width) {
    if (phase_now == phase) {
      constexpr index_t pairs = Triangle<rows>::pairs;
      constexpr index_t head = (width - phase) % width;
      constexpr index_t tail = head + (pairs - head) / width * width;  // after the last vector
      narrowing_pairs<Op, Store, rows, 0, head, true>(end, rows, out);
      whole_column_vectors<Op, Store, rows, head, pairs>(end, out);
      narrowing_pairs<Op, Store, rows, tail, pairs - tail, false>(end, rows, out + tail);
    } else {
      whole_column_at_phase<Op, Store, rows, phase + 1>(end, phase_now, out);
    }
  }
}

// Writes all pairs of a column of `rows` rows to out[0 .. rows(rows−1)/2),
// out aligned to a float for the streaming stores; width <= rows <=
// kWholeColumnRows.
template <class Op, class Store, index_t rows>
TOLVEK_INLINE void write_whole_column(const float *__restrict column, float *__restrict out) {
  constexpr index_t width = Store::L::width;
  static_assert(rows >= width && Triangle<rows>::pairs >= width, "no whole vector in the column");
  if constexpr (Store::aligned) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(out);
    const index_t head = static_cast<index_t>((0 - (address / sizeof(float))) % uintptr_t{width});
    whole_column_at_phase<Op, Store, rows, 0>(column + rows, (width - head) % width, out);
  } else {
    // Stores that may land anywhere need no phase: whole vectors from the
    // column's first pair, and the last one ending at its last pair, over
    // lanes already written with the same values.
    constexpr index_t pairs = Triangle<rows>::pairs;
    whole_column_vectors<Op, Store, rows, 0, pairs>(column + rows, out);
    if constexpr (pairs % width != 0) {
      Store::put(out + pairs - width,
                 triangle_value<Op, typename Store::L, rows, pairs - width>(column + rows, rows));
    }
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

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_COLUMN_END_H
