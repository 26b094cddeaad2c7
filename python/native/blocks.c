/* SPDX-License-Identifier: MIT */
/* The Python package's blocks: each worker thread takes the next block of
 * whole features, converts it into the column-major float32 matrix the
 * library reads (in a small buffer of its own) and calls the library's
 * kernel on it, until no block is left or the caller stops the call. It
 * lives beside the package, not in the library: the library reads float32
 * only, calls nothing and keeps no state. Taking blocks here, without the
 * interpreter, keeps the threads from queueing for Python's lock between
 * blocks, which costs more than a block itself on a many-core machine.
 *
 * Element (i, k) of the source lies i * row_stride + k * column_stride
 * elements after x; the block's rows x count result goes to out, column by
 * column (leading dimension rows). Each value is rounded with the C
 * conversion, as numpy's astype(np.float32) rounds it, so a converted call
 * gives the bits of a call on the cast input. With a reference, reference[k]
 * is subtracted in double precision first (the caller's opt-in shift);
 * without one nothing is subtracted, so every value, -0 and NaN payloads
 * included, is only rounded. */
#include <stddef.h>
#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(_WIN32)
#define TOLVEK_BLOCKS_EXPORT __declspec(dllexport)
#else
#define TOLVEK_BLOCKS_EXPORT __attribute__((visibility("default")))
#endif

/* The generic walk, down each column: right for any strides. */
static void cast_columns(const double *x, int64_t rows, int64_t count, int64_t row_stride,
                         int64_t column_stride, const double *reference, float *out,
                         int64_t out_stride) {
  for (int64_t k = 0; k < count; ++k) {
    const double *column = x + k * column_stride;
    float *to = out + k * out_stride;
    if (reference != NULL) {
      const double shift = reference[k];
      for (int64_t i = 0; i < rows; ++i) {
        to[i] = (float)(column[i * row_stride] - shift);
      }
    } else {
      for (int64_t i = 0; i < rows; ++i) {
        to[i] = (float)column[i * row_stride];
      }
    }
  }
}

#if defined(__SSE2__)
static inline __m128 round_four(const double *from) {
  return _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(from)), _mm_cvtpd_ps(_mm_loadu_pd(from + 2)));
}

static inline __m128 round_four_shifted(const double *from, const double *reference) {
  const __m128 low = _mm_cvtpd_ps(_mm_sub_pd(_mm_loadu_pd(from), _mm_loadu_pd(reference)));
  const __m128 high = _mm_cvtpd_ps(_mm_sub_pd(_mm_loadu_pd(from + 2), _mm_loadu_pd(reference + 2)));
  return _mm_movelh_ps(low, high);
}

/* Rows stored contiguously (numpy's C order), in two passes: each row's
 * part of the block rounded into `rows_first`, a row-major copy, reading
 * one stream from memory at a time; then that copy, in the core's cache,
 * transposed four rows by four features at a time into out. Rounding and
 * transposing in one pass, four rows at a time, read four streams at once
 * and took twice as long at 20 rows. */
static void cast_rows(const double *x, int64_t rows, int64_t count, int64_t row_stride,
                      const double *reference, float *rows_first, float *out) {
  const int64_t vector_end = count - count % 4;
  for (int64_t i = 0; i < rows; ++i) {
    const double *row = x + i * row_stride;
    float *to = rows_first + i * count;
    int64_t k = 0;
    for (; k < vector_end; k += 4) {
      _mm_storeu_ps(to + k, reference != NULL ? round_four_shifted(row + k, reference + k)
                                              : round_four(row + k));
    }
    for (; k < count; ++k) {
      to[k] = (float)(reference != NULL ? row[k] - reference[k] : row[k]);
    }
  }
  const int64_t row_tiles = rows - rows % 4;
  for (int64_t k = 0; k < vector_end; k += 4) {
    int64_t i = 0;
    for (; i < row_tiles; i += 4) {
      __m128 tile[4];
      for (int r = 0; r < 4; ++r) {
        tile[r] = _mm_loadu_ps(rows_first + (i + r) * count + k);
      }
      _MM_TRANSPOSE4_PS(tile[0], tile[1], tile[2], tile[3]);
      for (int f = 0; f < 4; ++f) {
        _mm_storeu_ps(out + (k + f) * rows + i, tile[f]);
      }
    }
    for (; i < rows; ++i) {
      for (int64_t f = 0; f < 4; ++f) {
        out[(k + f) * rows + i] = rows_first[i * count + k + f];
      }
    }
  }
  for (int64_t k = vector_end; k < count; ++k) {
    for (int64_t i = 0; i < rows; ++i) {
      out[k * rows + i] = rows_first[i * count + k];
    }
  }
}
#endif

static void cast_double(const double *x, int64_t rows, int64_t count, int64_t row_stride,
                        int64_t column_stride, const double *reference, float *out) {
#if defined(__SSE2__)
  if (column_stride == 1) {
    cast_rows(x, rows, count, row_stride, reference, out + rows * count, out);
    return;
  }
#endif
  cast_columns(x, rows, count, row_stride, column_stride, reference, out, rows);
}

/* float32 in another layout than Fortran order: a copy, column by column. */
static void copy_float(const float *x, int64_t rows, int64_t count, int64_t row_stride,
                       int64_t column_stride, float *out) {
  for (int64_t k = 0; k < count; ++k) {
    for (int64_t i = 0; i < rows; ++i) {
      out[k * rows + i] = x[i * row_stride + k * column_stride];
    }
  }
}

typedef void kernel_fn(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                       float *d);

enum source_kind { FLOAT32_COLUMNS = 0, FLOAT32_STRIDED = 1, FLOAT64_STRIDED = 2 };

/* One call, shared by its threads; the package's ctypes.Structure mirrors
 * it field for field. */
struct job {
  kernel_fn *kernel;
  const void *x;           /* element (0, 0) of the source */
  const double *reference; /* per feature, or NULL */
  float *d;
  int64_t row_stride; /* in elements of the source */
  int64_t column_stride;
  int64_t next_block; /* taken atomically */
  int32_t kind;
  int32_t n;
  int32_t p;
  int32_t ldd;
  int32_t per_block;
  int32_t blocks;
  int32_t stop; /* the caller's: no block is taken once it is set */
  int32_t padding;
};

/* Does blocks of the job until none is left, the caller stops it or
 * `limit` blocks are done (limit < 0: no limit); returns how many it did.
 * buffer holds 2 x n x per_block floats (a block and room to convert it
 * in), or is NULL where kind is
 * FLOAT32_COLUMNS. */
TOLVEK_BLOCKS_EXPORT int32_t tolvek_do_blocks(struct job *job, float *buffer, int32_t limit) {
  int32_t done = 0;
  while (limit < 0 || done < limit) {
    if (__atomic_load_n(&job->stop, __ATOMIC_RELAXED)) {
      break;
    }
    const int64_t block = __atomic_fetch_add(&job->next_block, 1, __ATOMIC_RELAXED);
    if (block >= job->blocks) {
      break;
    }
    const int64_t first = block * job->per_block;
    const int64_t last = first + job->per_block < job->p ? first + job->per_block : job->p;
    const int32_t count = (int32_t)(last - first);
    const float *values = NULL;
    switch (job->kind) {
      case FLOAT32_COLUMNS:
        values = (const float *)job->x + first * job->n;
        break;
      case FLOAT32_STRIDED:
        copy_float((const float *)job->x + first * job->column_stride, job->n, count,
                   job->row_stride, job->column_stride, buffer);
        values = buffer;
        break;
      default:
        cast_double((const double *)job->x + first * job->column_stride, job->n, count,
                    job->row_stride, job->column_stride,
                    job->reference != NULL ? job->reference + first : NULL, buffer);
        values = buffer;
        break;
    }
    job->kernel(values, &job->n, &count, &job->ldd, job->d + first * job->ldd);
    ++done;
  }
  return done;
}
