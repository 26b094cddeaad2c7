// SPDX-License-Identifier: MIT
// Whole columns: disjoint columns (ldd >= N) of at most kWholeColumnRows<L>
// rows, the layer's Tuning::whole_column_rows, each written from its first
// pair to its last as one triangle (triangle.h) with n fixed at compile
// time, one instance per count of rows. Chosen on the layers that stream
// (their straddles' blends build the vectors), with either store: for
// width <= n in the layer's own vectors, and for n < width in those of the
// narrowest Narrower layer that holds a vector of n's runs
// (write_short_columns). The walk's words are defined in
// docs/development.md ("The walk's words").
//
// Columns of at most kWholeColumnRows<L> rows are one triangle from their
// first pair, with n fixed at compile time: the whole column is
// straight-line code, and so is the run of single elements up to its first
// vector. Each count of rows is its own instance (much of each layer's
// code), which for the commonest shapes, a few tens of observations,
// replaces the per-column loop set-up and the straddles of run-time length
// by code whose every offset and lane pattern is fixed.
#ifndef TOLVEK_WHOLE_COLUMNS_H
#define TOLVEK_WHOLE_COLUMNS_H

#include <type_traits>

#include "lanes/common.h"
#include "pair_stream.h"
#include "triangle.h"

namespace tolvek {
namespace {

// The lean builds' cap is TOLVEK_WHOLE_COLUMN_ROWS (triangle.h says why).
#ifdef TOLVEK_WHOLE_COLUMN_ROWS
template <class L>
constexpr index_t kWholeColumnRows = lean_cap(L::Tuning::whole_column_rows,
                                              TOLVEK_WHOLE_COLUMN_ROWS);
#else
template <class L>
constexpr index_t kWholeColumnRows = L::Tuning::whole_column_rows;
#endif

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

// Disjoint columns of n rows, rows <= n <= last, each written whole by the
// straight-line code for its n (write_whole_column). The loop over the columns
// sits inside the instance, so n is matched once per call.
template <class Op, class Store, index_t rows, index_t last>
TOLVEK_INLINE void write_whole_columns(const float *__restrict x, index_t n, index_t p,
                                       index_t column_stride, float *__restrict d) {
  if constexpr (rows <= last) {
    if (n == rows) {
      const float *column = x;
      float *out = d;
      for (index_t k = 0; k < p; ++k, column += rows, out += column_stride) {
        // GCC 12 made an induction variable of each single element's
        // address (out + its offset), kept them on the stack and moved each
        // per column. An opaque copy of out leaves it nothing to derive them
        // from. Clang keeps the addresses as offsets anyway, and lost a
        // little with the copy, so it does not get one.
        float *column_out = out;
#if defined(__GNUC__) && !defined(__clang__)
        if constexpr (Store::aligned) {
          __asm__("" : "+r"(column_out));
        }
#endif
        write_whole_column<Op, Store, rows>(column, column_out);
      }
    } else {
      write_whole_columns<Op, Store, rows + 1, last>(x, n, p, column_stride, d);
    }
  }
}

// Disjoint columns shorter than one of the layer's vectors, n < width, in
// the straight-line code of whole columns in the narrowest of the layer's
// Narrower vectors that fit them, up to `whole_rows` rows (the library's
// layer's count); the result says whether it wrote them (no narrower
// vectors fit, or more rows than whole columns take).
template <class Op, class Store, index_t whole_rows>
TOLVEK_INLINE bool write_short_columns(const float *__restrict x, index_t n, index_t p,
                                       index_t column_stride, float *__restrict d) {
  using Narrower = typename Store::L::Narrower;
  if constexpr (std::is_void_v<Narrower>) {
    return false;
  } else {
    using NarrowStore = typename Store::template With<Narrower>;
    constexpr index_t last = lean_cap(Store::L::width - 1, whole_rows);
    if (n < Narrower::width) {
      return write_short_columns<Op, NarrowStore, whole_rows>(x, n, p, column_stride, d);
    }
    if (n > last) {
      return false;
    }
    write_whole_columns<Op, NarrowStore, Narrower::width, last>(x, n, p, column_stride, d);
    return true;
  }
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_WHOLE_COLUMNS_H
