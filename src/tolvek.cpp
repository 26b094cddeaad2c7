// The two entry points and the pair walk behind them.
//
// Everything below the entry points is forced inline: each exported function
// is one self-contained body that calls nothing (no libc, no helpers), so the
// library needs no runtime beyond the loader and cannot be slowed or broken by
// symbol interposition.

#include "tolvek.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#define TOLVEK_INLINE inline __attribute__((always_inline))

namespace {

// Every element offset is formed in 64 bits: n·p, pair rows and
// (p − 1)·ldd all exceed 32 bits for sizes the 32-bit arguments allow.
using index_t = int64_t;

// Outputs at least this large are written with non-temporal stores: they do
// not fit the last-level cache anyway, and streaming them avoids reading every
// destination line from memory before overwriting it.
constexpr index_t kStreamBytes = index_t{8} << 20;

// Element operations. Each lane is one IEEE single operation on its own two
// inputs; the sign clear is a bit operation, so NaNs keep their payload. The
// operand order of the subtraction is kept (a − b, never b − a): it decides
// the rounding under directed modes and which NaN payload survives.
struct AbsDiff {
  static TOLVEK_INLINE __m128 lanes(__m128 a, __m128 b) {
    return _mm_and_ps(_mm_sub_ps(a, b), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  }
  static TOLVEK_INLINE __m128 lane0(__m128 a, __m128 b) {
    return _mm_and_ps(_mm_sub_ss(a, b), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  }
#if defined(__AVX2__)
  static TOLVEK_INLINE __m256 lanes(__m256 a, __m256 b) {
    return _mm256_and_ps(_mm256_sub_ps(a, b), _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
  }
#endif
};

struct Product {
  static TOLVEK_INLINE __m128 lanes(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
  static TOLVEK_INLINE __m128 lane0(__m128 a, __m128 b) { return _mm_mul_ss(a, b); }
#if defined(__AVX2__)
  static TOLVEK_INLINE __m256 lanes(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
#endif
};

// Store policies. Streaming needs a destination aligned to the vector, which
// the column writer establishes before its main loop.
struct CachedStore {
  static TOLVEK_INLINE void put(float *out, __m128 value) { _mm_storeu_ps(out, value); }
#if defined(__AVX2__)
  static TOLVEK_INLINE void put(float *out, __m256 value) { _mm256_storeu_ps(out, value); }
#endif
  static TOLVEK_INLINE void put_one(float *out, __m128 value) { _mm_store_ss(out, value); }
  static TOLVEK_INLINE void finish() {}
};

struct StreamingStore {
  static TOLVEK_INLINE void put(float *out, __m128 value) { _mm_stream_ps(out, value); }
#if defined(__AVX2__)
  static TOLVEK_INLINE void put(float *out, __m256 value) { _mm256_stream_ps(out, value); }
#endif
  // Single elements are streamed too (movnti): a cached store into a line
  // that is being write-combined forces a partial-line write to memory.
  static TOLVEK_INLINE void put_one(float *out, __m128 value) {
    _mm_stream_si32(reinterpret_cast<int *>(out), _mm_cvtsi128_si32(_mm_castps_si128(value)));
  }
  // Orders the write-combined stores before anything the caller does next.
  static TOLVEK_INLINE void finish() { _mm_sfence(); }
};

// Vector shapes. `straddle` builds the vector whose first run_left lanes
// (0 < run_left < width) are the last pairs of run i and whose other lanes
// are the first pairs of run i+1, or returns false when run i+1 is too short
// for that (only within the last few runs of a column).
struct Sse2Lanes {
  using vec = __m128;
  static constexpr index_t width = 4;
  static TOLVEK_INLINE vec broadcast(float value) { return _mm_set1_ps(value); }
  static TOLVEK_INLINE vec load(const float *from) { return _mm_loadu_ps(from); }

  // SSE2 has no masked load, so both loads must stay inside the column: its
  // last four elements, and four from i+2, which needs run i+1 to hold four
  // pairs. The lanes are then shifted into place.
  static TOLVEK_INLINE bool straddle(const float *column, index_t n, index_t i, index_t run_left,
                                     vec x_i, vec x_next, vec &left, vec &right) {
    if (n - (i + 2) < 4) {
      return false;
    }
    const __m128i run_end = _mm_castps_si128(_mm_loadu_ps(column + n - 4));
    const __m128i next_run = _mm_castps_si128(_mm_loadu_ps(column + i + 2));
    if (run_left == 1) {
      left = _mm_move_ss(x_next, x_i);
      right =
          _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(run_end, 12), _mm_slli_si128(next_run, 4)));
    } else if (run_left == 2) {
      left = _mm_shuffle_ps(x_i, x_next, _MM_SHUFFLE(0, 0, 0, 0));
      right =
          _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(run_end, 8), _mm_slli_si128(next_run, 8)));
    } else {
      left = _mm_shuffle_ps(x_i, _mm_move_ss(x_i, x_next), _MM_SHUFFLE(0, 1, 0, 0));
      right =
          _mm_castsi128_ps(_mm_or_si128(_mm_srli_si128(run_end, 4), _mm_slli_si128(next_run, 12)));
    }
    return true;
  }
};

#if defined(__AVX2__)
struct Avx2Lanes {
  using vec = __m256;
  static constexpr index_t width = 8;
  static TOLVEK_INLINE vec broadcast(float value) { return _mm256_set1_ps(value); }
  static TOLVEK_INLINE vec load(const float *from) { return _mm256_loadu_ps(from); }

  // Masked loads read only the lanes they keep (the others are neither read
  // nor able to fault), so each half is loaded straight from where it lies.
  static TOLVEK_INLINE bool straddle(const float *column, index_t n, index_t i, index_t run_left,
                                     vec x_i, vec x_next, vec &left, vec &right) {
    if (n - (i + 2) < 8 - run_left) {
      return false;
    }
    const __m256i from_run_i = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(run_left)),
                                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i from_next = _mm256_xor_si256(from_run_i, _mm256_set1_epi32(-1));
    const __m256 run_end = _mm256_maskload_ps(column + n - run_left, from_run_i);
    const __m256 next_run = _mm256_maskload_ps(column + i + 2 - run_left, from_next);
    right = _mm256_or_ps(run_end, next_run);  // masked-off lanes load as +0
    left = _mm256_blendv_ps(x_next, x_i, _mm256_castsi256_ps(from_run_i));
    return true;
  }
};
using Lanes = Avx2Lanes;
#else
using Lanes = Sse2Lanes;
#endif

template <class Op, class Store>
TOLVEK_INLINE void put_pair(const float *x_i, const float *x_j, float *out) {
  Store::put_one(out, Op::lane0(_mm_load_ss(x_i), _mm_load_ss(x_j)));
}

// One element at a time along the pair stream of a column, from pair (i, j)
// on; leaves (i, j) and out at the next pair.
template <class Op, class Store>
TOLVEK_INLINE void put_pairs(const float *__restrict column, index_t n, index_t &i, index_t &j,
                             index_t count, float *__restrict &out) {
  for (; count > 0; --count) {
    put_pair<Op, Store>(column + i, column + j, out++);
    if (++j == n) {
      ++i;
      j = i + 1;
    }
  }
}

// The walk exactly as documented: pair by pair, feature by feature, one load
// of each operand right before its store. Used when d overlaps x, where a
// later read can see an earlier store and so the order itself is the result.
// No restrict here: the compiler must keep every load after every earlier
// store.
template <class Op>
TOLVEK_INLINE void ordered_walk(const float *x, index_t n, index_t p, index_t column_stride,
                                float *d) {
  index_t pair_base = 0;
  for (index_t i = 0; i + 1 < n; ++i) {
    for (index_t j = i + 1; j < n; ++j) {
      float *pair_row = d + pair_base + (j - i - 1);
      for (index_t k = 0; k < p; ++k) {
        put_pair<Op, CachedStore>(x + i + k * n, x + j + k * n, pair_row + k * column_stride);
      }
    }
    pair_base += n - 1 - i;
  }
}

// Writes `count` consecutive pair rows of one feature, starting at pair
// (i, j) (0-based, i < j), to out[0 .. count). `column` is that feature's
// column of x. The pairs of one i form a run op(x_i, x_j), j = i+1 … n−1, so
// the reads are unit stride; the writes are one contiguous stream that
// crosses from run to run without a break. Vectors are aligned to the output,
// and a vector that straddles two runs is assembled from both, so short runs
// cost no scalar work beyond the last few pairs of the column.
template <class Op, class Store>
TOLVEK_INLINE void write_pair_rows(const float *__restrict column, index_t n, index_t i, index_t j,
                                   index_t count, float *__restrict out) {
  using vec = Lanes::vec;
  constexpr index_t width = Lanes::width;

  // Scalar steps up to the first vector-aligned element of out (none when
  // out is not even float-aligned, where only unaligned stores are used).
  const uintptr_t address = reinterpret_cast<uintptr_t>(out);
  index_t head =
      (address % 4 == 0) ? static_cast<index_t>((0 - (address / 4)) % uintptr_t{width}) : 0;
  if (head > count) {
    head = count;
  }
  put_pairs<Op, Store>(column, n, i, j, head, out);
  count -= head;

  // Per run: the whole vectors strictly inside it, four at a time, then the
  // one vector that ends it and, unless it ends exactly, starts the next.
  // Every caller asks for the pairs up to the column's last, (n−2, n−1), so
  // the runs themselves bound the loop and no count is kept per vector; it
  // stops a few pairs before the end, where the runs become too short.
  float *const vectors_start = out;
  vec x_i = Lanes::broadcast(column[i]);
  for (;;) {
    const index_t run_left = n - j;  // pairs of run i still to write, from j
    if (run_left > width) {
      index_t vectors = (run_left - 1) / width;
      for (; vectors >= 4; vectors -= 4) {
        Store::put(out, Op::lanes(x_i, Lanes::load(column + j)));
        Store::put(out + width, Op::lanes(x_i, Lanes::load(column + j + width)));
        Store::put(out + 2 * width, Op::lanes(x_i, Lanes::load(column + j + 2 * width)));
        Store::put(out + 3 * width, Op::lanes(x_i, Lanes::load(column + j + 3 * width)));
        out += 4 * width;
        j += 4 * width;
      }
      for (; vectors > 0; --vectors) {
        Store::put(out, Op::lanes(x_i, Lanes::load(column + j)));
        out += width;
        j += width;
      }
    }
    const index_t last = n - j;  // 1 … width pairs end run i; 0: no pairs left
    if (last == 0) {
      break;
    }
    const vec x_next = Lanes::broadcast(column[i + 1]);
    vec left = x_i;
    vec right;
    if (last == width) {
      right = Lanes::load(column + j);
    } else if (!Lanes::straddle(column, n, i, last, x_i, x_next, left, right)) {
      break;
    }
    Store::put(out, Op::lanes(left, right));
    ++i;
    j = i + 1 + (width - last);
    x_i = x_next;
    if (j == n) {  // wide vectors can take all of a short run i+1 as well
      ++i;
      j = i + 1;
      x_i = Lanes::broadcast(column[i]);
    }
    out += width;
  }
  put_pairs<Op, Store>(column, n, i, j, count - (out - vectors_start), out);
}

// Fills d as the documented walk leaves it, storing every surviving element
// exactly once. With column stride s and N pairs:
//   s >= N      columns are disjoint: every column gets all N pair rows;
//   0 < s < N   column k starts inside column k−1, and the walk's later write
//               (the larger pair row, i.e. the smaller k) wins: column 0 keeps
//               all N rows, every later column only its last s rows;
//   s == 0      all features of a pair share one element: the last one wins.
// The surviving elements of the overlapping layouts form one contiguous span.
template <class Op, class Store>
TOLVEK_INLINE void write_layout(const float *__restrict x, index_t n, index_t p,
                                index_t column_stride, index_t pairs, float *__restrict d) {
  if (column_stride == 0) {
    write_pair_rows<Op, Store>(x + (p - 1) * n, n, 0, 1, pairs, d);
  } else if (column_stride >= pairs) {
    for (index_t k = 0; k < p; ++k) {
      write_pair_rows<Op, Store>(x + k * n, n, 0, 1, pairs, d + k * column_stride);
    }
  } else {
    write_pair_rows<Op, Store>(x, n, 0, 1, pairs, d);
    // Pair (i, j) of the first surviving row, pairs − s, of later columns.
    index_t first_row = pairs - column_stride;
    index_t i = 0;
    while (first_row >= n - 1 - i) {
      first_row -= n - 1 - i;
      ++i;
    }
    const index_t j = i + 1 + first_row;
    for (index_t k = 1; k < p; ++k) {
      write_pair_rows<Op, Store>(x + k * n, n, i, j, column_stride,
                                 d + k * column_stride + (pairs - column_stride));
    }
  }
  Store::finish();
}

template <class Op>
TOLVEK_INLINE void pair_kernel(const float *x, int32_t rows, int32_t features, int32_t leading,
                               float *d) {
  if (rows <= 1 || features <= 0) {
    return;
  }
  const index_t n = rows;
  const index_t p = features;
  const index_t column_stride = leading > 0 ? leading : 0;
  const index_t pairs = n * (n - 1) / 2;
  const index_t written_span = pairs + (p - 1) * column_stride;

  const uintptr_t x_begin = reinterpret_cast<uintptr_t>(x);
  const uintptr_t x_end = x_begin + static_cast<uintptr_t>(n * p) * sizeof(float);
  const uintptr_t d_begin = reinterpret_cast<uintptr_t>(d);
  const uintptr_t d_end = d_begin + static_cast<uintptr_t>(written_span) * sizeof(float);
  if (d_begin < x_end && x_begin < d_end) {
    ordered_walk<Op>(x, n, p, column_stride, d);
    return;
  }

  const index_t stored = column_stride >= pairs ? pairs * p : written_span;
  if (stored * static_cast<index_t>(sizeof(float)) >= kStreamBytes && d_begin % 4 == 0) {
    write_layout<Op, StreamingStore>(x, n, p, column_stride, pairs, d);
  } else {
    write_layout<Op, CachedStore>(x, n, p, column_stride, pairs, d);
  }
}

}  // namespace

// The sizes are read once, here, into values: nothing after this point looks
// at *n, *p or *ldd again, even though d may overlap them.
extern "C" void distfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d) {
  const int32_t rows = *n;
  const int32_t features = *p;
  const int32_t leading = *ldd;
  pair_kernel<AbsDiff>(x, rows, features, leading, d);
}

extern "C" void multfun_(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d) {
  const int32_t rows = *n;
  const int32_t features = *p;
  const int32_t leading = *ldd;
  pair_kernel<Product>(x, rows, features, leading, d);
}

#if defined(_WIN32)
// The loader's attach and detach notifications: nothing to set up or tear
// down, so every one of them succeeds. Not exported (the .def lists only the
// two kernels).
extern "C" int __stdcall DllMain(void * /*module*/, unsigned long /*reason*/, void * /*reserved*/) {
  return 1;
}
#endif
