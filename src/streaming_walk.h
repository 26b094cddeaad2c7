// SPDX-License-Identifier: MIT
// The streaming walk: columns written with non-temporal stores, each
// vector store aligned to the vector, so every element of d is stored once.
// Chosen by the boundary for outputs of at least kStreamBytes (footprint.h)
// on the layers that stream (SSE2, AVX2, AVX-512), for every layout that
// no short-column form takes (pair_walk.h's table). Columns go one at a
// time, in order, each as one stream that crosses from run to run: the
// single elements up to the output's first vector boundary, then per run
// the whole vectors inside it (run_vectors.h) and the straddle that ends
// it and starts the next, and from the first pair among the column's last
// kTriangleRows<L> rows on the straight-line triangle (triangle.h) for the
// output's phase. The walk's words are defined in docs/development.md
// ("The walk's words").
//
// One column at a time, in order: each column's first and last 64-byte
// lines are shared with its neighbours, and written back to back the
// write-combining buffers merge them into whole lines. Columns written side
// by side, which share a run's loop control, left those lines to be
// written in two parts far apart and took up to twice as long beyond the
// cache. write_layout (pair_walk.h) makes the one call of write_runs and
// of write_triangle, so that their straight-line code is inlined once.
#ifndef TOLVEK_STREAMING_WALK_H
#define TOLVEK_STREAMING_WALK_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <utility>

#include "lanes/common.h"
#include "pair_stream.h"
#include "run_vectors.h"
#include "triangle.h"

namespace tolvek {
namespace {

// Rows of the triangle: the walk's per-run loop stops at the first pair
// among the column's last kTriangleRows<L> rows, the layer's
// Tuning::triangle_rows. The straight-line code costs fewer instructions
// per float than the loop's runs and straddles do, so it takes more rows
// than the loop needs, for a larger library. The lean builds' cap is
// TOLVEK_TRIANGLE_ROWS (triangle.h says why).
#ifdef TOLVEK_TRIANGLE_ROWS
template <class L>
constexpr index_t kTriangleRows = lean_cap(L::Tuning::triangle_rows, TOLVEK_TRIANGLE_ROWS);
#else
template <class L>
constexpr index_t kTriangleRows = L::Tuning::triangle_rows;
#endif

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

// f(std::integral_constant<index_t, last>{}) for the run end `last`,
// 1 <= last <= width: one test of it per run, shared by every column.
template <class F, size_t... value>
TOLVEK_INLINE void with_run_left_of(index_t last, F &&f, std::index_sequence<value...>) {
  ((last == static_cast<index_t>(value) + 1
        ? f(std::integral_constant<index_t, static_cast<index_t>(value) + 1>{})
        : void()),
   ...);
}
template <index_t width, class F>
TOLVEK_INLINE void with_run_left(index_t last, F &&f) {
  with_run_left_of(last, f, std::make_index_sequence<static_cast<size_t>(width)>());
}

// The first `count` pairs of run i from j on, fewer than one vector and
// not all of the run's, into out[0 .. count) where out + count is at a
// vector boundary; j and out move past them. Single elements up to the
// narrowest layer's boundary, then a narrower vector for each bit of count
// above, narrowest first, so that the stores stay in address order: the
// run-time form of narrowing_pairs before a boundary, for the walk's first
// aligned vector.
template <class Op, class Store>
TOLVEK_INLINE void run_head(const float *__restrict column, index_t i, index_t &j, index_t count,
                            float *__restrict &out) {
  using Narrower = typename Store::L::Narrower;
  if constexpr (std::is_void_v<Narrower>) {
    for (; count > 0; --count, ++j) {
      store_element<Op, Store>(column + i, column + j, out++);
    }
  } else {
    using NarrowStore = typename Store::template With<Narrower>;
    constexpr index_t narrow = Narrower::width;
    run_head<Op, NarrowStore>(column, i, j, count & (narrow - 1), out);
    if ((count & narrow) != 0) {
      NarrowStore::put(out, Op::template lanes<Narrower>(Narrower::broadcast(column[i]),
                                                         Narrower::load(column + j)));
      j += narrow;
      out += narrow;
    }
  }
}

// Writes the pair rows of `Columns` features from pair (i, j) (0-based,
// i < j) on, into out[c] for column[c] of x; each column has `count` pair
// rows left, up to its last pair (n−2, n−1). The pairs of one i form a run
// op(x_i, x_j), j = i+1 … n−1, so the reads are unit stride; the writes are
// one contiguous stream per column that crosses from run to run without a
// break. Vectors are aligned to the output, so columns written together
// must share the output's alignment, and their outputs must be evenly
// spaced (out[c] = out[0] + c·(out[1] − out[0])). The streaming walk now
// passes one column at a time (the top of this file says why), through
// arrays of one: written for one column alone, with no arrays and no
// output gap, this code made both compilers build other code for the
// whole library, which GCC ran slower at some shapes that never reach it.
// Runs are written until the first pair among the column's last
// kTriangleRows<L> rows: (i, j) and out[c] are left there, for the
// straight-line code of write_triangle, and the result is true. Outputs too
// short for one aligned vector are written whole as single elements, and
// the result is false.
template <class Op, class Store, int Columns>
TOLVEK_INLINE bool write_runs(const float *const *column, index_t n, index_t &at_i, index_t &at_j,
                              index_t count, float **at_out) {
  using L = typename Store::L;
  using vec = typename L::vec;
  constexpr index_t width = L::width;
  // The position is kept in locals and handed back at the end: a vector
  // store may alias anything, so through the references every store would
  // be followed by a store of the moved pointer and a reload of the rest.
  index_t i = at_i;
  index_t j = at_j;
  float *out[Columns];
  for (int c = 0; c < Columns; ++c) {
    out[c] = at_out[c];
  }

  // The pairs up to the first vector-aligned element of out, which is
  // aligned to a float (the boundary streams only such outputs): as
  // run_head writes them where they lie in run i, else single elements.
  const uintptr_t address = reinterpret_cast<uintptr_t>(out[0]);
  const index_t head = static_cast<index_t>((0 - (address / sizeof(float))) % uintptr_t{width});
  const bool vectors_fit = n >= width && head < count;  // else all single elements
  index_t next_i = i;
  index_t next_j = j;
  for (int c = 0; c < Columns; ++c) {
    next_i = i;
    next_j = j;
    if constexpr (!std::is_void_v<typename L::Narrower>) {
      if (vectors_fit && n - j > head) {
        run_head<Op, Store>(column[c], i, next_j, head, out[c]);
        continue;
      }
    }
    step_pairs<Op, Store>(column[c], n, next_i, next_j, vectors_fit ? head : count, out[c]);
  }
  if (!vectors_fit) {
    return false;
  }
  i = next_i;
  j = next_j;

  // Per run before the last rows: the whole vectors strictly inside it,
  // then the one vector that ends it and, unless it ends exactly, starts
  // the next. Run i+1 holds at least kTriangleRows<L> − 1 pairs here, all
  // that any straddle needs.
  constexpr index_t triangle_rows = kTriangleRows<L>;
  static_assert(L::straddle_needs(1) <= triangle_rows - 1, "straddles reach into the last rows");
  const index_t first_triangle_row = n - triangle_rows;
  if (i < first_triangle_row) {
    // Rows and pairs from here on are counted from the columns' ends
    // (row = i − n, at = j − n, both negative; run_interior sees columns
    // that end at 0), so that the loop keeps neither n nor the triangle's
    // first row in a register and every load is a column's end pointer
    // plus a shared position or a constant, which saves instructions on
    // SSE2 and AVX2 alike.
    const float *ends[Columns];
    for (int c = 0; c < Columns; ++c) {
      ends[c] = column[c] + n;
    }
    SpacedColumns<Op, Store, Columns, true> spaced =
        SpacedColumns<Op, Store, Columns, true>::of(ends, out);
    const index_t out_gap = spaced.out_gap;
    index_t row = i - n;
    index_t at = j - n;
    vec x_i[Columns];
    for (int c = 0; c < Columns; ++c) {
      x_i[c] = L::broadcast(spaced.column[c][row]);
    }
    // The vector that ends run i in every column and, unless it ends
    // exactly, starts run i+1; `inside` promises the straddle i >= width − 2.
    // Inlined by force: GCC made a call of a lambda in an earlier form of
    // this loop, which cost more than half again as many instructions.
    const auto run_end = [&](auto inside, index_t last) __attribute__((always_inline)) {
      for (int c = 0; c < Columns; ++c) {
        const float *const end = spaced.column[c];
        float *const this_out = spaced.out + c * out_gap;
        // Where the straddle gives x_{i+1}, only an exact end broadcasts it
        // (GCC 12 did not sink a broadcast made before the branch).
        const auto x_next = [&]() __attribute__((always_inline)) {
          return L::broadcast(end[row + 1]);
        };
        if (last == width) {
          Store::put(this_out, Op::template lanes<L>(x_i[c], L::load(end + at)));
          x_i[c] = x_next();
        } else {
          const vec next = L::straddle_gives_next ? vec{} : x_next();
          const typename L::Straddle joined =
              L::template straddle<decltype(inside)::value>(end, n, row + n, last, x_i[c], next);
          Store::put(this_out, Op::template lanes<L>(joined.left, joined.right));
          x_i[c] = joined.next;
        }
      }
    };
    const index_t first_inside_row = width - 2 - n;
    for (;;) {
      run_interior<SpacedColumns<Op, Store, Columns, true>, L>(spaced, 0, at, x_i);
      const index_t last = -at;  // 1 … width pairs end run i
      const auto end_run = [&](auto run_left) __attribute__((always_inline)) {
        if (L::straddle_prefers_inside && row >= first_inside_row) {
          run_end(std::true_type{}, run_left);
        } else {
          run_end(std::false_type{}, run_left);
        }
      };
      if constexpr (L::Tuning::straddle_takes_fixed_run_left) {
        with_run_left<width>(last, end_run);
      } else {
        end_run(last);
      }
      spaced.out += width;
      ++row;
      at = row + 1 + (width - last);
      if (row >= -triangle_rows) {
        break;
      }
    }
    i = row + n;
    j = at + n;
    for (int c = 0; c < Columns; ++c) {
      out[c] = spaced.out + c * out_gap;
    }
  }
  at_i = i;
  at_j = j;
  for (int c = 0; c < Columns; ++c) {
    at_out[c] = out[c];
  }
  return true;
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_STREAMING_WALK_H
