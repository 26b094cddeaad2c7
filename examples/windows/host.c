/* SPDX-License-Identifier: MIT */
/* A Windows host: LoadLibrary("tolvek.dll"), both entry points by name and
 * by ordinal, the documented examples, FreeLibrary. Exits non-zero on any
 * difference. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Failures are counted rather than fatal: expect() prints one line per check and the run goes on,
   so a single run reports every mismatch. main stops early only when the library cannot be loaded
   or a name does not resolve. It hands the resolved addresses to check_example() and, through
   thread_kernel, to a second thread. Those addresses are valid only while the library stays
   loaded, so every kernel call comes before the last FreeLibrary. */
typedef void (*pair_kernel)(const float *, const int32_t *, const int32_t *, const int32_t *,
                            float *);

static int failures = 0;

static void expect(int ok, const char *what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  failures += !ok;
}

static pair_kernel as_kernel(FARPROC address) {
  pair_kernel kernel;
  /* Copying the pointer's bytes avoids a cast between unrelated function pointer types, which
     compilers may warn about. */
  memcpy(&kernel, &address, sizeof kernel);
  return kernel;
}

/* Runs one kernel on the 3 x 2 example into a sentinel-filled buffer of
 * `size` floats and compares all of it; a NaN in `want` marks "untouched". */
static void check_example(pair_kernel kernel, int32_t ldd, const float *want, int size,
                          const char *what) {
  const float x[] = {1.0f, 4.0f, 9.0f, -2.0f, -8.0f, 0.5f};
  const int32_t n = 3;
  const int32_t p = 2;
  const float sentinel = -777.0f;
  float d[16];
  /* All 16 elements are filled, not just `size`, so a write past the expected end shows up too. */
  for (int e = 0; e < 16; ++e) {
    d[e] = sentinel;
  }
  kernel(x, &n, &p, &ldd, d);
  int ok = 1;
  for (int e = 0; e < 16; ++e) {
    /* NaN is the one value unequal to itself, so a U entry expects the sentinel. The test of e
       comes first and keeps want from being read past its end. */
    const float expected = (e < size && want[e] == want[e]) ? want[e] : sentinel;
    /* Comparing bytes is stricter than ==: 0 and -0 would differ. */
    ok &= memcmp(&expected, &d[e], sizeof expected) == 0;
  }
  expect(ok, what);
}

/* Runs distfun_ on the example from a second thread, so that the library
 * sees thread attach and detach notifications while it is loaded. */
static pair_kernel thread_kernel;
/* Starts as zeros, so the comparison in main fails if the thread never ran. */
static float thread_result[6];

static DWORD WINAPI run_on_thread(LPVOID unused) {
  (void)unused;
  const float x[] = {1.0f, 4.0f, 9.0f, -2.0f, -8.0f, 0.5f};
  const int32_t n = 3;
  const int32_t p = 2;
  const int32_t ldd = 3;
  thread_kernel(x, &n, &p, &ldd, thread_result);
  return 0;
}

int main(void) {
  HMODULE module = LoadLibraryA("tolvek.dll");
  expect(module != NULL, "LoadLibrary with no call");
  expect(module != NULL && FreeLibrary(module), "FreeLibrary with no call");

  module = LoadLibraryA("tolvek.dll");
  if (module == NULL) {
    printf("FAILED: cannot load tolvek.dll (error %lu)\n", GetLastError());
    return 1;
  }
  FARPROC dist_by_name = GetProcAddress(module, "distfun_");
  FARPROC mult_by_name = GetProcAddress(module, "multfun_");
  FARPROC dist_by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(1));
  FARPROC mult_by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(2));
  expect(dist_by_name != NULL && mult_by_name != NULL, "both names resolve");
  expect(dist_by_ordinal == dist_by_name, "ordinal 1 is distfun_");
  expect(mult_by_ordinal == mult_by_name, "ordinal 2 is multfun_");
  expect(GetProcAddress(module, MAKEINTRESOURCEA(3)) == NULL, "no ordinal 3");
  expect(GetProcAddress(module, "DllMain") == NULL, "the attach hook is not exported");
  if (dist_by_name == NULL || mult_by_name == NULL) {
    return 1;
  }
  const pair_kernel dist = as_kernel(dist_by_name);
  const pair_kernel mult = as_kernel(mult_by_ordinal);
  const float U = NAN;
  /* Column 1 of x is 1, 4, 9, giving |1-4|, |1-9|, |4-9| = 3, 8, 5. */
  const float dist3[] = {3, 8, 5, 6, 2.5f, 8.5f};
  const float mult3[] = {4, 9, 36, 16, -1, -4};
  const float dist5[] = {3, 8, 5, U, U, 6, 2.5f, 8.5f, U, U};
  /* Pairs are the outer loop: pair 1 writes 3 and 6 to d[0] and d[1], pair 2 replaces the 6 with 8
     and puts 2.5 in d[2], pair 3 replaces that with 5 and ends with 8.5. */
  const float dist1[] = {3, 8, 5, 8.5f};
  const float mult1[] = {4, 9, 36, -4};
  const float dist0[] = {6, 2.5f, 8.5f};
  check_example(dist, 3, dist3, 6, "distfun_ ldd=3");
  check_example(mult, 3, mult3, 6, "multfun_ ldd=3 (by ordinal)");
  check_example(dist, 5, dist5, 10, "distfun_ ldd=5, padding untouched");
  check_example(dist, 1, dist1, 4, "distfun_ ldd=1, overlapping columns");
  check_example(mult, 1, mult1, 4, "multfun_ ldd=1, overlapping columns");
  check_example(dist, 0, dist0, 3, "distfun_ ldd=0, last feature wins");
  check_example(dist, -4, dist0, 3, "distfun_ ldd<0 behaves as 0");

  /* Must be set before CreateThread, since the new thread calls through it. */
  thread_kernel = dist;
  HANDLE thread = CreateThread(NULL, 0, run_on_thread, NULL, 0, NULL);
  /* The wait also makes thread_result complete before it is read below. */
  expect(thread != NULL && WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0,
         "a thread started and ended while loaded");
  if (thread != NULL) {
    CloseHandle(thread);
  }
  expect(memcmp(thread_result, dist3, sizeof dist3) == 0, "distfun_ from that thread");

  expect(FreeLibrary(module) != 0, "FreeLibrary");
  printf("%s\n", failures == 0 ? "windows host: all checks passed" : "windows host: FAILED");
  return failures == 0 ? 0 : 1;
}
