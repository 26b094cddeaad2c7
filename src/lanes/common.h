// SPDX-License-Identifier: MIT
// What every layer shares: the index type and the inlining rule (which the
// walk uses as well), the lane contract every layer meets, and the
// single-element steps that plain C++ already does exactly. The tuning
// table, apart from what the layers can do, is tuning.h. The walk's words
// (straddle, run_left, inside, narrower, …) are defined in
// docs/development.md ("The walk's words").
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

// The lane contract: what every layer L provides, one line each. Lane l
// of a result is computed from lane l of the operands alone unless the
// line says otherwise. (ScalarSteps) marks what ScalarSteps, below,
// provides for a layer that derives from it.
//
// Every layer:
//   vec                             the vector type, width floats
//   index_t width                   lanes in a vec
//   const char *name                the layer's name, as the tests print it
//   Tuning                          the layer's entries of the tuning table (tuning.h)
//   Narrower                        the same instruction set's layer of narrower vectors, for
//                                   columns shorter than one vec; void where there is none
//   bool streams                    whether stream() is a non-temporal store (ScalarSteps)
//   bool pins_operand_order         whether mul keeps a first wherever the NaN result depends
//                                   on the order (ScalarSteps)
//   bool stores_at_any_address      whether store() takes any byte address (ScalarSteps)
//   vec broadcast(float v)          returns v in every lane
//   vec load(const float *p)        returns p[0 .. width), p at any float (unaligned)
//   vec sub(vec a, vec b)           returns a[l] − b[l]
//   vec mul(vec a, vec b)           returns a[l] · b[l], a the first operand
//   vec clear_sign(vec a)           returns a[l] with its sign bit cleared
//   void store(float *p, vec a)     p[0 .. width) = a, p at any float (any byte where
//                                   stores_at_any_address)
//   vec permute<Index...>(vec a)    returns a[Index_l] in lane l, Index fixed at compile time
//   float sub_one(float, float), float mul_one(float, float), float clear_sign_one(float),
//   void store_one(float *p, float) the same for single elements (ScalarSteps)
//
// A layer that streams (streams is true) also, for the streaming walk and
// the short-column forms:
//   void stream(float *p, vec a)    non-temporal store of a to p, p aligned to the vector
//   void stream_one(float *p, float v)  non-temporal store of one element
//   void fence()                    orders the streamed stores before what the caller does next
//   vec blend_prefix<count>(vec a, vec b)  returns a[l] for l < count, else b[l]
//   Straddle                        StraddleOf<L>: the operand pairs {left, right} and next
//   Straddle straddle<inside>(end, n, i, run_left, x_i, x_next)  the vector that straddles
//                                   runs i and i+1 (below)
//   index_t straddle_needs(index_t run_left)  pairs run i+1 must hold for straddle()
//   bool straddle_prefers_inside    whether straddle<true> costs less (the walk then takes
//                                   the runs from row width − 2 on apart)
//   bool straddle_gives_next        whether straddle() makes next from its own loads (it then
//                                   ignores x_next, and the walk makes no broadcast for it)
//
// A layer whose vectors are made of four-lane blocks may provide, for
// four-row blocks:
//   Block                           the layer of one four-lane block
//   Block::vec block<b>(vec a)      returns block b of a
//
// straddle(end, n, i, run_left, x_i, x_next), for the column of n elements
// that ends at end (row i at end + (i − n), the form in which the walk's
// loop keeps its pointers): its first run_left lanes (0 < run_left <
// width) hold x_i against the last pairs of run i, the rest x_{i+1}
// against the first pairs of run i+1, and next holds x_{i+1} in every
// lane. Run i+1 must hold at least straddle_needs(run_left) pairs: the
// loads may reach that far into it. Only the last few runs of a column
// hold fewer, and those are the straight-line code's. With inside = true
// the caller also promises i >= width − 2, so that a load for run i+1 may
// start as far back as x_{i+2−run_left} and still lie inside the column.
// The straight-line code passes run_left as a std::integral_constant,
// which converts to index_t where a layer has no use for the type.
//
// Multiplications keep x(i,k) as the first operand wherever the target's
// NaN result depends on the order.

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
