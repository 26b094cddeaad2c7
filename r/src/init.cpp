// SPDX-License-Identifier: MIT
// R's side of the library: the .Call routines behind pairwise() and the
// choice of layer, and the two entry points for .C, all registered so that R
// finds them by registration and never by a symbol search. Sizes are
// R_xlen_t, so outputs longer than 2^31 - 1 elements work.
//
// pairwise() works in blocks of whole features, taken one at a time by
// OpenMP threads. A block's columns of x (double, integer or logical, read
// where they are: no copy of x) are rounded to single precision into a
// small buffer of the thread's own, after subtracting each column's
// reference when the caller asked for a shift. The kernel writes the
// block's floats, and they are widened into the block's part of the R
// result with streaming stores. Where one block's floats would not fit the
// thread's buffer (large n), the kernel writes them into the second half of
// the block's own part of the result and they are widened in place, front
// to back: double e overwrites floats 2e - N and 2e - N + 1 of a block of N,
// which were read before. Peak memory is the result plus a buffer per
// thread. The calling thread checks for an interrupt after each of its
// blocks; the others stop taking blocks once it has seen one.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef _OPENMP
#include <omp.h>
#endif

#include "tolvek.h"

typedef void kernel_fn(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                       float *d);

extern "C" const char *tolvek_baseline_layer(void);
// kernels_avx2.cpp: the AVX2 build of the kernels, where this compiler and
// platform have one; returns 0 and sets nothing where they do not.
extern "C" int tolvek_avx2_kernels(kernel_fn **dist, kernel_fn **mult, const char **name);

namespace {

struct Layer {
  const char *name;
  kernel_fn *dist;
  kernel_fn *mult;
};

// The layer pairwise() calls: chosen once, when the package loads.
Layer chosen = {nullptr, distfun_, multfun_};

bool avx2_runs() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  // GCC's and Clang's check also asks the operating system whether it
  // saves the YMM registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// isa: "" or "auto" for the fastest layer this CPU runs, or a layer's name
// (TOLVEK_ISA, trimmed and lower-cased by the R side). Returns the name of
// the layer chosen.
SEXP tolvek_choose_layer(SEXP isa_arg) {
  const char *isa = CHAR(STRING_ELT(isa_arg, 0));
  const Layer baseline = {tolvek_baseline_layer(), distfun_, multfun_};
  Layer avx2 = {nullptr, nullptr, nullptr};
  const bool has_avx2 = tolvek_avx2_kernels(&avx2.dist, &avx2.mult, &avx2.name) != 0;
  if (isa[0] == '\0' || std::strcmp(isa, "auto") == 0) {
    chosen = has_avx2 && avx2_runs() ? avx2 : baseline;
  } else if (std::strcmp(isa, baseline.name) == 0) {
    chosen = baseline;
  } else if (has_avx2 && std::strcmp(isa, avx2.name) == 0) {
    if (!avx2_runs()) {
      Rf_error("TOLVEK_ISA=avx2, but this CPU (or its operating system) does not run AVX2");
    }
    chosen = avx2;
  } else {
    Rf_error("TOLVEK_ISA=%s, but this package carries only the layers %s%s", isa, baseline.name,
             has_avx2 ? ", avx2" : "");
  }
  return Rf_mkString(chosen.name);
}

// The public header's row limit, the one R checks against.
SEXP tolvek_max_rows(void) { return Rf_ScalarInteger(TOLVEK_MAX_ROWS); }

SEXP tolvek_layer(void) {
  return Rf_mkString(chosen.name != nullptr ? chosen.name : tolvek_baseline_layer());
}

struct Job {
  int type;  // REALSXP, INTSXP or LGLSXP
  const void *x;
  const double *reference;  // per feature, or nullptr
  R_xlen_t n;
  R_xlen_t p;
  R_xlen_t pairs;
  R_xlen_t per_block;
  R_xlen_t blocks;
  bool in_place;  // the kernel writes into the result (else into the buffer)
  kernel_fn *kernel;
  double *d;
};

// Column k of x rounded to single precision, less its reference when there
// is one; NA and NaN stay NaN. Returns how many finite values became an
// infinity.
R_xlen_t round_column(const Job &job, R_xlen_t k, float *to) {
  const R_xlen_t n = job.n;
  const double shift = job.reference != nullptr ? job.reference[k] : 0.0;
  R_xlen_t overflowed = 0;
  if (job.type == REALSXP) {
    const double *from = static_cast<const double *>(job.x) + k * n;
    if (job.reference == nullptr) {
      for (R_xlen_t i = 0; i < n; ++i) {
        to[i] = static_cast<float>(from[i]);
      }
    } else {
      for (R_xlen_t i = 0; i < n; ++i) {
        to[i] = static_cast<float>(from[i] - shift);
      }
    }
    for (R_xlen_t i = 0; i < n; ++i) {
      overflowed += std::isinf(to[i]) && std::isfinite(from[i]);
    }
  } else {
    // Integers and logicals: exact in double, so the shift is exact too.
    const int *from = static_cast<const int *>(job.x) + k * n;
    for (R_xlen_t i = 0; i < n; ++i) {
      to[i] = from[i] == NA_INTEGER ? NAN : static_cast<float>(from[i] - shift);
    }
  }
  return overflowed;
}

// count floats to doubles, front to back: each group of four floats is read
// before the doubles that may overwrite it are stored, which makes the
// in-place widening safe (see the top of the file). The doubles go out with
// streaming stores where the platform has them: they are not read again
// here.
void widen(const float *from, double *to, R_xlen_t count) {
  R_xlen_t e = 0;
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
    std::memcpy(&value, from + e, sizeof value);
    to[e] = value;
  }
}

R_xlen_t run_block(const Job &job, R_xlen_t block, float *buffer) {
  const R_xlen_t first = block * job.per_block;
  const R_xlen_t last = first + job.per_block < job.p ? first + job.per_block : job.p;
  const R_xlen_t features = last - first;
  R_xlen_t overflowed = 0;
  for (R_xlen_t k = first; k < last; ++k) {
    overflowed += round_column(job, k, buffer + (k - first) * job.n);
  }
  double *out = job.d + first * job.pairs;
  const R_xlen_t count = features * job.pairs;
  float *floats =
      job.in_place ? reinterpret_cast<float *>(out) + count : buffer + job.n * job.per_block;
  const int32_t rows = static_cast<int32_t>(job.n);
  const int32_t columns = static_cast<int32_t>(features);
  const int32_t ldd = static_cast<int32_t>(job.pairs);
  job.kernel(buffer, &rows, &columns, &ldd, floats);
  widen(floats, out, count);
  return overflowed;
}

void check_interrupt(void * /*unused*/) { R_CheckUserInterrupt(); }

// Whether the user has asked to interrupt; on the calling thread only.
bool interrupted() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

// Large results on huge pages, where the OS allows it, before the threads
// touch them first: far fewer page faults.
void advise_huge_pages(double *d, R_xlen_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(d) + huge - 1) & ~(huge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(d + length)) & ~(huge - 1);
  if (end > start) {
    madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
  }
#else
  (void)d;
  (void)length;
#endif
}

// A thread's input buffer (x's columns of a block) and output buffer (the
// block's floats): both stay in the core's cache between the kernel and the
// widening.
constexpr R_xlen_t kInputBytes = 256 * 1024;
constexpr R_xlen_t kOutputBytes = 512 * 1024;
// Result bytes a thread must have to write before starting it pays.
constexpr double kBytesPerThread = 4.0 * 1024 * 1024;

// x: a double, integer or logical matrix (n x p); dist: TRUE for distfun_;
// threads: 0 for the default; reference: NULL or one double per column.
// Returns the n(n-1)/2 x p double matrix of single-precision results, or
// NULL when the user interrupted the call (the R side then signals the
// interrupt).
SEXP tolvek_pairwise(SEXP x, SEXP dist, SEXP threads_arg, SEXP reference) {
  const R_xlen_t n = Rf_nrows(x);
  const R_xlen_t p = Rf_ncols(x);
  const R_xlen_t pairs = n * (n - 1) / 2;
  SEXP d = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(pairs), static_cast<int>(p)));
  if (chosen.name == nullptr) {
    chosen = {tolvek_baseline_layer(), distfun_, multfun_};
  }
  R_xlen_t overflowed = 0;
  bool stopped = false;
  if (pairs > 0 && p > 0) {
    const bool is_dist = Rf_asLogical(dist) == TRUE;
    Job job = {};
    job.type = TYPEOF(x);
    job.x = job.type == REALSXP ? static_cast<const void *>(REAL(x))
                                : static_cast<const void *>(INTEGER(x));
    job.reference = Rf_isNull(reference) ? nullptr : REAL(reference);
    job.n = n;
    job.p = p;
    job.pairs = pairs;
    job.kernel = is_dist ? chosen.dist : chosen.mult;
    job.d = REAL(d);
    R_xlen_t per_block = kInputBytes / (n * static_cast<R_xlen_t>(sizeof(float)));
    const R_xlen_t by_output = kOutputBytes / (pairs * static_cast<R_xlen_t>(sizeof(float)));
    job.in_place = by_output < 1;
    // In place, a block is one feature: its floats are widened while they
    // are still in the core's cache, and the threads have p blocks to share.
    per_block = job.in_place ? 1 : (per_block < by_output ? per_block : by_output);
    per_block = per_block < 1 ? 1 : (per_block > p ? p : per_block);
    job.per_block = per_block;
    job.blocks = (p + per_block - 1) / per_block;

    int cores = 1;
#ifdef _OPENMP
    cores = omp_get_max_threads();
#endif
    const double bytes = static_cast<double>(pairs) * static_cast<double>(p) * sizeof(double);
    double threads = Rf_asReal(threads_arg);  // whole and at least 1, or 0: checked in R
    if (threads < 1) {
      threads = bytes / kBytesPerThread;
    }
    threads = threads < cores ? threads : cores;
    threads = threads < static_cast<double>(job.blocks) ? threads : job.blocks;
    const int thread_count = threads < 1 ? 1 : static_cast<int>(threads);
    advise_huge_pages(job.d, pairs * p);

    const R_xlen_t buffer_floats = n * per_block + (job.in_place ? 0 : pairs * per_block);
    float *buffers = reinterpret_cast<float *>(R_alloc(
        static_cast<size_t>(thread_count) * static_cast<size_t>(buffer_floats), sizeof(float)));
    R_xlen_t next_block = 0;
    int stop = 0;
#ifdef _OPENMP
#pragma omp parallel num_threads(thread_count) reduction(+ : overflowed)
#endif
    {
      int thread = 0;
#ifdef _OPENMP
      thread = omp_get_thread_num();
#endif
      float *buffer = buffers + static_cast<R_xlen_t>(thread) * buffer_floats;
      for (;;) {
        int stopping;
#ifdef _OPENMP
#pragma omp atomic read
#endif
        stopping = stop;
        if (stopping) {
          break;
        }
        R_xlen_t block;
#ifdef _OPENMP
#pragma omp atomic capture
#endif
        block = next_block++;
        if (block >= job.blocks) {
          break;
        }
        overflowed += run_block(job, block, buffer);
        if (thread == 0 && interrupted()) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
          stop = 1;
        }
      }
    }
    stopped = stop != 0;
  }
  if (stopped) {
    UNPROTECT(1);
    return R_NilValue;
  }
  if (overflowed > 0) {
    Rf_warning("%.0f finite value(s) of 'x' overflow to +-Inf in single precision",
               static_cast<double>(overflowed));
  }
  UNPROTECT(1);
  return d;
}

R_NativePrimitiveArgType kernel_types[] = {SINGLESXP, INTSXP, INTSXP, INTSXP, SINGLESXP};

const R_CMethodDef c_methods[] = {
    {"distfun_", reinterpret_cast<DL_FUNC>(&distfun_), 5, kernel_types},
    {"multfun_", reinterpret_cast<DL_FUNC>(&multfun_), 5, kernel_types},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    {"tolvek_pairwise", reinterpret_cast<DL_FUNC>(&tolvek_pairwise), 4},
    {"tolvek_choose_layer", reinterpret_cast<DL_FUNC>(&tolvek_choose_layer), 1},
    {"tolvek_layer", reinterpret_cast<DL_FUNC>(&tolvek_layer), 0},
    {"tolvek_max_rows", reinterpret_cast<DL_FUNC>(&tolvek_max_rows), 0},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_tolvek(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
