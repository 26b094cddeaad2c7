// SPDX-License-Identifier: MIT
// Four-row blocks: disjoint columns (ldd >= N) of n = 4 rows with cached
// stores, one column to each four-lane block of the layer's vectors.
// Chosen where the layer's Tuning::four_rows_in_blocks says so (AVX2 and
// AVX-512, whose Block is the SSE2 layer); elsewhere such columns are
// whole columns in the narrowest vectors (whole_columns.h), and with
// streaming stores they are too, as each block's two stores overlap. The
// walk's words are defined in docs/development.md ("The walk's words").
#ifndef TOLVEK_FOUR_ROW_BLOCKS_H
#define TOLVEK_FOUR_ROW_BLOCKS_H

#include <stddef.h>

#include <utility>

#include "lanes/common.h"
#include "pair_stream.h"
#include "whole_columns.h"

namespace tolvek {
namespace {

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

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_FOUR_ROW_BLOCKS_H
