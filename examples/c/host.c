/* SPDX-License-Identifier: MIT */
/* A C host that loads tolvek at run time, as foreign hosts do: dlopen by
 * path, dlsym by name, every argument by address.
 *
 *   tolvek_example_c [path/to/libtolvek.so] */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void (*kernel_fn)(const float *, const int32_t *, const int32_t *, const int32_t *,
                          float *);

static void print_pair_rows(const char *name, const float *d, int32_t pairs, int32_t p) {
  static const char *const kPairs[] = {"(1,2)", "(1,3)", "(2,3)"};
  printf("%s\n", name);
  for (int32_t row = 0; row < pairs; ++row) {
    printf("  pair %s:", kPairs[row]);
    for (int32_t k = 0; k < p; ++k) {
      printf(" %6g", (double)d[row + k * pairs]);
    }
    printf("\n");
  }
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : TOLVEK_DEFAULT_PATH;
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  kernel_fn distfun = NULL;
  kernel_fn multfun = NULL;
  /* POSIX guarantees that a data pointer from dlsym converts to a function
   * pointer; copying the bits avoids the ISO C warning about the cast. */
  void *dist_symbol = dlsym(library, "distfun_");
  void *mult_symbol = dlsym(library, "multfun_");
  if (dist_symbol == NULL || mult_symbol == NULL) {
    fprintf(stderr, "%s does not export distfun_ and multfun_\n", path);
    return 1;
  }
  *(void **)&distfun = dist_symbol;
  *(void **)&multfun = mult_symbol;

  /* Rows (1, -2), (4, -8), (9, 0.5), stored column by column. */
  const float x[] = {1.0f, 4.0f, 9.0f, -2.0f, -8.0f, 0.5f};
  const int32_t n = 3;
  const int32_t p = 2;
  const int32_t ldd = 3; /* one row of d per pair */
  static const float kDist[] = {3.0f, 8.0f, 5.0f, 6.0f, 2.5f, 8.5f};
  static const float kMult[] = {4.0f, 9.0f, 36.0f, 16.0f, -1.0f, -4.0f};
  float d[6];
  distfun(x, &n, &p, &ldd, d);
  print_pair_rows("distfun_ |x(i,k) - x(j,k)|", d, ldd, p);
  const int dist_ok = memcmp(d, kDist, sizeof d) == 0;
  multfun(x, &n, &p, &ldd, d);
  print_pair_rows("multfun_ x(i,k) * x(j,k)", d, ldd, p);
  const int mult_ok = memcmp(d, kMult, sizeof d) == 0;
  if (!dist_ok || !mult_ok) {
    fprintf(stderr, "the documented example came out wrong\n");
    return 1;
  }

  dlclose(library);
  return 0;
}
