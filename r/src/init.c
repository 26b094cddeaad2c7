/* SPDX-License-Identifier: MIT */
/* R's side of the library: the .Call routines behind pairwise() and the
 * choice of layer, and the two entry points for .C, all registered so that
 * R finds them by registration and never by a symbol search. Sizes are
 * R_xlen_t, so outputs longer than 2^31 - 1 elements work.
 *
 * pairwise() works in blocks of whole features. Each block's columns of x
 * are rounded to single precision into a small scratch buffer, the kernel
 * writes the block's float results into the second half of the block's own
 * part of the R result (a double takes the room of two floats), and the
 * floats are then widened in place, front to back: double e overwrites
 * floats 2e - N and 2e - N + 1 of a block of N, which were read before.
 * Peak memory is the R result plus a scratch buffer per thread; between
 * rounds of blocks the user may interrupt. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "tolvek.h"

typedef void kernel_fn(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                       float *d);

const char *tolvek_baseline_layer(void);
#ifdef TOLVEK_R_AVX2
void tolvek_avx2_distfun(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d);
void tolvek_avx2_multfun(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                         float *d);
const char *tolvek_avx2_layer(void);
#endif

struct layer {
  const char *name;
  kernel_fn *dist;
  kernel_fn *mult;
};

/* The layer pairwise() calls: chosen once, when the package loads. */
static struct layer chosen = {NULL, distfun_, multfun_};

static int avx2_runs(void) {
#if defined(TOLVEK_R_AVX2) && defined(__GNUC__)
  /* GCC's and Clang's check also asks the operating system whether it
   * saves the YMM registers. */
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return 0;
#endif
}

/* isa: "" or "auto" for the fastest layer this CPU runs, or a layer's name
 * (the value of TOLVEK_ISA). Returns the name of the layer chosen. */
static SEXP tolvek_choose_layer(SEXP isa_arg) {
  const char *isa = CHAR(STRING_ELT(isa_arg, 0));
  const struct layer baseline = {tolvek_baseline_layer(), distfun_, multfun_};
  const char *carried = "";
#ifdef TOLVEK_R_AVX2
  const struct layer avx2 = {tolvek_avx2_layer(), tolvek_avx2_distfun, tolvek_avx2_multfun};
  carried = ", avx2";
#endif
  if (isa[0] == '\0' || strcmp(isa, "auto") == 0) {
    chosen = baseline;
#ifdef TOLVEK_R_AVX2
    if (avx2_runs()) {
      chosen = avx2;
    }
#endif
  } else if (strcmp(isa, baseline.name) == 0) {
    chosen = baseline;
#ifdef TOLVEK_R_AVX2
  } else if (strcmp(isa, "avx2") == 0) {
    if (!avx2_runs()) {
      Rf_error("TOLVEK_ISA=avx2, but this CPU (or its operating system) does not run AVX2");
    }
    chosen = avx2;
#endif
  } else {
    Rf_error("TOLVEK_ISA=%s, but this package carries only the layers %s%s", isa, baseline.name,
             carried);
  }
  return Rf_mkString(chosen.name);
}

/* The public header's row limit, the one R checks against. */
static SEXP tolvek_max_rows(void) { return Rf_ScalarInteger(TOLVEK_MAX_ROWS); }

static SEXP tolvek_layer(void) {
  return chosen.name != NULL ? Rf_mkString(chosen.name) : Rf_mkString(tolvek_baseline_layer());
}

struct job {
  const double *x;
  R_xlen_t n;
  R_xlen_t pairs;
  int shift; /* subtract each column's reference before rounding */
  kernel_fn *kernel;
  double *d;
};

/* A column of x rounded to single precision, for dist first shifted by the
 * midpoint of its finite values: |x_i - x_j| does not change, and the
 * rounding error then scales with the column's spread instead of its
 * magnitude. Counts the finite values that round to an infinity. */
static R_xlen_t round_column(const double *from, R_xlen_t n, int shift, float *to) {
  double reference = 0;
  if (shift) {
    double low = INFINITY;
    double high = -INFINITY;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (isfinite(from[i])) {
        low = from[i] < low ? from[i] : low;
        high = from[i] > high ? from[i] : high;
      }
    }
    if (low <= high) {
      reference = low / 2 + high / 2; /* halves first: the sum may overflow */
    }
  }
  R_xlen_t overflowed = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double value = from[i] - reference; /* NA and NaN stay NaN */
    const float rounded = (float)value;
    overflowed += isfinite(value) && !isfinite(rounded);
    to[i] = rounded;
  }
  return overflowed;
}

/* Features first .. last - 1, into their columns of the result. */
static R_xlen_t run_block(const struct job *job, R_xlen_t first, R_xlen_t last, float *scratch) {
  const R_xlen_t n = job->n;
  const R_xlen_t features = last - first;
  R_xlen_t overflowed = 0;
  for (R_xlen_t k = first; k < last; ++k) {
    overflowed += round_column(job->x + k * n, n, job->shift, scratch + (k - first) * n);
  }
  double *out = job->d + first * job->pairs;
  const R_xlen_t count = features * job->pairs;
  float *floats = (float *)out + count;
  const int32_t rows = (int32_t)n;
  const int32_t columns = (int32_t)features;
  const int32_t ldd = (int32_t)job->pairs;
  job->kernel(scratch, &rows, &columns, &ldd, floats);
  for (R_xlen_t e = 0; e < count; ++e) {
    /* Read as bytes: the compiler must keep it before the double stores
     * that overwrite it later. */
    float value;
    memcpy(&value, floats + e, sizeof value);
    out[e] = (double)value;
  }
  return overflowed;
}

/* Scratch of one thread (x's columns of a block), and the result's part
 * of one block: both small enough to stay in the cache. */
#define TOLVEK_R_SCRATCH_BYTES (256 * 1024)
#define TOLVEK_R_BLOCK_BYTES (512 * 1024)
/* Below this many result bytes one thread finishes before a second starts. */
#define TOLVEK_R_BYTES_PER_THREAD (8 * 1024 * 1024)

/* x: a double matrix (n x p); dist: TRUE for distfun_, FALSE for multfun_;
 * threads: 0 for the default. Returns the n(n-1)/2 x p double matrix of
 * single-precision results. */
static SEXP tolvek_pairwise(SEXP x, SEXP dist, SEXP threads_arg) {
  const R_xlen_t n = Rf_nrows(x);
  const R_xlen_t p = Rf_ncols(x);
  const R_xlen_t pairs = n * (n - 1) / 2;
  SEXP d = PROTECT(Rf_allocMatrix(REALSXP, (int)pairs, (int)p));
  if (chosen.name == NULL) {
    chosen.name = tolvek_baseline_layer();
  }
  R_xlen_t overflowed = 0;
  if (pairs > 0 && p > 0) {
    const int is_dist = Rf_asLogical(dist) == TRUE;
    const struct job job = {REAL(x), n, pairs, is_dist, is_dist ? chosen.dist : chosen.mult,
                            REAL(d)};
    R_xlen_t per_block = TOLVEK_R_SCRATCH_BYTES / (n * (R_xlen_t)sizeof(float));
    const R_xlen_t by_output = TOLVEK_R_BLOCK_BYTES / (pairs * (R_xlen_t)sizeof(double));
    per_block = per_block < by_output ? per_block : by_output;
    per_block = per_block < 1 ? 1 : (per_block > p ? p : per_block);
    const R_xlen_t blocks = (p + per_block - 1) / per_block;

    int threads = Rf_asInteger(threads_arg);
    if (threads == NA_INTEGER || threads < 1) {
      threads = 1;
#ifdef _OPENMP
      if ((double)pairs * (double)p * sizeof(double) >= TOLVEK_R_BYTES_PER_THREAD) {
        threads = omp_get_max_threads();
      }
#endif
    }
#ifndef _OPENMP
    threads = 1;
#endif
    if ((R_xlen_t)threads > blocks) {
      threads = (int)blocks;
    }
    float *scratch =
        (float *)R_alloc((size_t)threads * (size_t)(n * per_block), sizeof(float));
    /* Rounds of a few blocks per thread, with a check for an interrupt
     * after each. */
    const R_xlen_t round_blocks = 8 * (R_xlen_t)threads;
    for (R_xlen_t round_start = 0; round_start < blocks; round_start += round_blocks) {
      const R_xlen_t round_end =
          round_start + round_blocks < blocks ? round_start + round_blocks : blocks;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(+ : overflowed)
#endif
      for (R_xlen_t b = round_start; b < round_end; ++b) {
        int thread = 0;
#ifdef _OPENMP
        thread = omp_get_thread_num();
#endif
        const R_xlen_t first = b * per_block;
        const R_xlen_t last = first + per_block < p ? first + per_block : p;
        overflowed += run_block(&job, first, last, scratch + (R_xlen_t)thread * n * per_block);
      }
      R_CheckUserInterrupt();
    }
  }
  if (overflowed > 0) {
    Rf_warning("%.0f finite value(s) of 'x' overflow to +-Inf in single precision",
               (double)overflowed);
  }
  UNPROTECT(1);
  return d;
}

static R_NativePrimitiveArgType kernel_types[] = {SINGLESXP, INTSXP, INTSXP, INTSXP, SINGLESXP};

static const R_CMethodDef c_methods[] = {
    {"distfun_", (DL_FUNC)&distfun_, 5, kernel_types},
    {"multfun_", (DL_FUNC)&multfun_, 5, kernel_types},
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef call_methods[] = {
    {"tolvek_pairwise", (DL_FUNC)&tolvek_pairwise, 3},
    {"tolvek_choose_layer", (DL_FUNC)&tolvek_choose_layer, 1},
    {"tolvek_layer", (DL_FUNC)&tolvek_layer, 0},
    {"tolvek_max_rows", (DL_FUNC)&tolvek_max_rows, 0},
    {NULL, NULL, 0}};

void R_init_tolvek(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
