/* SPDX-License-Identifier: MIT */
/* R's side of the library: the .Call routine behind pairwise(), and the two
 * entry points for .C, all registered so that R finds them by registration
 * and never by a symbol search. Sizes are R_xlen_t, so outputs longer than
 * 2^31 - 1 elements work. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>
#include <stdint.h>

#include "tolvek.h"

/* x: a double matrix (n x p); dist: TRUE for distfun_, FALSE for multfun_.
 * Returns the n(n-1)/2 x p double matrix of single-precision results. */
static SEXP tolvek_pairwise(SEXP x, SEXP dist) {
  const R_xlen_t n = Rf_nrows(x);
  const R_xlen_t p = Rf_ncols(x);
  const R_xlen_t pairs = n * (n - 1) / 2;
  SEXP d = PROTECT(Rf_allocVector(REALSXP, pairs * p));
  if (pairs > 0 && p > 0) {
    const double *x_values = REAL(x);
    float *x_floats = (float *)R_alloc((size_t)(n * p), sizeof(float));
    float *d_floats = (float *)R_alloc((size_t)(pairs * p), sizeof(float));
    for (R_xlen_t e = 0; e < n * p; ++e) {
      x_floats[e] = (float)x_values[e]; /* NA becomes a NaN */
    }
    const int32_t rows = (int32_t)n;
    const int32_t features = (int32_t)p;
    const int32_t ldd = (int32_t)pairs;
    if (Rf_asLogical(dist) == TRUE) {
      distfun_(x_floats, &rows, &features, &ldd, d_floats);
    } else {
      multfun_(x_floats, &rows, &features, &ldd, d_floats);
    }
    double *d_values = REAL(d);
    for (R_xlen_t e = 0; e < pairs * p; ++e) {
      d_values[e] = (double)d_floats[e];
    }
  }
  SEXP dims = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dims)[0] = (int)pairs;
  INTEGER(dims)[1] = (int)p;
  Rf_setAttrib(d, R_DimSymbol, dims);
  UNPROTECT(2);
  return d;
}

static R_NativePrimitiveArgType kernel_types[] = {SINGLESXP, INTSXP, INTSXP, INTSXP, SINGLESXP};

static const R_CMethodDef c_methods[] = {
    {"distfun_", (DL_FUNC)&distfun_, 5, kernel_types},
    {"multfun_", (DL_FUNC)&multfun_, 5, kernel_types},
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef call_methods[] = {
    {"tolvek_pairwise", (DL_FUNC)&tolvek_pairwise, 2}, {NULL, NULL, 0}};

void R_init_tolvek(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
