// SPDX-License-Identifier: MIT
// AVX-512 lanes: sixteen floats, with mask registers.
// The walk's words (straddle, run_left, inside, …) are defined in
// docs/development.md ("The walk's words").
#ifndef TOLVEK_LANES_AVX512_H
#define TOLVEK_LANES_AVX512_H

#include <type_traits>

#include "avx2.h"
#include "tuning.h"
#include "x86.h"

namespace tolvek {
namespace {

// AVX-512's entries of the tuning table (tuning.h).
struct Avx512Tuning : DefaultTuning {
  // Four columns of four rows to a vector, faster in cache, as on AVX2.
  static constexpr bool four_rows_in_blocks = true;
  // Beyond the cache, two-row columns back to back stored at half
  // AVX2's rate in 64-byte vectors, and no faster at three rows.
  static constexpr bool back_to_back_streams_narrower = true;
  // GCC reloaded the output pointer from the stack in every iteration of
  // the cached two-row columns back to back once the cached lengths below
  // stood before the four-row blocks, and ran them far slower than
  // without those lengths.
  static constexpr bool back_to_back_pins_output = true;
  // GCC's cached columns of 14 and 15 rows in SSE2's 128-bit forms, not
  // AVX2's: there its 256-bit forms ran slower than the SSE2 library
  // itself (multfun_), and the 128-bit forms faster with both kernels.
  // Clang keeps AVX2's: its 128-bit forms won at 15 rows, but the build
  // that took them placed the streaming loop of four-row columns where
  // distfun_ ran slower.
  static constexpr bool caches_short_columns_narrowest([[maybe_unused]] index_t rows) {
#if defined(__clang__)
    return false;
#else
    return rows == 14 || rows == 15;
#endif
  }
};

struct Avx512Layer : X86Steps {
  static constexpr const char *name = "avx512";
  using vec = __m512;
  static constexpr index_t width = 16;
  using Straddle = StraddleOf<Avx512Layer>;
  // Columns of 8 to 15 rows in the 256-bit forms, and through those of
  // 4 to 7 in the 128-bit ones, as on AVX2.
  using Narrower = Avx2Layer;
  using Block = Sse2Layer;
  using Tuning = Avx512Tuning;

  static TOLVEK_INLINE vec broadcast(float value) { return _mm512_set1_ps(value); }
  static TOLVEK_INLINE vec load(const float *from) { return _mm512_loadu_ps(from); }
  static TOLVEK_INLINE vec sub(vec a, vec b) { return _mm512_sub_ps(a, b); }
  static TOLVEK_INLINE vec mul(vec a, vec b) {
    __asm__("vmulps %2, %1, %0" : "=v"(a) : "v"(a), "v"(b));
    return a;
  }
  static TOLVEK_INLINE vec clear_sign(vec value) {
    return _mm512_castsi512_ps(
        _mm512_and_si512(_mm512_castps_si512(value), _mm512_set1_epi32(0x7FFFFFFF)));
  }
  static TOLVEK_INLINE void store(float *out, vec value) { _mm512_storeu_ps(out, value); }
  // 64-byte non-temporal stores: one whole cache line each.
  static TOLVEK_INLINE void stream(float *out, vec value) { _mm512_stream_ps(out, value); }

  template <int... Index>
  static TOLVEK_INLINE vec permute(vec window) {
    constexpr int index[] = {Index...};
    const __m512i lanes = _mm512_set_epi32(
        index[15], index[14], index[13], index[12], index[11], index[10], index[9], index[8],
        index[7], index[6], index[5], index[4], index[3], index[2], index[1], index[0]);
    // The zero-masked form: GCC 12's unmasked one starts from an
    // "undefined" vector that -Wmaybe-uninitialized reports.
    return _mm512_maskz_permutexvar_ps(static_cast<__mmask16>(0xFFFF), lanes, window);
  }
  template <int count>
  static TOLVEK_INLINE vec blend_prefix(vec first, vec rest) {
    return _mm512_mask_blend_ps(static_cast<__mmask16>((1U << count) - 1U), rest, first);
  }
  template <int b>
  static TOLVEK_INLINE Block::vec block(vec value) {
    // Zero-masked, as permute above.
    return _mm512_maskz_extractf32x4_ps(static_cast<__mmask8>(0xFF), value, b);
  }

  static constexpr index_t straddle_needs(index_t run_left) { return width - run_left; }
  static constexpr bool straddle_prefers_inside = false;
  static constexpr bool straddle_gives_next = false;

  // The end of run i goes into the low lanes and the start of run i+1 is
  // merged over the rest by a masked load, which touches only its selected
  // lanes and cannot fault on the others. In the walk's run loop (run_left
  // known only at run time) the end of run i is the column's last sixteen
  // elements instead, rotated so that x_{n−run_left} lands in lane 0: a
  // plain load, inside the column wherever the loop runs (n > 20), where
  // the masked load ran slower beyond the cache at a few tens of rows. The
  // straight-line code (run_left as a type) keeps the masked load: the
  // plain one there was faster only on 16-row columns in cache, and with
  // it Clang's streamed columns of a few rows ran slower.
  template <bool /*inside*/ = false, class RunLeft = index_t>
  static TOLVEK_INLINE Straddle straddle(const float *end, index_t n, index_t i, RunLeft run_left,
                                         vec x_i, vec x_next) {
    // From the column's start, as on AVX2.
    const float *const column = end - n;
    Straddle out{x_i, x_i, x_next};
    const __mmask16 from_run_i = static_cast<__mmask16>((1U << run_left) - 1U);
    const __mmask16 from_next = static_cast<__mmask16>(~from_run_i);
    vec run_end;
    if constexpr (std::is_integral_v<RunLeft>) {
      const __m512i rotation =
          _mm512_sub_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                           _mm512_set1_epi32(static_cast<int>(run_left)));
      // Zero-masked, as permute above.
      run_end = _mm512_maskz_permutexvar_ps(static_cast<__mmask16>(0xFFFF), rotation,
                                            _mm512_loadu_ps(end - width));
    } else {
      run_end = _mm512_maskz_loadu_ps(from_run_i, column + n - run_left);
    }
    out.right = _mm512_mask_loadu_ps(run_end, from_next, column + i + 2 - run_left);
    out.left = _mm512_mask_blend_ps(from_run_i, x_next, x_i);
    return out;
  }
};

}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_AVX512_H
