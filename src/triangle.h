// SPDX-License-Identifier: MIT
// The straight-line code of a triangle: the pairs among the last rows of a
// column, each vector of them built at compile time. The streaming walk's
// column end (streaming_walk.h) and whole columns (whole_columns.h), which
// are one triangle from their first pair, are both made of it. The walk's
// words (triangle, local pair, window lanes, narrower, lean, …) are
// defined in docs/development.md ("The walk's words").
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
// The last partial vector is the narrower layers' vectors and single
// elements, also fixed at compile time.
#ifndef TOLVEK_TRIANGLE_H
#define TOLVEK_TRIANGLE_H

#include <stddef.h>

#include <type_traits>
#include <utility>

#include "lanes/common.h"
#include "pair_stream.h"

namespace tolvek {
namespace {

// The lean builds: every count of rows of a triangle is an instance of its
// own (kTriangleRows for the streaming walk's column end, each count up to
// kWholeColumnRows for whole columns). Sanitizer builds instrument each of
// the thousands of loads and stores of these instances, which made one
// layer's unit take their compilers many minutes, and debug information
// for them (the R package's -g) took GCC gigabytes. These lean builds cap
// both counts with TOLVEK_TRIANGLE_ROWS (16, the fewest that every layer's
// straddles allow) and TOLVEK_WHOLE_COLUMN_ROWS, and so build the same
// templates for fewer counts of rows (the other columns take the run loop). The uninstrumented
// suite, with guard pages and under valgrind, covers every count the
// layers build (AVX-512's, from 16 rows, with guard pages only: valgrind
// does not run it).
constexpr index_t lean_cap(index_t rows, index_t cap) { return rows < cap ? rows : cap; }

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

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_TRIANGLE_H
