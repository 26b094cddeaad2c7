// SPDX-License-Identifier: MIT
// SSE2 lanes: four floats, the x86-64 baseline.
// The walk's words (straddle, run_left, inside, …) are defined in
// docs/development.md ("The walk's words").
#ifndef TOLVEK_LANES_SSE2_H
#define TOLVEK_LANES_SSE2_H

#include "tuning.h"
#include "x86.h"

namespace tolvek {
namespace {

// SSE2's entries of the tuning table (tuning.h).
struct Sse2Tuning : DefaultTuning {
  // Sixteen vectors per block of the run loop save loop control: faster
  // at 66 to 100 rows, in cache and beyond, than the default eight.
  static constexpr int long_block = 16;
  // One test of run_left per run in place of the straddle's branches in
  // every column: faster beyond the cache at 50 and 60 rows, where the
  // runs are short and the straddles many.
  static constexpr bool straddle_takes_fixed_run_left = true;
  // Whole columns up to 20 rows: from 17 on the run loop is slower in
  // cache here, unlike AVX2's. To pay for their code, the cached
  // column end is shorter, which cost no time measured; the streaming
  // one is longer, faster beyond the cache at 30 and 40 rows.
  static constexpr index_t whole_column_rows = 20;
  static constexpr index_t triangle_rows = 24;
  static constexpr index_t rewriting_rows = 40;
};

struct Sse2Layer : X86Steps {
  static constexpr const char *name = "sse2";
  using vec = __m128;
  static constexpr index_t width = 4;
  using Straddle = StraddleOf<Sse2Layer>;
  using Tuning = Sse2Tuning;

  static TOLVEK_INLINE vec broadcast(float value) { return _mm_set1_ps(value); }
  static TOLVEK_INLINE vec load(const float *from) { return _mm_loadu_ps(from); }
  static TOLVEK_INLINE vec sub(vec a, vec b) { return _mm_sub_ps(a, b); }
  static TOLVEK_INLINE vec mul(vec a, vec b) {
    TOLVEK_X86_MUL("ps", a, b, "x");
    return a;
  }
  static TOLVEK_INLINE vec clear_sign(vec value) {
    return _mm_and_ps(value, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  }
  static TOLVEK_INLINE void store(float *out, vec value) { _mm_storeu_ps(out, value); }
  // out is aligned to 16 bytes here: the walk aligns its vector stores.
  static TOLVEK_INLINE void stream(float *out, vec value) { _mm_stream_ps(out, value); }

  // Lane l of the result is lane Index_l of `window`.
  template <int... Index>
  static TOLVEK_INLINE vec permute(vec window) {
    constexpr int index[] = {Index...};
    return _mm_shuffle_ps(window, window, _MM_SHUFFLE(index[3], index[2], index[1], index[0]));
  }
  // The first `count` lanes from `first`, the others from `rest`.
  template <int count>
  static TOLVEK_INLINE vec blend_prefix(vec first, vec rest) {
    const __m128 mask = _mm_castsi128_ps(_mm_setr_epi32(count > 0 ? -1 : 0, count > 1 ? -1 : 0,
                                                        count > 2 ? -1 : 0, count > 3 ? -1 : 0));
    return _mm_or_ps(_mm_and_ps(mask, first), _mm_andnot_ps(mask, rest));
  }

  // Pairs run i+1 must hold for straddle() to stay inside the column.
  static constexpr index_t straddle_needs(index_t /*run_left*/) { return 4; }
  static constexpr bool straddle_prefers_inside = false;
  // x_{i+1} from the straddle's 8-byte load of x_i and x_{i+1}: a shuffle
  // in place of the walk's load and shuffle for run i+1's broadcast, faster
  // beyond the cache at 50 and 60 rows.
  static constexpr bool straddle_gives_next = true;

  // SSE2 has no masked load, so every load stays inside the column: run
  // i+1 must hold four pairs. x_i and x_{i+1} are neighbours in the column,
  // so one 8-byte load of both and one shuffle give every mix of them; the
  // right operand is built from the loads that need the fewest shuffles for
  // each run_left. The branches fold where run_left is fixed at compile time
  // (the straight-line code of triangle.h). Every address is the column's
  // end plus a shared position or a constant, the form the walk's loop
  // holds.
  template <bool /*inside*/ = false>
  static TOLVEK_INLINE Straddle straddle(const float *end, index_t n, index_t i, index_t run_left,
                                         vec /*x_i*/, vec /*x_next*/) {
    const float *const row = end + (i - n);
    const __m128i both = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row));
    Straddle out{};
    out.next = _mm_castsi128_ps(_mm_shuffle_epi32(both, _MM_SHUFFLE(1, 1, 1, 1)));
    if (run_left == 1) {
      // {x_i, x_{i+1}, x_{i+1}, x_{i+1}} against {x_{n−1}, x_{i+2}, x_{i+3}, x_{i+4}}.
      out.left = _mm_castsi128_ps(_mm_shuffle_epi32(both, _MM_SHUFFLE(1, 1, 1, 0)));
      out.right = _mm_move_ss(_mm_loadu_ps(row + 1), _mm_load_ss(end - 1));
    } else if (run_left == 2) {
      // {x_i, x_i, x_{i+1}, x_{i+1}} against {x_{n−2}, x_{n−1}, x_{i+2}, x_{i+3}}.
      out.left = _mm_castsi128_ps(_mm_shuffle_epi32(both, _MM_SHUFFLE(1, 1, 0, 0)));
      const __m128 run_end =
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(end - 2)));
      out.right = _mm_loadh_pi(run_end, reinterpret_cast<const __m64 *>(row + 2));
    } else {
      // {x_i, x_i, x_i, x_{i+1}} against {x_{n−3}, x_{n−2}, x_{n−1}, x_{i+2}}.
      out.left = _mm_castsi128_ps(_mm_shuffle_epi32(both, _MM_SHUFFLE(1, 0, 0, 0)));
      const __m128i run_end = _mm_castps_si128(_mm_loadu_ps(end - 4));
      const __m128i next_run = _mm_castps_si128(_mm_loadu_ps(row + 2));
      out.right =
          _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(run_end, 4), _mm_slli_si128(next_run, 12)));
    }
    return out;
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_SSE2_H
