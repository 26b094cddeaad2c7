/* SPDX-License-Identifier: MIT */
/* Spreading one large call over threads from the host side.
 *
 * For a layout whose columns do not overlap (ldd >= n(n-1)/2), features are
 * independent: a block of features k0 .. k0+b-1 is the call with
 * x + k0·n, d + k0·ldd and p = b. Each thread takes one block; the library
 * itself stays single-threaded and needs no locking.
 *
 *   tolvek_example_threads [n] [p] [max_threads] */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tolvek.h>

struct block {
  const float *x;
  float *d;
  int32_t n;
  int32_t p;
  int32_t ldd;
};

static void *run_block(void *argument) {
  const struct block *work = argument;
  distfun_(work->x, &work->n, &work->p, &work->ldd, work->d);
  return NULL;
}

/* Splits features [0, p) into `threads` nearly equal blocks. */
static void threaded_distfun(const float *x, int32_t n, int32_t p, int32_t ldd, float *d,
                             int threads) {
  pthread_t ids[64];
  struct block blocks[64];
  for (int t = 0; t < threads; ++t) {
    const int32_t k0 = (int32_t)((int64_t)p * t / threads);
    const int32_t k1 = (int32_t)((int64_t)p * (t + 1) / threads);
    blocks[t] = (struct block){x + (int64_t)k0 * n, d + (int64_t)k0 * ldd, n, k1 - k0, ldd};
    pthread_create(&ids[t], NULL, run_block, &blocks[t]);
  }
  for (int t = 0; t < threads; ++t) {
    pthread_join(ids[t], NULL);
  }
}

static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  const int32_t n = argc > 1 ? atoi(argv[1]) : 1000;
  const int32_t p = argc > 2 ? atoi(argv[2]) : 256;
  int max_threads = argc > 3 ? atoi(argv[3]) : 8;
  if (n < 2 || p < 1 || max_threads < 1) {
    fprintf(stderr, "usage: %s [n >= 2] [p >= 1] [max_threads >= 1]\n", argv[0]);
    return 2;
  }
  if (max_threads > 64) {
    max_threads = 64;
  }
  const int32_t ldd = (int32_t)((int64_t)n * (n - 1) / 2);
  const size_t out_count = (size_t)ldd * (size_t)p;
  float *x = malloc(sizeof(float) * (size_t)n * (size_t)p);
  float *single = malloc(sizeof(float) * out_count);
  float *split = malloc(sizeof(float) * out_count);
  if (x == NULL || single == NULL || split == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  srand(3);
  for (size_t e = 0; e < (size_t)n * (size_t)p; ++e) {
    x[e] = (float)rand() / (float)RAND_MAX;
  }
  memset(split, 0, sizeof(float) * out_count);

  double base_seconds = 0;
  for (int threads = 1; threads <= max_threads; threads *= 2) {
    threaded_distfun(x, n, p, ldd, split, threads); /* warm-up, pages touched */
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
      const double start = seconds_now();
      threaded_distfun(x, n, p, ldd, split, threads);
      const double elapsed = seconds_now() - start;
      best = elapsed < best ? elapsed : best;
    }
    if (threads == 1) {
      base_seconds = best;
      memcpy(single, split, sizeof(float) * out_count);
    } else if (memcmp(single, split, sizeof(float) * out_count) != 0) {
      fprintf(stderr, "%d threads gave a different result\n", threads);
      return 1;
    }
    printf("threads %2d: %7.2f GB/s, speed-up %.2f\n", threads,
           (double)out_count * sizeof(float) / best / 1e9, base_seconds / best);
  }
  free(x);
  free(single);
  free(split);
  return 0;
}
