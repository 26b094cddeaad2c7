// SPDX-License-Identifier: MIT
// The pair walks over one layer: the ordered walk for outputs that alias
// the input, and the vector walk with cached or streaming stores. Nothing
// here names an instruction set: every load, operation and store goes
// through the layer `L` (see lanes/), which also builds the vector that
// straddles two pair runs.
//
// Scalar meaning of everything below, for 0-based i < j < n and feature k:
//   d[r(i, j) + k * column_stride] = op(x[i + k * n], x[j + k * n])
// with r(i, j) = i*n − i(i+1)/2 + (j − i − 1), the pair row counted from 0,
// written pair by pair and, within a pair, feature by feature.
#ifndef TOLVEK_PAIR_WALK_H
#define TOLVEK_PAIR_WALK_H

#include <stddef.h>

#include <type_traits>
#include <utility>

#include "column_end.h"
#include "lanes/common.h"
#include "pair_stream.h"

namespace tolvek {
namespace {

// The walk exactly as documented: pair by pair, feature by feature, one load
// of each operand right before its store. Used when d aliases x, where a
// later read can see an earlier store and so the order itself is the result.
// No restrict here: the compiler must keep every load after every earlier
// store.
template <class Op, class L>
TOLVEK_INLINE void ordered_walk(const float *x, index_t n, index_t p, index_t column_stride,
                                float *d) {
  index_t pair_base = 0;
  for (index_t i = 0; i + 1 < n; ++i) {
    for (index_t j = i + 1; j < n; ++j) {
      float *pair_out = d + pair_base + (j - i - 1);
      for (index_t k = 0; k < p; ++k) {
        store_element<Op, CachedStore<L>>(x + i + k * n, x + j + k * n,
                                          pair_out + k * column_stride);
      }
    }
    pair_base += n - 1 - i;
  }
}

// The columns written side by side and where each one's output stands,
// for run_interior: `vectors<count>(j, x_i)` writes `count` whole vectors
// of the run from pair (i, j) on into every column's output and moves the
// outputs past them.
//
// Any columns, each with its own pointers (the cached walk's, two at a
// time).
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
// passes one column at a time (write_layout says why).
// Runs are written until the first pair among the column's last
// kTriangleRows<L> rows: (i, j) and out[c] are left there, for the
// straight-line code of column_end.h, and the result is true. Outputs too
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

// Disjoint columns of n rows, rows <= n <= last, each written whole by the
// straight-line code for its n (column_end.h). The loop over the columns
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

// Lane l of the result is lane 4·(l / 4) + pattern[l % 4] of window: the
// same four-lane permutation in every block.
template <class L, int p0, int p1, int p2, int p3, size_t... lane>
TOLVEK_INLINE typename L::vec permute_blocks(typename L::vec window, std::index_sequence<lane...>) {
  constexpr int pattern[4] = {p0, p1, p2, p3};
  return L::template permute<static_cast<int>(lane / 4 * 4) + pattern[lane % 4]...>(window);
}

// Block b of both vectors stored where column b's output stands.
template <class Store, size_t... b>
TOLVEK_INLINE void store_blocks(typename Store::L::vec first_four, typename Store::L::vec last_four,
                                float *out, index_t column_stride, std::index_sequence<b...>) {
  using L = typename Store::L;
  using BlockStore = typename Store::template With<typename L::Block>;
  ((BlockStore::put(out + static_cast<index_t>(b) * column_stride,
                    L::template block<static_cast<int>(b)>(first_four)),
    BlockStore::put(out + static_cast<index_t>(b) * column_stride + 2,
                    L::template block<static_cast<int>(b)>(last_four))),
   ...);
}

// Disjoint columns of four rows with cached stores, one column to each
// four-lane block of the layer's vectors. A column's six pairs are the
// four-lane vectors of pairs 0-3, (0,1) (0,2) (0,3) (1,2), and 2-5,
// (0,3) (1,2) (1,3) (2,3), stored two elements apart over the two pairs
// they share, as the 128-bit forms write such a column alone; here one
// load, the permutes and the operations serve a vector's worth of columns.
// The columns left over go one at a time.
template <class Op, class Store>
TOLVEK_INLINE void write_four_row_columns(const float *__restrict x, index_t p,
                                          index_t column_stride, float *__restrict d) {
  using L = typename Store::L;
  constexpr index_t per_vector = L::width / 4;
  constexpr auto lanes = std::make_index_sequence<static_cast<size_t>(L::width)>();
  index_t k = 0;
  for (; k + per_vector <= p; k += per_vector) {
    const typename L::vec columns = L::load(x + k * 4);
    const typename L::vec first_four =
        Op::template lanes<L>(permute_blocks<L, 0, 0, 0, 1>(columns, lanes),
                              permute_blocks<L, 1, 2, 3, 2>(columns, lanes));
    const typename L::vec last_four =
        Op::template lanes<L>(permute_blocks<L, 0, 1, 1, 2>(columns, lanes),
                              permute_blocks<L, 3, 2, 3, 3>(columns, lanes));
    store_blocks<Store>(first_four, last_four, d + k * column_stride, column_stride,
                        std::make_index_sequence<static_cast<size_t>(per_vector)>());
  }
  using BlockStore = typename Store::template With<typename L::Block>;
  write_whole_columns<Op, BlockStore, 4, 4>(x + k * 4, 4, p - k, column_stride,
                                            d + k * column_stride);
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

// Lane l of the result is base[offset_l], for offsets from 0 on that
// never decrease from lane to lane and span fewer than two vectors: one
// load permuted, or two joined where the offsets pass the first one's
// reach. One load ends at the highest offset (or starts at base[0]); of
// two, the first starts at the lowest and the second ends at the highest,
// so that none reaches past base[max(highest, width − 1)].
template <class L, index_t... offset>
TOLVEK_INLINE typename L::vec gathered(const float *base) {
  constexpr index_t width = L::width;
  constexpr index_t offsets[] = {offset...};
  constexpr index_t lowest = offsets[0];
  constexpr index_t highest = offsets[width - 1];
  static_assert(sizeof...(offset) == static_cast<size_t>(width) && lowest >= 0 &&
                    highest - lowest < 2 * width,
                "lanes beyond two vectors");
  if constexpr (highest - lowest < width) {
    constexpr index_t start = highest - width + 1 > 0 ? highest - width + 1 : 0;
    return L::template permute<static_cast<int>(offset - start)...>(L::load(base + start));
  } else {
    constexpr index_t second = highest - width + 1;
    constexpr int split = ((offset < second ? 1 : 0) + ...);
    const typename L::vec low =
        L::template permute<static_cast<int>(offset < second ? offset - lowest : 0)...>(
            L::load(base + lowest));
    const typename L::vec high =
        L::template permute<static_cast<int>(offset < second ? 0 : offset - second)...>(
            L::load(base + second));
    return L::template blend_prefix<split>(low, high);
  }
}

// Columns of `rows` = 2 or 3 rows whose outputs stand back to back
// (column stride = pairs): the output is one stream, and element q of it is
// pair q mod pairs of column q div pairs. Both operands of every lane then
// lie within two vectors of x from the same place on, at offsets that
// never decrease, because within a column of two or three rows neither
// row of the stream's pairs does.
template <index_t rows>
struct BackToBack {
  static constexpr index_t pairs = Triangle<rows>::pairs;
  static constexpr index_t left(index_t q) {
    return q / pairs * rows + pair_among(rows, q % pairs).i;
  }
  static constexpr index_t right(index_t q) {
    return q / pairs * rows + pair_among(rows, q % pairs).j;
  }
};

// Vector v of the block of `width` columns from x's `block` on.
template <class Op, class L, index_t rows, index_t v, size_t... lane>
TOLVEK_INLINE typename L::vec back_to_back_vector(const float *block,
                                                  std::index_sequence<lane...>) {
  using Lanes = BackToBack<rows>;
  constexpr index_t first = v * L::width;
  return Op::template lanes<L>(
      gathered<L, Lanes::left(first + static_cast<index_t>(lane))...>(block),
      gathered<L, Lanes::right(first + static_cast<index_t>(lane))...>(block));
}

// The `pairs` vectors of one block of `width` columns, all values before
// the stores (a streaming store is opaque to the compiler, which would
// load x again after each).
template <class Op, class Store, index_t rows, size_t... v>
TOLVEK_INLINE void back_to_back_block(const float *block, float *out, std::index_sequence<v...>) {
  using L = typename Store::L;
  constexpr auto lanes = std::make_index_sequence<static_cast<size_t>(L::width)>();
  const typename L::vec values[] = {
      back_to_back_vector<Op, L, rows, static_cast<index_t>(v)>(block, lanes)...};
  for (size_t k = 0; k < sizeof...(v); ++k) {
    Store::put(out + static_cast<index_t>(k) * L::width, values[k]);
  }
}

// One column of 2 or 3 rows as single elements.
template <class Op, class Store, index_t rows, size_t... pair>
TOLVEK_INLINE void single_back_to_back_column(const float *column, float *out,
                                              std::index_sequence<pair...>) {
  (store_element<Op, Store>(column + BackToBack<rows>::left(static_cast<index_t>(pair)),
                            column + BackToBack<rows>::right(static_cast<index_t>(pair)),
                            out + pair),
   ...);
}

// Columns of 2 or 3 rows back to back: the columns before the first whose
// output starts at a vector boundary (fewer than `width`: pairs is 1 or 3,
// prime to it) and those after the last whole block as single elements,
// and `width` columns at a time between them, as `pairs` whole vectors
// that no column boundary breaks: column by column, as the other walks go,
// not one vector would fit.
template <class Op, class Store, index_t rows>
TOLVEK_INLINE void write_back_to_back(const float *__restrict x, index_t p, float *__restrict d) {
  constexpr index_t width = Store::L::width;
  constexpr index_t pairs = BackToBack<rows>::pairs;
  const auto singles = [&](index_t from, index_t to) __attribute__((always_inline)) {
    for (index_t k = from; k < to; ++k) {
      single_back_to_back_column<Op, Store, rows>(x + k * rows, d + k * pairs,
                                                  std::make_index_sequence<pairs>());
    }
  };
  index_t k = 0;
  if constexpr (Store::aligned) {
    const uintptr_t element = reinterpret_cast<uintptr_t>(d) / sizeof(float);
    while (k < p && (element + static_cast<uintptr_t>(k * pairs)) % uintptr_t{width} != 0) {
      ++k;
    }
    singles(0, k);
  }
  for (; k + width <= p; k += width) {
    back_to_back_block<Op, Store, rows>(x + k * rows, d + k * pairs,
                                        std::make_index_sequence<static_cast<size_t>(pairs)>());
  }
  singles(k, p);
}

// The stores of columns back to back: the layer's own, or with streaming
// stores its Narrower layer's where its Tuning says so.
template <class Store, bool = (Store::aligned && Store::L::Tuning::back_to_back_streams_narrower)>
struct BackToBackStoreOf {
  using type = Store;
};
template <class Store>
struct BackToBackStoreOf<Store, true> {
  using type = typename Store::template With<typename Store::L::Narrower>;
};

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
//
// Cached stores need no alignment, so neighbouring columns are written side
// by side: four at a time on the layers without streaming stores, two on the
// x86 ones, where GCC spends more instructions on four than on two while the
// NEON and portable layers spend fewer. Streaming stores go one column at a
// time, in order: each column's first and last 64-byte lines are shared
// with its neighbours, and written back to back the write-combining
// buffers merge them into whole lines. Columns written side by side, which
// share a run's loop control, left those lines to be written in two parts
// far apart and took up to twice as long beyond the cache. There is one
// call of each aligned column writer, so that its straight-line code is
// inlined once.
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
  if constexpr (!Store::aligned) {
    // Four or two columns at a time, any ones: their runs need no shared
    // alignment. Column 0 of an overlapping layout starts at another pair
    // and goes alone, as do the one column of s == 0 and an odd one at the
    // end.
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
    // Column 0 of an overlapping layout starts at another pair from the
    // others; s == 0 keeps only the last column.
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
