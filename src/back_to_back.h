// SPDX-License-Identifier: MIT
// Columns back to back: n = 2 or 3 rows with ldd = N (1 or 3), so that
// the outputs of all columns form one stream, written `width` columns at a
// time as whole vectors that cross column boundaries. Chosen on the layers
// that stream (their blends join the operands), with either store; with
// streaming stores through the Narrower layer's vectors where the layer's
// Tuning::back_to_back_streams_narrower says so (AVX-512). The walk's
// words are defined in docs/development.md ("The walk's words").
#ifndef TOLVEK_BACK_TO_BACK_H
#define TOLVEK_BACK_TO_BACK_H

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "lanes/common.h"
#include "pair_stream.h"
#include "triangle.h"

namespace tolvek {
namespace {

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
  // Where the layer's Tuning asks, an opaque copy of the output pointer
  // keeps GCC from reloading it from the stack in every iteration of the
  // two-row columns' loop.
  float *blocks_out = d;
#if defined(__GNUC__) && !defined(__clang__)
  if constexpr (Store::L::Tuning::back_to_back_pins_output && rows == 2) {
    __asm__("" : "+r"(blocks_out));
  }
#endif
  for (; k + width <= p; k += width) {
    back_to_back_block<Op, Store, rows>(x + k * rows, blocks_out + k * pairs,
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

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_BACK_TO_BACK_H
