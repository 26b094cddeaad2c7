// SPDX-License-Identifier: MIT
// The tuning table: how the walk is tuned for a layer, apart from what its
// instruction set can do (lanes/common.h's contract). Each layer's Tuning
// derives from DefaultTuning and overrides what its timings chose, and
// stands in the layer's file apart from its operations, so that the whole
// of one layer's tuning stands in one place.
#ifndef TOLVEK_LANES_TUNING_H
#define TOLVEK_LANES_TUNING_H

#include "common.h"

namespace tolvek {
namespace {

// The defaults (the figures behind each entry are in docs/performance.md).
// The lean builds cap the two row counts of the straight-line code below
// (TOLVEK_WHOLE_COLUMN_ROWS and TOLVEK_TRIANGLE_ROWS, triangle.h).
struct DefaultTuning {
  // Vectors per iteration of the runs' main loop. Longer blocks save loop
  // control on long runs but add a test per run that short ones pay for:
  // on AVX2 that test costs more than 16 save at the common row counts,
  // and the portable layer's four-float vectors spill at 16.
  static constexpr int long_block = 8;
  // Columns of at most this many rows are written whole as straight-line
  // code, one instance per count of rows and, for streaming stores, per
  // output alignment. Each count beyond 16 costs the wide layers more code
  // than any other entry here, and on AVX2 the run loop is as fast there.
  static constexpr index_t whole_column_rows = 16;
  // Rows at each long column's end that the streaming walk writes as
  // straight-line code, one instance per output alignment: fewer left
  // AVX-512 slower beyond the cache at a few tens of rows, and more cost
  // code for no time measured on AVX2 and AVX-512.
  static constexpr index_t triangle_rows = 20;
  // Rows at each column's end that the cached walk writes as one unrolled
  // sequence (cached_walk.h), and how many of them share one entry test.
  // Its runs cost fewer instructions per float than the run loop's, so it
  // takes more rows than the streaming walk's end, for a larger library:
  // with half as many, SSE2 was slower in cache at a few tens of rows.
  // Columns shorter than that, and outputs that start inside it, enter
  // part-way, testing the entry once per chunk of rows: a test per row
  // made the longer end cost more at short columns.
  static constexpr index_t rewriting_rows = 48;
  static constexpr index_t rewriting_chunk = 8;
  // Whether the run loop tests run_left once per run and passes it as a
  // std::integral_constant (for a straddle that branches on it).
  static constexpr bool straddle_takes_fixed_run_left = false;
  // Whether columns of two and three rows back to back take the Narrower
  // layer's vectors when they stream.
  static constexpr bool back_to_back_streams_narrower = false;
  // Whether the loop of two-row columns back to back starts from an opaque
  // copy of its output pointer (GCC only), so that the pointer stays in a
  // register.
  static constexpr bool back_to_back_pins_output = false;
  // Whether cached columns of four rows go one to each four-lane block of
  // the layer's vectors (a layer that has Block, above), in place of one
  // at a time in the narrowest vectors.
  static constexpr bool four_rows_in_blocks = false;
  // Whether cached whole columns of this many rows, which a layer with two
  // narrower layers writes in its Narrower layer's vectors, go in that
  // layer's own Narrower vectors instead.
  static constexpr bool caches_short_columns_narrowest(index_t /*rows*/) { return false; }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_TUNING_H
