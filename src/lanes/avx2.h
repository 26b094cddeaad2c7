// SPDX-License-Identifier: MIT
// AVX2 lanes: eight floats.
// The walk's words (straddle, run_left, inside, …) are defined in
// docs/development.md ("The walk's words").
#ifndef TOLVEK_LANES_AVX2_H
#define TOLVEK_LANES_AVX2_H

#include <type_traits>

#include "sse2.h"
#include "tuning.h"
#include "x86.h"

namespace tolvek {
namespace {

// AVX2's entries of the tuning table (tuning.h).
struct Avx2Tuning : DefaultTuning {
  // Two columns of four rows to a vector: one load, the permutes and the
  // operations serve both, faster in cache than the 128-bit forms one
  // column at a time.
  static constexpr bool four_rows_in_blocks = true;
};

struct Avx2Layer : X86Steps {
  static constexpr const char *name = "avx2";
  using vec = __m256;
  static constexpr index_t width = 8;
  using Straddle = StraddleOf<Avx2Layer>;
  // Columns of 4 to 7 rows, which hold no whole vector of eight pairs in
  // any run, in the 128-bit forms of the same instructions: without them
  // every pair of such a column is a single element.
  using Narrower = Sse2Layer;
  using Block = Sse2Layer;
  using Tuning = Avx2Tuning;

  static TOLVEK_INLINE vec broadcast(float value) { return _mm256_set1_ps(value); }
  static TOLVEK_INLINE vec load(const float *from) { return _mm256_loadu_ps(from); }
  static TOLVEK_INLINE vec sub(vec a, vec b) { return _mm256_sub_ps(a, b); }
  static TOLVEK_INLINE vec mul(vec a, vec b) {
    TOLVEK_X86_MUL("ps", a, b, "x");
    return a;
  }
  static TOLVEK_INLINE vec clear_sign(vec value) {
    return _mm256_and_ps(value, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
  }
  static TOLVEK_INLINE void store(float *out, vec value) { _mm256_storeu_ps(out, value); }
  static TOLVEK_INLINE void stream(float *out, vec value) { _mm256_stream_ps(out, value); }

  template <int... Index>
  static TOLVEK_INLINE vec permute(vec window) {
    return _mm256_permutevar8x32_ps(window, _mm256_setr_epi32(Index...));
  }
  template <int count>
  static TOLVEK_INLINE vec blend_prefix(vec first, vec rest) {
    return _mm256_blend_ps(rest, first, (1 << count) - 1);
  }
  template <int b>
  static TOLVEK_INLINE Block::vec block(vec value) {
    return _mm256_extractf128_ps(value, b);
  }

  static constexpr index_t straddle_needs(index_t run_left) { return width - run_left; }
  static constexpr bool straddle_prefers_inside = true;
  static constexpr bool straddle_gives_next = false;

  // Masked loads read only the lanes they keep (the others are neither read
  // nor able to fault), so each half can be loaded straight from where it
  // lies. The start of run i+1 needs no mask once the whole vector read for
  // it starts inside the column, i + 2 − run_left >= 0: the lanes before
  // run_left are then x_{i+2−run_left} … x_{i+1}, which the blend drops, and
  // a plain load folds into it. That form is taken where the caller
  // promises it (inside: the walk's runs from row width − 2 on) or the compiler
  // can decide the test (the straight-line code of triangle.h fixes i
  // and run_left). Inside, the end of run i comes without a mask too: the
  // column's last eight elements, rotated so that x_{n−run_left} lands in
  // lane 0: the load is the end pointer less a constant, cheaper than a
  // masked load.
  template <bool inside = false, class RunLeft = index_t>
  static TOLVEK_INLINE Straddle straddle(const float *end, index_t n, index_t i, RunLeft run_left,
                                         vec x_i, vec x_next) {
    // From the column's start: loads formed from end took GCC more
    // instructions.
    const float *const column = end - n;
    const index_t next_load = i + 2 - run_left;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i run_left_lanes = _mm256_set1_epi32(static_cast<int>(run_left));
    Straddle out{x_i, x_i, x_next};
    if (inside) {
      // Both blends take the mask of the lanes from run_left on, and lane l
      // of the last eight elements rotated by l − run_left (modulo 8) is
      // x_{n−run_left+l}.
      const __m256 from_next = _mm256_castsi256_ps(
          _mm256_cmpgt_epi32(_mm256_add_epi32(iota, _mm256_set1_epi32(1)), run_left_lanes));
      const __m256 last_eight = _mm256_permutevar8x32_ps(_mm256_loadu_ps(end - width),
                                                         _mm256_sub_epi32(iota, run_left_lanes));
      out.right = _mm256_blendv_ps(last_eight, _mm256_loadu_ps(column + next_load), from_next);
      out.left = _mm256_blendv_ps(x_i, x_next, from_next);
      return out;
    }
    const __m256i from_run_i = _mm256_cmpgt_epi32(run_left_lanes, iota);
    const __m256 run_end = _mm256_maskload_ps(column + n - run_left, from_run_i);
    if (__builtin_constant_p(next_load >= 0) && next_load >= 0) {
      // The same value with the blend's operands the other way round: the
      // form above, here too, cost GCC more on whole columns.
      out.right = _mm256_blendv_ps(_mm256_loadu_ps(column + next_load), run_end,
                                   _mm256_castsi256_ps(from_run_i));
    } else {
      const __m256i from_next = _mm256_xor_si256(from_run_i, _mm256_set1_epi32(-1));
      const __m256 next_run = _mm256_maskload_ps(column + next_load, from_next);
      out.right = _mm256_or_ps(run_end, next_run);  // masked-off lanes load as +0
    }
    if constexpr (std::is_integral_v<RunLeft>) {
      out.left = _mm256_blendv_ps(x_next, x_i, _mm256_castsi256_ps(from_run_i));
    } else {
      // run_left as a type (the straight-line code's): an immediate blend,
      // which keeps no mask in a register.
      out.left = blend_prefix<RunLeft::value>(x_i, x_next);
    }
    return out;
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_AVX2_H
