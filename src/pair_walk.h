// SPDX-License-Identifier: MIT
// The pair walk and the element operations, over one lane layer. Nothing
// here names an instruction set: every load, operation and store goes
// through the layer `L` (see lanes/), which also builds the vector that
// straddles two pair runs.
//
// Scalar meaning of everything below, for 0-based i < j < n and feature k:
//   d[pair_row(i, j) + k * column_stride] = op(x[i + k * n], x[j + k * n])
// with pair_row(i, j) = i*n − i(i+1)/2 + (j − i − 1), written pair by pair
// and, within a pair, feature by feature.
#ifndef TOLVEK_PAIR_WALK_H
#define TOLVEK_PAIR_WALK_H

#include "lanes/common.h"

namespace tolvek {
namespace {

// Element operations. Each lane is one IEEE single operation on its own two
// inputs, x(i,k) always the first operand: under directed rounding and for
// the NaN that survives, the order is part of the result.
struct AbsDiff {
  // |a − b|: the difference, then its sign bit cleared.
  template <class L>
  static TOLVEK_INLINE typename L::vec lanes(typename L::vec a, typename L::vec b) {
    return L::clear_sign(L::sub(a, b));
  }
  template <class L>
  static TOLVEK_INLINE float one(float a, float b) {
    return L::clear_sign_one(L::sub_one(a, b));
  }
};

struct Product {
  // a · b.
  template <class L>
  static TOLVEK_INLINE typename L::vec lanes(typename L::vec a, typename L::vec b) {
    return L::mul(a, b);
  }
  template <class L>
  static TOLVEK_INLINE float one(float a, float b) {
    return L::mul_one(a, b);
  }
};

// Store policies. Streaming needs a destination aligned to the vector, which
// the column writer establishes before its main loop.
template <class Layer>
struct CachedStore {
  using L = Layer;
  static TOLVEK_INLINE void put(float *out, typename L::vec value) { L::store(out, value); }
  static TOLVEK_INLINE void put_one(float *out, float value) { L::store_one(out, value); }
  static TOLVEK_INLINE void finish() {}
};

template <class Layer>
struct StreamingStore {
  using L = Layer;
  static TOLVEK_INLINE void put(float *out, typename L::vec value) { L::stream(out, value); }
  static TOLVEK_INLINE void put_one(float *out, float value) { L::stream_one(out, value); }
  static TOLVEK_INLINE void finish() { L::fence(); }
};

// One element: op(*x_i, *x_j) into *out.
template <class Op, class Store>
TOLVEK_INLINE void store_element(const float *x_i, const float *x_j, float *out) {
  Store::put_one(out, Op::template one<typename Store::L>(*x_i, *x_j));
}

// One element at a time along the pair stream of a column, from pair (i, j)
// on; leaves (i, j) and out at the next pair.
template <class Op, class Store>
TOLVEK_INLINE void step_pairs(const float *__restrict column, index_t n, index_t &i, index_t &j,
                              index_t count, float *__restrict &out) {
  for (; count > 0; --count) {
    store_element<Op, Store>(column + i, column + j, out++);
    if (++j == n) {
      ++i;
      j = i + 1;
    }
  }
}

// The walk exactly as documented: pair by pair, feature by feature, one load
// of each operand right before its store. Used when d overlaps x, where a
// later read can see an earlier store and so the order itself is the result.
// No restrict here: the compiler must keep every load after every earlier
// store.
template <class Op, class L>
TOLVEK_INLINE void ordered_walk(const float *x, index_t n, index_t p, index_t column_stride,
                                float *d) {
  index_t pair_base = 0;
  for (index_t i = 0; i + 1 < n; ++i) {
    for (index_t j = i + 1; j < n; ++j) {
      float *pair_row = d + pair_base + (j - i - 1);
      for (index_t k = 0; k < p; ++k) {
        store_element<Op, CachedStore<L>>(x + i + k * n, x + j + k * n,
                                          pair_row + k * column_stride);
      }
    }
    pair_base += n - 1 - i;
  }
}

// Writes `count` consecutive pair rows of one feature, starting at pair
// (i, j) (0-based, i < j), to out[0 .. count). `column` is that feature's
// column of x. The pairs of one i form a run op(x_i, x_j), j = i+1 … n−1, so
// the reads are unit stride; the writes are one contiguous stream that
// crosses from run to run without a break. Vectors are aligned to the output,
// and a vector that straddles two runs is assembled from both, so short runs
// cost no scalar work beyond the last few pairs of the column.
template <class Op, class Store>
TOLVEK_INLINE void write_pair_rows(const float *__restrict column, index_t n, index_t i, index_t j,
                                   index_t count, float *__restrict out) {
  using L = typename Store::L;
  using vec = typename L::vec;
  constexpr index_t width = L::width;

  // Scalar steps up to the first vector-aligned element of out (none when
  // out is not even float-aligned, where only unaligned stores are used).
  const uintptr_t address = reinterpret_cast<uintptr_t>(out);
  index_t head =
      (address % 4 == 0) ? static_cast<index_t>((0 - (address / 4)) % uintptr_t{width}) : 0;
  if (head > count) {
    head = count;
  }
  step_pairs<Op, Store>(column, n, i, j, head, out);
  count -= head;

  // Per run: the whole vectors strictly inside it, four at a time, then the
  // one vector that ends it and, unless it ends exactly, starts the next.
  // Every caller asks for the pairs up to the column's last, (n−2, n−1), so
  // the runs themselves bound the loop and no count is kept per vector; it
  // stops a few pairs before the end, where the runs become too short.
  float *const vectors_start = out;
  vec x_i = L::broadcast(column[i]);
  for (;;) {
    const index_t run_left = n - j;  // pairs of run i still to write, from j
    if (run_left > width) {
      index_t vectors = (run_left - 1) / width;
      for (; vectors >= 4; vectors -= 4) {
        Store::put(out, Op::template lanes<L>(x_i, L::load(column + j)));
        Store::put(out + width, Op::template lanes<L>(x_i, L::load(column + j + width)));
        Store::put(out + 2 * width, Op::template lanes<L>(x_i, L::load(column + j + 2 * width)));
        Store::put(out + 3 * width, Op::template lanes<L>(x_i, L::load(column + j + 3 * width)));
        out += 4 * width;
        j += 4 * width;
      }
      for (; vectors > 0; --vectors) {
        Store::put(out, Op::template lanes<L>(x_i, L::load(column + j)));
        out += width;
        j += width;
      }
    }
    const index_t last = n - j;  // 1 … width pairs end run i; 0: no pairs left
    if (last == 0) {
      break;
    }
    const vec x_next = L::broadcast(column[i + 1]);
    if (last == width) {
      Store::put(out, Op::template lanes<L>(x_i, L::load(column + j)));
    } else {
      const typename L::Straddle joined = L::straddle(column, n, i, last, x_i, x_next);
      if (!joined.fits) {
        break;
      }
      Store::put(out, Op::template lanes<L>(joined.left, joined.right));
    }
    ++i;
    j = i + 1 + (width - last);
    x_i = x_next;
    if (j == n) {  // wide vectors can take all of a short run i+1 as well
      ++i;
      j = i + 1;
      x_i = L::broadcast(column[i]);
    }
    out += width;
  }
  step_pairs<Op, Store>(column, n, i, j, count - (out - vectors_start), out);
}

// Pair (i, j), 0-based, whose 0-based pair row is `row`.
struct Pair {
  index_t i;
  index_t j;
};
TOLVEK_INLINE Pair pair_at_row(index_t n, index_t row) {
  index_t i = 0;
  while (row >= n - 1 - i) {
    row -= n - 1 - i;
    ++i;
  }
  return Pair{i, i + 1 + row};
}

// Fills d as the documented walk leaves it, storing every surviving element
// exactly once. With column stride s and N pairs:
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
  const index_t pairs = n * (n - 1) / 2;
  if (column_stride == 0) {
    write_pair_rows<Op, Store>(x + (p - 1) * n, n, 0, 1, pairs, d);
  } else if (column_stride >= pairs) {
    for (index_t k = 0; k < p; ++k) {
      write_pair_rows<Op, Store>(x + k * n, n, 0, 1, pairs, d + k * column_stride);
    }
  } else {
    write_pair_rows<Op, Store>(x, n, 0, 1, pairs, d);
    const Pair first_kept = pair_at_row(n, pairs - column_stride);
    for (index_t k = 1; k < p; ++k) {
      write_pair_rows<Op, Store>(x + k * n, n, first_kept.i, first_kept.j, column_stride,
                                 d + k * column_stride + (pairs - column_stride));
    }
  }
  Store::finish();
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_PAIR_WALK_H
