// SPDX-License-Identifier: MIT
#include "convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek_engine {
namespace {

// R's NA_integer_: the smallest int.
constexpr int32_t kRIntegerNa = std::numeric_limits<int32_t>::min();

// An element at any byte address, in either byte order.
template <typename T>
T load(const char *from, bool swapped) {
  static_assert(std::is_trivially_copyable<T>::value, "loaded as bytes");
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, from, sizeof(T));
  if (swapped) {
    for (size_t b = 0; b < sizeof(T) / 2; ++b) {
      const unsigned char low = bytes[b];
      bytes[b] = bytes[sizeof(T) - 1 - b];
      bytes[sizeof(T) - 1 - b] = low;
    }
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// IEEE half precision to single: exact, NaN payloads kept as numpy keeps them.
float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000U) << 16;
  const uint32_t exponent = (half >> 10) & 0x1FU;
  const uint32_t mantissa = half & 0x3FFU;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24F;  // exact
    return sign != 0 ? -magnitude : magnitude;
  }
  const uint32_t bits = exponent == 0x1FU ? sign | 0x7F800000U | (mantissa << 13)
                                          : sign | ((exponent + 112U) << 23) | (mantissa << 13);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// One element kind: how it is stored, how it becomes a float with and
// without its shift, and whether it is finite (integers always are).
struct Float32 {
  using Stored = float;
  using Wide = double;
  static float round(Stored v) { return v; }
  static float shifted(Stored v, Wide s) { return static_cast<float>(static_cast<Wide>(v) - s); }
  static bool finite(Stored v) { return std::isfinite(v); }
};
struct Float64 {
  using Stored = double;
  using Wide = double;
  static float round(Stored v) { return static_cast<float>(v); }
  static float shifted(Stored v, Wide s) { return static_cast<float>(v - s); }
  static bool finite(Stored v) { return std::isfinite(v); }
};
struct LongDouble {
  using Stored = long double;
  using Wide = long double;
  static float round(Stored v) { return static_cast<float>(v); }
  static float shifted(Stored v, Wide s) { return static_cast<float>(v - s); }
  static bool finite(Stored v) { return std::isfinite(v); }
};
struct Float16 {
  using Stored = uint16_t;
  using Wide = double;
  static float round(Stored v) { return half_to_float(v); }
  static float shifted(Stored v, Wide s) {
    return static_cast<float>(static_cast<double>(half_to_float(v)) - s);
  }
  static bool finite(Stored v) { return (v & 0x7C00U) != 0x7C00U; }
};
// R's integers and logicals: NA becomes NaN; the shift is a double, in
// which an int less any double is exact before the one rounding to float.
struct RInteger {
  using Stored = int32_t;
  using Wide = double;
  static float round(Stored v) {
    return v == kRIntegerNa ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
  }
  static float shifted(Stored v, Wide s) {
    return v == kRIntegerNa ? std::numeric_limits<float>::quiet_NaN()
                            : static_cast<float>(static_cast<double>(v) - s);
  }
  static bool finite(Stored v) { return v != kRIntegerNa; }
};
// Integers with an integer shift of their own signedness, 64 bits wide:
// x - s is exact as an unsigned distance (below 2^64), rounded once, and
// its sign put back.
template <typename T>
struct Integer {
  using Stored = T;
  using Wide = typename std::conditional<std::is_signed<T>::value, int64_t, uint64_t>::type;
  static float round(Stored v) { return static_cast<float>(v); }
  static float shifted(Stored v, Wide s) {
    // int8 data: the sign extension is meant.
    const Wide wide = static_cast<Wide>(v);  // NOLINT(bugprone-signed-char-misuse)
    const bool above = wide >= s;
    const uint64_t distance = above ? static_cast<uint64_t>(wide) - static_cast<uint64_t>(s)
                                    : static_cast<uint64_t>(s) - static_cast<uint64_t>(wide);
    const float magnitude = static_cast<float>(distance);
    return above ? magnitude : -magnitude;
  }
  static bool finite(Stored /*v*/) { return true; }
};
struct Bool {
  using Stored = uint8_t;
  using Wide = int64_t;
  static float round(Stored v) { return v != 0 ? 1.0F : 0.0F; }
  static float shifted(Stored v, Wide s) { return Integer<int64_t>::shifted(v != 0 ? 1 : 0, s); }
  static bool finite(Stored /*v*/) { return true; }
};

template <typename Wide>
bool finite_shift(Wide shift) {
  if constexpr (std::is_floating_point<Wide>::value) {
    return std::isfinite(shift);
  } else {
    return true;
  }
}

// The generic walk, down each column, for any strides, byte order, shift
// and mask. Counts the finite values (less a finite shift) that became
// infinite: only a value whose float is infinite is looked at again.
template <typename Kind>
int64_t convert_columns(const tolvek_source &source, int64_t first, int64_t count, float *out) {
  using Stored = typename Kind::Stored;
  using Wide = typename Kind::Wide;
  const bool swapped = source.byte_swapped != 0;
  const char *data = static_cast<const char *>(source.data);
  const Wide *shifts = static_cast<const Wide *>(source.shift);
  const int64_t n = source.n;
  int64_t overflowed = 0;
  for (int64_t c = 0; c < count; ++c) {
    const int64_t k = first + c;
    const char *column = data + k * source.column_stride;
    float *to = out + c * n;
    const Wide shift = shifts != nullptr ? shifts[k] : Wide{0};
    if (shifts == nullptr) {
      for (int64_t i = 0; i < n; ++i) {
        to[i] = Kind::round(load<Stored>(column + i * source.row_stride, swapped));
      }
    } else {
      for (int64_t i = 0; i < n; ++i) {
        to[i] = Kind::shifted(load<Stored>(column + i * source.row_stride, swapped), shift);
      }
    }
    if (source.mask != nullptr) {
      const uint8_t *mask = source.mask + k * source.mask_column_stride;
      for (int64_t i = 0; i < n; ++i) {
        if (mask[i * source.mask_row_stride] != 0) {
          to[i] = std::numeric_limits<float>::quiet_NaN();
        }
      }
    }
    if (finite_shift(shift)) {
      for (int64_t i = 0; i < n; ++i) {
        if (std::isinf(to[i]) &&
            Kind::finite(load<Stored>(column + i * source.row_stride, swapped))) {
          ++overflowed;
        }
      }
    }
  }
  return overflowed;
}

// 1 for an infinity, 0 otherwise: an integer compare of the bits, which the
// compiler vectorises with the loop it stands in.
inline uint32_t is_infinite_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return static_cast<uint32_t>((bits & 0x7FFFFFFFU) == 0x7F800000U);
}

// Whether any of count floats is infinite: integer compares on their bits,
// which the compiler vectorises, so that the source is read again only for
// a row or column that holds an infinity.
bool any_infinite(const float *values, int64_t count) {
  uint32_t infinite = 0;
  for (int64_t e = 0; e < count; ++e) {
    infinite |= is_infinite_bits(values[e]);
  }
  return infinite != 0;
}

// The floats of `to` that are infinite where their double (from, element
// stride `stride`) was finite and its shift too: a value less an infinite
// shift is infinite, not an overflow.
int64_t count_overflow_float64(const double *from, int64_t stride, const float *to, int64_t count,
                               const double *shifts, int64_t shift_stride) {
  if (!any_infinite(to, count)) {
    return 0;
  }
  int64_t overflowed = 0;
  for (int64_t e = 0; e < count; ++e) {
    const bool finite_shift = shifts == nullptr || std::isfinite(shifts[e * shift_stride]);
    overflowed +=
        static_cast<int64_t>(std::isinf(to[e]) && std::isfinite(from[e * stride]) && finite_shift);
  }
  return overflowed;
}

// float64 columns stored contiguously (Fortran order, R's doubles): one
// rounding per element, vectorised by the compiler.
int64_t convert_float64_columns(const tolvek_source &source, int64_t first, int64_t count,
                                float *out) {
  const double *shifts = static_cast<const double *>(source.shift);
  const int64_t n = source.n;
  const int64_t column_stride = source.column_stride / 8;
  int64_t overflowed = 0;
  for (int64_t c = 0; c < count; ++c) {
    const int64_t k = first + c;
    const double *column = static_cast<const double *>(source.data) + k * column_stride;
    float *to = out + c * n;
    uint32_t infinite = 0;
    if (shifts == nullptr) {
      for (int64_t i = 0; i < n; ++i) {
        to[i] = static_cast<float>(column[i]);
        infinite |= is_infinite_bits(to[i]);
      }
    } else {
      const double shift = shifts[k];
      for (int64_t i = 0; i < n; ++i) {
        to[i] = static_cast<float>(column[i] - shift);
        infinite |= is_infinite_bits(to[i]);
      }
    }
    if (infinite != 0) {
      overflowed +=
          count_overflow_float64(column, 1, to, n, shifts != nullptr ? shifts + k : nullptr, 0);
    }
  }
  return overflowed;
}

// float64 rows stored contiguously (numpy's C order), in two passes: each
// row's part of the block rounded into rows_first, a row-major copy, reading
// one stream from memory at a time; then that copy, in the core's cache,
// transposed four rows by four features at a time into out. Rounding and
// transposing in one pass, four rows at a time, read four streams at once
// and took twice as long at 20 rows.
int64_t convert_float64_rows(const tolvek_source &source, int64_t first, int64_t count,
                             float *rows_first, float *out) {
  const double *shifts =
      source.shift != nullptr ? static_cast<const double *>(source.shift) + first : nullptr;
  const int64_t n = source.n;
  const int64_t row_stride = source.row_stride / 8;
  const double *block = static_cast<const double *>(source.data) + first;
  int64_t overflowed = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double *row = block + i * row_stride;
    float *to = rows_first + i * count;
    // Whether the row rounded to an infinity, in the same pass.
    uint32_t infinite = 0;
    if (shifts == nullptr) {
      for (int64_t k = 0; k < count; ++k) {
        to[k] = static_cast<float>(row[k]);
        infinite |= is_infinite_bits(to[k]);
      }
    } else {
      for (int64_t k = 0; k < count; ++k) {
        to[k] = static_cast<float>(row[k] - shifts[k]);
        infinite |= is_infinite_bits(to[k]);
      }
    }
    if (infinite != 0) {
      overflowed += count_overflow_float64(row, 1, to, count, shifts, 1);
    }
  }
  int64_t k = 0;
#if defined(__SSE2__)
  const int64_t vector_end = count - count % 4;
  const int64_t row_tiles = n - n % 4;
  for (; k < vector_end; k += 4) {
    int64_t i = 0;
    for (; i < row_tiles; i += 4) {
      __m128 tile0 = _mm_loadu_ps(rows_first + i * count + k);
      __m128 tile1 = _mm_loadu_ps(rows_first + (i + 1) * count + k);
      __m128 tile2 = _mm_loadu_ps(rows_first + (i + 2) * count + k);
      __m128 tile3 = _mm_loadu_ps(rows_first + (i + 3) * count + k);
      _MM_TRANSPOSE4_PS(tile0, tile1, tile2, tile3);
      _mm_storeu_ps(out + k * n + i, tile0);
      _mm_storeu_ps(out + (k + 1) * n + i, tile1);
      _mm_storeu_ps(out + (k + 2) * n + i, tile2);
      _mm_storeu_ps(out + (k + 3) * n + i, tile3);
    }
    for (; i < n; ++i) {
      for (int64_t f = 0; f < 4; ++f) {
        out[(k + f) * n + i] = rows_first[i * count + k + f];
      }
    }
  }
#endif
  for (; k < count; ++k) {
    for (int64_t i = 0; i < n; ++i) {
      out[k * n + i] = rows_first[i * count + k];
    }
  }
  return overflowed;
}

bool aligned_to(const tolvek_source &source, int64_t size) {
  return reinterpret_cast<uintptr_t>(source.data) % static_cast<uintptr_t>(size) == 0 &&
         source.row_stride % size == 0 && source.column_stride % size == 0;
}

// Whether the plain float64 forms apply: native order, aligned, no mask.
bool plain_float64(const tolvek_source &source) {
  return source.element == TOLVEK_FLOAT64 && source.byte_swapped == 0 && source.mask == nullptr &&
         aligned_to(source, 8) &&
         (source.shift_type == TOLVEK_SHIFT_NONE || source.shift_type == TOLVEK_SHIFT_DOUBLE);
}

bool rows_contiguous(const tolvek_source &source) {
  return plain_float64(source) && source.column_stride == 8 && source.n > 1;
}

int32_t shift_type_of(int32_t element) {
  switch (element) {
    case TOLVEK_FLOAT32:
    case TOLVEK_FLOAT64:
    case TOLVEK_FLOAT16:
    case TOLVEK_R_INTEGER:
      return TOLVEK_SHIFT_DOUBLE;
    case TOLVEK_LONG_DOUBLE:
      return TOLVEK_SHIFT_LONG_DOUBLE;
    case TOLVEK_UINT8:
    case TOLVEK_UINT16:
    case TOLVEK_UINT32:
    case TOLVEK_UINT64:
      return TOLVEK_SHIFT_UINT64;
    case TOLVEK_INT8:
    case TOLVEK_INT16:
    case TOLVEK_INT32:
    case TOLVEK_INT64:
    case TOLVEK_BOOL:
      return TOLVEK_SHIFT_INT64;
    default:
      return -1;
  }
}

}  // namespace

bool is_valid(const tolvek_source &source) {
  const int32_t shift_type = shift_type_of(source.element);
  if (shift_type < 0 || source.n < 0 || source.p < 0) {
    return false;
  }
  if (source.shift == nullptr) {
    return source.shift_type == TOLVEK_SHIFT_NONE;
  }
  return source.shift_type == shift_type;
}

bool reads_in_place(const tolvek_source &source) {
  return source.element == TOLVEK_FLOAT32 && source.byte_swapped == 0 && source.shift == nullptr &&
         source.mask == nullptr && source.row_stride == 4 && source.column_stride == 4 * source.n &&
         aligned_to(source, 4);
}

int64_t conversion_floats(const tolvek_source &source, int64_t count) {
  if (reads_in_place(source)) {
    return 0;
  }
  return (rows_contiguous(source) ? 2 : 1) * source.n * count;
}

ConvertedBlock convert_block(const tolvek_source &source, int64_t first, int64_t count,
                             float *buffer) {
  if (reads_in_place(source)) {
    return {static_cast<const float *>(source.data) + first * source.n, 0};
  }
  int64_t overflowed = 0;
  if (rows_contiguous(source)) {
    overflowed = convert_float64_rows(source, first, count, buffer + source.n * count, buffer);
  } else if (plain_float64(source) && source.row_stride == 8) {
    overflowed = convert_float64_columns(source, first, count, buffer);
  } else {
    switch (source.element) {
      case TOLVEK_FLOAT32:
        overflowed = convert_columns<Float32>(source, first, count, buffer);
        break;
      case TOLVEK_FLOAT64:
        overflowed = convert_columns<Float64>(source, first, count, buffer);
        break;
      case TOLVEK_FLOAT16:
        overflowed = convert_columns<Float16>(source, first, count, buffer);
        break;
      case TOLVEK_LONG_DOUBLE:
        overflowed = convert_columns<LongDouble>(source, first, count, buffer);
        break;
      case TOLVEK_INT8:
        overflowed = convert_columns<Integer<int8_t>>(source, first, count, buffer);
        break;
      case TOLVEK_INT16:
        overflowed = convert_columns<Integer<int16_t>>(source, first, count, buffer);
        break;
      case TOLVEK_INT32:
        overflowed = convert_columns<Integer<int32_t>>(source, first, count, buffer);
        break;
      case TOLVEK_INT64:
        overflowed = convert_columns<Integer<int64_t>>(source, first, count, buffer);
        break;
      case TOLVEK_UINT8:
        overflowed = convert_columns<Integer<uint8_t>>(source, first, count, buffer);
        break;
      case TOLVEK_UINT16:
        overflowed = convert_columns<Integer<uint16_t>>(source, first, count, buffer);
        break;
      case TOLVEK_UINT32:
        overflowed = convert_columns<Integer<uint32_t>>(source, first, count, buffer);
        break;
      case TOLVEK_UINT64:
        overflowed = convert_columns<Integer<uint64_t>>(source, first, count, buffer);
        break;
      case TOLVEK_BOOL:
        overflowed = convert_columns<Bool>(source, first, count, buffer);
        break;
      case TOLVEK_R_INTEGER:
        overflowed = convert_columns<RInteger>(source, first, count, buffer);
        break;
      default:
        break;
    }
  }
  return {buffer, overflowed};
}

}  // namespace tolvek_engine
