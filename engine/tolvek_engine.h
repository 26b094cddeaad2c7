// SPDX-License-Identifier: MIT
/*
 * The engine under the Python and R packages: what both need around the
 * library's two kernels, written once. It converts the host's matrix one
 * block of features at a time into the column-major float32 the library
 * reads, sizes the blocks and the threads from one table, runs the blocks
 * on a pool of its own threads while the calling thread watches for the
 * host's interrupts, widens results into doubles for R, and chooses the
 * instruction-set layer a package loads.
 *
 * The library itself stays as it is: the engine calls its public entry
 * points, through the addresses the host loaded, and owns every buffer.
 * Only C types cross this header, so that ctypes and R's C++ both call it.
 */
#ifndef TOLVEK_ENGINE_H
#define TOLVEK_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#define TOLVEK_ENGINE_API __declspec(dllexport)
#elif defined(__GNUC__)
#define TOLVEK_ENGINE_API __attribute__((visibility("default")))
#else
#define TOLVEK_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's entry points, distfun_ and multfun_, as the engine calls them. */
typedef void tolvek_kernel(const float *x, const int32_t *n, const int32_t *p, const int32_t *ldd,
                           float *d);

/* Element types of a source matrix. TOLVEK_R_INTEGER is R's integer (and
 * logical): int32 whose NA becomes NaN. */
enum tolvek_element {
  TOLVEK_FLOAT32 = 0,
  TOLVEK_FLOAT64 = 1,
  TOLVEK_FLOAT16 = 2,
  TOLVEK_LONG_DOUBLE = 3,
  TOLVEK_INT8 = 4,
  TOLVEK_INT16 = 5,
  TOLVEK_INT32 = 6,
  TOLVEK_INT64 = 7,
  TOLVEK_UINT8 = 8,
  TOLVEK_UINT16 = 9,
  TOLVEK_UINT32 = 10,
  TOLVEK_UINT64 = 11,
  TOLVEK_BOOL = 12,
  TOLVEK_R_INTEGER = 13
};

/* Types of the per-feature shift: the wide type of the source's kind, in
 * which the subtraction is exact for integers and in the input's own
 * precision for floats. R's integers take a double shift. */
enum tolvek_shift_type {
  TOLVEK_SHIFT_NONE = 0,
  TOLVEK_SHIFT_DOUBLE = 1,
  TOLVEK_SHIFT_LONG_DOUBLE = 2,
  TOLVEK_SHIFT_INT64 = 3,
  TOLVEK_SHIFT_UINT64 = 4
};

/* The host's n x p matrix, read where it is. Element (i, k) lies
 * i * row_stride + k * column_stride bytes after data (0-based, strides of
 * any sign, elements at any byte address). byte_swapped: stored in the
 * other byte order. shift: NULL, or one value per feature of shift_type,
 * subtracted before the rounding. mask: NULL, or bytes addressed like the
 * data through the mask strides; a non-zero byte makes its element NaN. */
typedef struct tolvek_source {
  const void *data;
  int64_t n;
  int64_t p;
  int64_t row_stride;
  int64_t column_stride;
  int32_t element;
  int32_t byte_swapped;
  const void *shift;
  int32_t shift_type;
  int32_t padding;
  const uint8_t *mask;
  int64_t mask_row_stride;
  int64_t mask_column_stride;
} tolvek_source;

/* Where the result goes: float32 columns of leading dimension ldd (ldd >=
 * n(n-1)/2 elements), or, with widen set, double columns of exactly
 * n(n-1)/2 rows (R's result), each value the float32 term widened. */
typedef struct tolvek_target {
  void *d;
  int64_t ldd;
  int32_t widen;
  int32_t padding;
} tolvek_target;

/* How the engine waits on the calling thread. release (optional) is called
 * before the calling thread waits or works without the host's lock and
 * returns what reacquire takes back (Python: PyEval_SaveThread and
 * PyEval_RestoreThread); interrupted (optional) is called with that lock
 * held, between blocks and between waits, and returns non-zero when the
 * host wants the call stopped (Python: PyErr_CheckSignals, which runs the
 * signal handlers and returns -1 when one raised; R: a check for a user
 * interrupt). Once it has returned non-zero it is not called again in the
 * call. */
typedef struct tolvek_host {
  void *(*release)(void);
  void (*reacquire)(void *state);
  int (*interrupted)(void);
  int32_t wait_milliseconds; /* between checks while the helpers work; 0: 10 ms */
  int32_t padding;
} tolvek_host;

/* What a call did. */
typedef struct tolvek_outcome {
  int64_t overflowed; /* finite values (less their shift) that became +-Inf */
  int64_t blocks;     /* blocks of the call */
  int32_t threads;    /* threads the call was given, the calling one included */
  int32_t features_per_block;
  int32_t joined; /* pool threads that came before the blocks ran out */
  int32_t padding;
} tolvek_outcome;

/* Results of tolvek_engine_pairwise. */
enum tolvek_status {
  TOLVEK_DONE = 0,
  TOLVEK_INTERRUPTED = 1,     /* host->interrupted() asked to stop: part of d is written */
  TOLVEK_NO_MEMORY = 2,       /* the calling thread's buffer could not be allocated; d untouched */
  TOLVEK_BAD_ARGUMENT = 3,    /* a size, type or stride the engine does not take; d untouched */
  TOLVEK_BAD_WEIGHTS = 4,     /* tolvek_engine_pair_sums: a weight is NaN or infinite */
  TOLVEK_BAD_PERMUTATIONS = 5 /* a row of permutations is not a permutation of 0 ... n - 1 */
};

/* Every pair's term for every feature of source into target, through kernel,
 * on up to `threads` threads (0: the engine's default from the work). Returns
 * only once no thread of the call runs any more, whatever stopped it. The same
 * bits for every thread count. */
TOLVEK_ENGINE_API int32_t tolvek_engine_pairwise(const tolvek_source *source, tolvek_kernel *kernel,
                                                 const tolvek_target *target, int32_t threads,
                                                 const tolvek_host *host, tolvek_outcome *outcome);

/* The terms tolvek_engine_pair_sums weighs: distfun_'s or multfun_'s. */
enum tolvek_pair_op { TOLVEK_OP_DIST = 0, TOLVEK_OP_MULT = 1 };

/* One weight per pair and column: w(r, c) = values[r * row_stride + c *
 * column_stride] (in elements, of any sign), r in the result's pair order. */
typedef struct tolvek_weights {
  const double *values;
  int64_t pairs; /* must be n(n-1)/2 */
  int64_t columns;
  int64_t row_stride;
  int64_t column_stride;
} tolvek_weights;

/* S(k, c) = sum over pairs r of t_k(r) * w(r, c) into sums (p x columns
 * doubles, column-major, leading dimension p), t_k(r) the float32 term of
 * feature k that tolvek_engine_pairwise writes for op, widened and
 * multiplied by its weight in double, summed in double in one fixed order.
 * layer names the walk ("avx2", "avx512", "sse2", "portable"; NULL or "":
 * the best this CPU runs); every layer and thread count gives the same
 * bits. Threads (0: a default from the work) and interrupts as for
 * tolvek_engine_pairwise; each thread writes whole features of sums. With
 * n < 2 every sum is 0. TOLVEK_BAD_WEIGHTS (sums untouched) when a weight
 * is NaN or infinite. */
TOLVEK_ENGINE_API int32_t tolvek_engine_pair_sums(const tolvek_source *source, int32_t op,
                                                  const tolvek_weights *weights, double *sums,
                                                  int32_t threads, const char *layer,
                                                  const tolvek_host *host, tolvek_outcome *outcome);

/* Permutations of the rows of x: position a of permutation r holds row
 * rows[r * permutation_stride + a * position_stride] (0-based, strides in
 * elements, of any sign), each permutation every row 0 ... n - 1 once. */
typedef struct tolvek_permutations {
  const int32_t *rows;
  int64_t count;
  int64_t permutation_stride;
  int64_t position_stride;
} tolvek_permutations;

/* For every permutation r, the sums tolvek_engine_pair_sums gives for x
 * with its rows taken in r's order (row a of the permuted x is row
 * rows(r, a) of x), into sums: count x p x columns doubles, column-major,
 * entry (r, k, c) at sums[r + count * (k + p * c)]. The pairs of x are
 * walked once in their own order and each pair (i, j) weighed, for
 * permutation r, by the weight of the permuted pair it becomes: the terms
 * of the permuted call added in another order. The identity permutation
 * gives the bits of tolvek_engine_pair_sums; every layer and thread count
 * gives the same bits. Memory beyond the result: one buffer per thread of
 * a few MiB (the block's rows, eight permutations' inverses and their
 * gathered weights for a range of rows), never pairs x count.
 * TOLVEK_BAD_PERMUTATIONS (sums untouched) when a row of permutations is
 * not a permutation or count < 1; otherwise as tolvek_engine_pair_sums. */
TOLVEK_ENGINE_API int32_t tolvek_engine_pair_sums_permuted(
    const tolvek_source *source, int32_t op, const tolvek_weights *weights,
    const tolvek_permutations *permutations, double *sums, int32_t threads, const char *layer,
    const tolvek_host *host, tolvek_outcome *outcome);

/* The whole source rounded into out (n x p float32, column-major, leading
 * dimension n) as a call rounds each of its blocks, for a host that
 * assembles a matrix from parts of several types. Returns the count of
 * values that overflowed, or -1 when the engine does not take the source
 * or has no memory for its scratch room (out untouched). */
TOLVEK_ENGINE_API int64_t tolvek_engine_round(const tolvek_source *source, float *out);

/* The block split and thread count a call of these sizes gets, without
 * running it (for the packages' tests and benchmarks). */
TOLVEK_ENGINE_API void tolvek_engine_plan(const tolvek_source *source, const tolvek_target *target,
                                          int32_t threads, tolvek_outcome *plan);

/* The cores this process may run on. */
TOLVEK_ENGINE_API int32_t tolvek_engine_usable_cores(void);

/* The output bytes from which the library streams its stores. */
TOLVEK_ENGINE_API int64_t tolvek_engine_stream_bytes(void);

/* The layers the engine knows, best last, as one comma-separated string:
 * "portable,sse2,avx2,avx512,neon". */
TOLVEK_ENGINE_API const char *tolvek_engine_layers(void);

/* Which of the `count` layers a package carries (by name) it loads here:
 * requested is TOLVEK_ISA as given ("" or "auto": the best one this CPU and
 * its operating system run among those chosen without being asked for).
 * Returns the index into carried, or -1 when none runs. A requested layer
 * the package lacks, or that this machine cannot run, falls back to the
 * automatic choice, and a sentence saying so is written to warning (always
 * NUL-terminated; empty when there is nothing to say). */
TOLVEK_ENGINE_API int32_t tolvek_engine_choose_layer(const char *const *carried, int32_t count,
                                                     const char *requested, char *warning,
                                                     size_t warning_size);

/* Whether this machine runs the layer `name` (known to the engine). */
TOLVEK_ENGINE_API int32_t tolvek_engine_layer_runs(const char *name);

/* A fact of this header by its name, for hosts that cannot read C headers
 * (ctypes): an enumerator's value ("TOLVEK_FLOAT64"), a structure's size
 * ("sizeof tolvek_source") or a field's offset ("tolvek_source.shift"), and
 * the result bytes below which a call runs on one thread ("bytes per
 * thread"); -1 for a name it does not know. The Python package builds its structures
 * and constants from these when it loads, and refuses an engine whose
 * layout differs. */
TOLVEK_ENGINE_API int64_t tolvek_engine_fact(const char *name);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOLVEK_ENGINE_H */
