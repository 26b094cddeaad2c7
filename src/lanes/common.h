// SPDX-License-Identifier: MIT
// What every layer shares: the index type and the inlining rule (which the
// walk uses as well), and the single-element steps that plain C++ already
// does exactly.
#ifndef TOLVEK_LANES_COMMON_H
#define TOLVEK_LANES_COMMON_H

#include <stdint.h>
#include <string.h>

#define TOLVEK_INLINE inline __attribute__((always_inline))

// The layers and the walk have internal linkage on purpose: the tests
// compile one translation unit per instruction set, each with its own
// target flags, and none of them may pick up another's copy of an inline
// function at link time.
namespace tolvek {
namespace {

// Every element offset is formed in 64 bits: n·p, pair rows and
// (p − 1)·ldd all exceed 32 bits for sizes the 32-bit arguments allow.
using index_t = int64_t;

// Every layer L provides, for its vector type L::vec of L::width floats:
//   broadcast, load (unaligned), sub, mul, clear_sign, store (unaligned;
//   any byte address where stores_at_any_address), the same steps for
//   single elements (sub_one, mul_one, clear_sign_one, store_one), and
//   permute<Index...>(window): lane l is lane Index_l of window, with
//   compile-time lanes, for the column ends;
//   streams, pins_operand_order and stores_at_any_address (see
//   ScalarSteps).
// A layer with non-temporal stores (streams) also provides what the
// streaming walk needs: stream (aligned to the vector) and stream_one,
// fence, blend_prefix<count>(first, rest): the first `count` lanes of
// first, the others of rest, and
//   straddle<inside>(end, n, i, run_left, x_i, x_next): the vector that
//   straddles two pair runs of the column of n elements that ends at end
//   (row i at end + (i − n), the form in which the walk's loop keeps its
//   pointers). Its first run_left lanes (0 < run_left < width) hold x_i
//   against the last pairs of run i, the rest x_{i+1} against the first
//   pairs of run i+1, as operand pairs {left, right}, and x_{i+1} in
//   every lane as next: x_next, or where straddle_gives_next the layer's
//   own from the loads it already makes (it then ignores x_next, and the
//   walk makes no broadcast for it). Run i+1 must hold at least
//   straddle_needs(run_left) pairs: the loads may reach that far into it.
//   Only the last few runs of a column hold fewer, and those are the
//   straight-line code's. With inside = true the caller also promises
//   i >= width − 2, so that a load for run i+1 may start as far back as
//   x_{i+2−run_left} and still lie inside the column;
//   straddle_prefers_inside says whether the layer has a cheaper form for
//   that (the walk then takes its first runs apart). The straight-line
//   code passes run_left as a std::integral_constant, which converts to
//   index_t where a layer has no use for the type;
//   Narrower: the layer of the same instruction set's narrower vectors
//   (void where there is none), which writes the columns shorter than
//   one of this layer's vectors.
// A layer whose vectors are made of four-lane blocks may provide Block,
// the layer of one such block, and block<b>(value): block b of value as
// a Block::vec.
// Multiplications keep x(i,k) as the first operand wherever the target's
// NaN result depends on the order.

// How the walk is tuned for a layer, apart from what its instruction set
// can do: every layer's Tuning derives from this table and overrides what
// its timings chose, so that the whole of one layer's tuning stands in one
// place (the figures behind each entry are in docs/performance.md). The
// lean builds cap the two row counts of the streaming walk below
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
  // Whether cached columns of four rows go one to each four-lane block of
  // the layer's vectors (a layer that has Block, above), in place of one
  // at a time in the narrowest vectors.
  static constexpr bool four_rows_in_blocks = false;
};

// What Layer::straddle returns.
template <class Layer>
struct StraddleOf {
  typename Layer::vec left;
  typename Layer::vec right;
  typename Layer::vec next;  // x_{i+1} in every lane, for run i+1
};

// Single-element steps in plain C++. A subtraction cannot be reordered, and
// the sign clear is a bit operation, so NaNs keep their payload. Elements
// go through memcpy: d need not be aligned to a float.
struct ScalarSteps {
  // Whether stream() is a non-temporal store; where it is not, large
  // outputs take the cached stores' walk too.
  static constexpr bool streams = false;
  // Whether every product keeps x(i,k) as the first operand of an
  // instruction whose NaN result depends on the order.
  static constexpr bool pins_operand_order = false;
  // Whether store() takes any byte address; where not, the boundary writes
  // an output that is not aligned to a float one element at a time.
  static constexpr bool stores_at_any_address = false;
  // No narrower vectors: columns shorter than one vector are single
  // elements.
  using Narrower = void;
  using Tuning = DefaultTuning;
  static TOLVEK_INLINE float sub_one(float a, float b) { return a - b; }
  static TOLVEK_INLINE float clear_sign_one(float value) {
    uint32_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    bits &= 0x7FFFFFFFU;
    memcpy(&value, &bits, sizeof value);
    return value;
  }
  static TOLVEK_INLINE void store_one(float *out, float value) {
    memcpy(out, &value, sizeof value);
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_COMMON_H
