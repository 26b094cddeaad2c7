// SPDX-License-Identifier: MIT
// The pair stream of one column: the element operations, the store
// policies, one element or a run of single elements along the stream, and
// where a stream position lies. What every walk (pair_walk.h chooses among
// them) and the straight-line code (triangle.h) build on. The walk's
// words are defined in docs/development.md ("The walk's words").
//
// Scalar meaning, for 0-based i < j < n and feature k: the pairs of a
// column in order, (0,1), (0,2), …, (0,n−1), (1,2), …, (n−2,n−1), each
// op(x[i + k·n], x[j + k·n]) stored at the next element of the column's
// output.
#ifndef TOLVEK_PAIR_STREAM_H
#define TOLVEK_PAIR_STREAM_H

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
// the column writer establishes before its main loop; cached stores may
// land at any element (at any byte where the layer's stores_at_any_address
// says so), and may store a lane again with the value it already holds.
template <class Layer>
struct CachedStore {
  using L = Layer;
  static constexpr bool aligned = false;
  template <class Other>
  using With = CachedStore<Other>;  // the same stores through another layer
  static TOLVEK_INLINE void put(float *out, typename L::vec value) { L::store(out, value); }
  static TOLVEK_INLINE void put_one(float *out, float value) { L::store_one(out, value); }
  static TOLVEK_INLINE void finish() {}
};

template <class Layer>
struct StreamingStore {
  using L = Layer;
  static constexpr bool aligned = true;
  template <class Other>
  using With = StreamingStore<Other>;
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

// Pair t (0-based) of the pair stream among `rows` rows: rows i < j,
// counted from the first of them. At compile time it places the lanes of
// the straight-line code at each column's end; at run time it finds the
// pair at which a later column of overlapping columns starts.
struct Pair {
  index_t i;
  index_t j;
};
TOLVEK_INLINE constexpr Pair pair_among(index_t rows, index_t t) {
  index_t i = 0;
  while (t >= rows - 1 - i) {
    t -= rows - 1 - i;
    ++i;
  }
  return Pair{i, i + 1 + t};
}

// Pairs of a column's stream from (i, j), 0-based, to its end, (n−2, n−1).
TOLVEK_INLINE constexpr index_t pairs_from(index_t n, index_t i, index_t j) {
  return (n - j) + (n - 2 - i) * (n - 1 - i) / 2;
}

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_PAIR_STREAM_H
