// SPDX-License-Identifier: MIT
#ifndef TOLVEK_BENCH_PLAIN_WALK_H
#define TOLVEK_BENCH_PLAIN_WALK_H
#include <cstdint>
// Stores each pair's absolute difference or product per feature; with ldd at or below 0, the last
// feature overwrites the others.
void plain_walk(bool dist, const float *x, int32_t n, int32_t p, int32_t ldd, float *d);
#endif
