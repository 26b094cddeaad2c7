/* SPDX-License-Identifier: MIT */
/* One call of one kernel of a library, for counting its instructions:
 *
 *   valgrind --tool=callgrind --toggle-collect=distfun_ count_driver LIB distfun_ N P
 *
 * or under qemu with its execution log, which counts every instruction
 * of the program: the address the library is loaded at, printed on
 * stderr, tells the kernel's own apart.
 *
 * x holds reproducible values in [-1, 1); d has one row per pair and is
 * touched before the call, so that only the kernel's own work is counted. */
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*kernel_fn)(const float *, const int32_t *, const int32_t *, const int32_t *,
                          float *);

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s LIBRARY distfun_|multfun_ N P\n", argv[0]);
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  kernel_fn kernel = (kernel_fn)(uintptr_t)dlsym(library, argv[2]);
  if (kernel == NULL) {
    fprintf(stderr, "%s not found\n", argv[2]);
    return 1;
  }
  Dl_info where;
  if (dladdr((void *)(uintptr_t)kernel, &where) != 0) {
    fprintf(stderr, "library at %p\n", where.dli_fbase);
  }
  const int32_t n = atoi(argv[3]);
  const int32_t p = atoi(argv[4]);
  const int32_t ldd = n * (n - 1) / 2;
  float *x = malloc(sizeof(float) * (size_t)n * (size_t)p);
  float *d = malloc(sizeof(float) * (size_t)ldd * (size_t)p);
  if (x == NULL || d == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  uint32_t state = 12345;
  for (size_t e = 0; e < (size_t)n * (size_t)p; ++e) {
    state = state * 1664525U + 1013904223U;
    x[e] = (float)(state >> 8) / 8388608.0f - 1.0f;
  }
  memset(d, 0x5A, sizeof(float) * (size_t)ldd * (size_t)p);
  kernel(x, &n, &p, &ldd, d);
  printf("%g\n", (double)d[(size_t)ldd * (size_t)p - 1]);
  free(x);
  free(d);
  dlclose(library);
  return 0;
}
