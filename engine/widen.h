// SPDX-License-Identifier: MIT
// A block's float32 terms widened into R's doubles.
#ifndef TOLVEK_ENGINE_WIDEN_H
#define TOLVEK_ENGINE_WIDEN_H

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek_engine {

// count floats to doubles, front to back. Each group of four floats is read
// before the doubles that may overwrite it are stored, which makes the
// widening safe in place, where the floats lie in the second half of the
// doubles' own memory: double e overwrites floats 2e - count and
// 2e - count + 1, which were read before. The doubles go out with streaming
// stores where the platform has them: they are not read again here.
inline void widen(const float *from, double *to, int64_t count) {
  int64_t e = 0;
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(to) % 16 != 0 && count > 0) {
    to[0] = from[0];
    e = 1;
  }
  for (; e + 4 <= count; e += 4) {
    const __m128 four = _mm_loadu_ps(from + e);
    _mm_stream_pd(to + e, _mm_cvtps_pd(four));
    _mm_stream_pd(to + e + 2, _mm_cvtps_pd(_mm_movehl_ps(four, four)));
  }
  _mm_sfence();
#endif
  for (; e < count; ++e) {
    float value;
    // Read as bytes: the compiler must keep it before the double stores
    // that overwrite it later.
    memcpy(&value, from + e, sizeof value);
    to[e] = value;
  }
}

}  // namespace tolvek_engine

#endif  // TOLVEK_ENGINE_WIDEN_H
