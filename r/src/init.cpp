// SPDX-License-Identifier: MIT
// R's side of the library: the .Call routines behind pairwise(),
// pair_sums() and the choice of layer, and the two entry points for .C, all
// registered so that R finds them by registration and never by a symbol
// search. Sizes are
// R_xlen_t, so outputs longer than 2^31 - 1 elements work.
//
// pairwise() hands x (double, integer or logical, read where it is: no
// copy) to the packages' engine (engine/), which rounds it to single
// precision one block of features at a time, after the caller's shift,
// runs the blocks on its threads and widens each block's floats into the
// double result. The calling thread checks for a user interrupt between
// its blocks and while it waits for the others; once it has seen one, no
// block is taken any more, and the call returns only once every thread
// has finished its last one. Peak memory is the result plus a buffer per
// thread.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "tolvek.h"
#include "tolvek_engine.h"

extern "C" const char *tolvek_baseline_layer(void);
// kernels_avx2.cpp: the AVX2 build of the kernels, where this compiler and
// platform have one; returns 0 and sets nothing where they do not.
extern "C" int tolvek_avx2_kernels(tolvek_kernel **dist, tolvek_kernel **mult, const char **name);

namespace {

struct Layer {
  const char *name;
  tolvek_kernel *dist;
  tolvek_kernel *mult;
};

// The layer pairwise() calls: chosen once, when the package loads.
Layer chosen = {nullptr, distfun_, multfun_};
// Whether TOLVEK_ISA named that layer: pair_sums() then walks in its
// instruction set, and otherwise in the widest this CPU runs (every walk
// gives the same bits).
bool layer_asked = false;

const char *sums_layer() { return layer_asked ? chosen.name : ""; }

// isa: TOLVEK_ISA, trimmed and lower-cased by the R side ("" or "auto" for
// the fastest layer this CPU runs). Returns the name of the layer chosen
// and a warning, empty unless the named layer is not carried or does not
// run here (the engine's choice then).
SEXP tolvek_choose_layer(SEXP isa_arg) {
  const Layer baseline = {tolvek_baseline_layer(), distfun_, multfun_};
  Layer layers[2] = {baseline, {nullptr, nullptr, nullptr}};
  int count = 1;
  if (tolvek_avx2_kernels(&layers[1].dist, &layers[1].mult, &layers[1].name) != 0) {
    count = 2;
  }
  const char *names[2] = {layers[0].name, layers[1].name};
  char warning[512];
  const int index = tolvek_engine_choose_layer(names, count, CHAR(STRING_ELT(isa_arg, 0)), warning,
                                               sizeof warning);
  chosen = layers[index >= 0 ? index : 0];
  const char *isa = CHAR(STRING_ELT(isa_arg, 0));
  layer_asked = std::strcmp(isa, "") != 0 && std::strcmp(isa, "auto") != 0;
  SEXP result = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(result, 0, Rf_mkChar(chosen.name));
  SET_STRING_ELT(result, 1, Rf_mkChar(warning));
  UNPROTECT(1);
  return result;
}

// The baseline layer for calls made before the package chose one.
void take_baseline_unless_chosen() {
  if (chosen.name == nullptr) {
    chosen = {tolvek_baseline_layer(), distfun_, multfun_};
  }
}

// After an engine call: R's error for a status other than done or
// interrupted (`refused` saying what a refusal of the arguments means),
// else the warning of the values that overflowed; true when the user
// interrupted, and the caller returns NULL for the R side to signal it.
// Called while the result is still protected: a warning may run R code,
// and so the collector.
bool ended_by_interrupt(int32_t status, const tolvek_outcome &outcome, const char *refused) {
  if (status == TOLVEK_INTERRUPTED) {
    return true;
  }
  if (status != TOLVEK_DONE) {
    Rf_error("%s", status == TOLVEK_NO_MEMORY     ? "cannot allocate the buffer of a block of 'x'"
                   : status == TOLVEK_BAD_WEIGHTS ? "'w' holds NA, NaN or infinite values"
                   : status == TOLVEK_BAD_PERMUTATIONS
                       ? "'permutations' must hold one permutation of the rows of 'x' per row"
                       : refused);
  }
  if (outcome.overflowed > 0) {
    Rf_warning("%.0f finite value(s) of 'x' overflow to +-Inf in single precision",
               static_cast<double>(outcome.overflowed));
  }
  return false;
}

// The public header's row limit, the one R checks against.
SEXP tolvek_max_rows(void) { return Rf_ScalarInteger(TOLVEK_MAX_ROWS); }

SEXP tolvek_layer(void) {
  return Rf_mkString(chosen.name != nullptr ? chosen.name : tolvek_baseline_layer());
}

void check_interrupt(void * /*unused*/) { R_CheckUserInterrupt(); }

// Whether the user has asked to interrupt; on the calling thread only.
int interrupted() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE ? 1 : 0; }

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

// x (a double, integer or logical matrix, read where it is) and its
// shift (NULL or one double per column) as the engine reads them.
tolvek_source source_of(SEXP x, SEXP reference) {
  const bool doubles = TYPEOF(x) == REALSXP;
  tolvek_source source = {};
  source.data =
      doubles ? static_cast<const void *>(REAL(x)) : static_cast<const void *>(INTEGER(x));
  source.n = Rf_nrows(x);
  source.p = Rf_ncols(x);
  source.row_stride = doubles ? 8 : 4;
  source.column_stride = source.n * source.row_stride;
  source.element = doubles ? TOLVEK_FLOAT64 : TOLVEK_R_INTEGER;
  if (!Rf_isNull(reference)) {
    source.shift = REAL(reference);
    source.shift_type = TOLVEK_SHIFT_DOUBLE;
  }
  return source;
}

// Whole and at least 1, or 0 for the default: checked in R.
int32_t threads_of(SEXP threads_arg) {
  const double asked = Rf_asReal(threads_arg);
  return asked > 65536 ? 65536 : static_cast<int32_t>(asked);
}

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
  take_baseline_unless_chosen();
  if (pairs == 0 || p == 0) {
    UNPROTECT(1);
    return d;
  }
  const tolvek_source source = source_of(x, reference);
  tolvek_target target = {};
  target.d = REAL(d);
  target.ldd = pairs;
  target.widen = 1;
  tolvek_host host = {};
  host.interrupted = interrupted;
  const int32_t threads = threads_of(threads_arg);
  advise_huge_pages(REAL(d), pairs * p);
  tolvek_outcome outcome;
  const int32_t status =
      tolvek_engine_pairwise(&source, Rf_asLogical(dist) == TRUE ? chosen.dist : chosen.mult,
                             &target, threads, &host, &outcome);
  const bool stopped = ended_by_interrupt(status, outcome, "the engine refused the sizes of 'x'");
  UNPROTECT(1);
  return stopped ? R_NilValue : d;
}

// x as for tolvek_pairwise; w: a double matrix of n(n-1)/2 rows of finite
// weights (or a vector, one column), checked in R. Returns the p x m
// double matrix of weighted pair sums, or NULL when the user interrupted
// the call.
SEXP tolvek_pair_sums(SEXP x, SEXP w, SEXP dist, SEXP threads_arg, SEXP reference) {
  take_baseline_unless_chosen();
  const tolvek_source source = source_of(x, reference);
  const R_xlen_t pairs = Rf_isMatrix(w) ? Rf_nrows(w) : XLENGTH(w);
  const R_xlen_t columns = Rf_isMatrix(w) ? Rf_ncols(w) : 1;
  SEXP sums =
      PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(source.p), static_cast<int>(columns)));
  const tolvek_weights weights = {REAL(w), pairs, columns, 1, pairs};
  tolvek_host host = {};
  host.interrupted = interrupted;
  tolvek_outcome outcome;
  const int32_t status = tolvek_engine_pair_sums(
      &source, Rf_asLogical(dist) == TRUE ? TOLVEK_OP_DIST : TOLVEK_OP_MULT, &weights, REAL(sums),
      threads_of(threads_arg), sums_layer(), &host, &outcome);
  const bool stopped =
      ended_by_interrupt(status, outcome, "the engine refused the sizes of 'x' or 'w'");
  UNPROTECT(1);
  return stopped ? R_NilValue : sums;
}

// As tolvek_pair_sums, for the permutations rows: an R x n integer matrix
// of 0-based rows of x, each row a permutation (checked in R). Returns the
// R x p x m double array whose slice r holds the sums of x with its rows in
// permutation r's order, or NULL when the user interrupted the call.
SEXP tolvek_pair_sums_permuted(SEXP x, SEXP w, SEXP dist, SEXP threads_arg, SEXP reference,
                               SEXP rows) {
  take_baseline_unless_chosen();
  const tolvek_source source = source_of(x, reference);
  const R_xlen_t pairs = Rf_isMatrix(w) ? Rf_nrows(w) : XLENGTH(w);
  const R_xlen_t columns = Rf_isMatrix(w) ? Rf_ncols(w) : 1;
  const R_xlen_t count = Rf_nrows(rows);
  SEXP extents = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(extents)[0] = static_cast<int>(count);
  INTEGER(extents)[1] = static_cast<int>(source.p);
  INTEGER(extents)[2] = static_cast<int>(columns);
  SEXP sums = PROTECT(Rf_allocArray(REALSXP, extents));
  const tolvek_weights weights = {REAL(w), pairs, columns, 1, pairs};
  const tolvek_permutations permutations = {INTEGER(rows), count, 1, count};
  tolvek_host host = {};
  host.interrupted = interrupted;
  tolvek_outcome outcome;
  const int32_t status = tolvek_engine_pair_sums_permuted(
      &source, Rf_asLogical(dist) == TRUE ? TOLVEK_OP_DIST : TOLVEK_OP_MULT, &weights,
      &permutations, REAL(sums), threads_of(threads_arg), sums_layer(), &host, &outcome);
  const bool stopped =
      ended_by_interrupt(status, outcome, "the engine refused the sizes of 'x' or 'w'");
  UNPROTECT(2);
  return stopped ? R_NilValue : sums;
}

R_NativePrimitiveArgType kernel_types[] = {SINGLESXP, INTSXP, INTSXP, INTSXP, SINGLESXP};

const R_CMethodDef c_methods[] = {
    {"distfun_", reinterpret_cast<DL_FUNC>(&distfun_), 5, kernel_types},
    {"multfun_", reinterpret_cast<DL_FUNC>(&multfun_), 5, kernel_types},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    {"tolvek_pairwise", reinterpret_cast<DL_FUNC>(&tolvek_pairwise), 4},
    {"tolvek_pair_sums", reinterpret_cast<DL_FUNC>(&tolvek_pair_sums), 5},
    {"tolvek_pair_sums_permuted", reinterpret_cast<DL_FUNC>(&tolvek_pair_sums_permuted), 6},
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
