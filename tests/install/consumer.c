/* SPDX-License-Identifier: MIT */
/* Builds against an installed tolvek and checks the documented example. */
#include <stdio.h>
#include <tolvek.h>

int main(void) {
  const float x[] = {1, 4, 9, -2, -8, 0.5f};
  const int32_t n = 3, p = 2, ldd = 3;
  float d[6];
  distfun_(x, &n, &p, &ldd, d);
  const int ok = d[0] == 3 && d[1] == 8 && d[2] == 5 && d[3] == 6 && d[4] == 2.5f && d[5] == 8.5f;
  multfun_(x, &n, &p, &ldd, d);
  const int ok2 = d[0] == 4 && d[1] == 9 && d[2] == 36 && d[3] == 16 && d[4] == -1 && d[5] == -4;
  printf("installed tolvek: %s\n", ok && ok2 ? "ok" : "WRONG");
  return ok && ok2 ? 0 : 1;
}
