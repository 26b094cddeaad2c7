// SPDX-License-Identifier: MIT
// The library's two kernels once more, built for AVX2 under names of their
// own, so that the package can choose them when it loads on a CPU that runs
// them. The AVX2 code generation is switched on here, in the source, for
// this file alone: the package's build flags stay the platform's own. The
// system headers are read first, under the platform's flags, so that no
// inline function they define is compiled for AVX2 and shared with the
// baseline objects. Everything of the walk has internal linkage, so this
// copy shares no code with the baseline one.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "tolvek_engine.h"

// GCC switches the target, and its ISA macros with it, for the rest of the
// file; Clang has no such pragma for macros, so there the package carries
// the baseline layer alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("avx2")
#define TOLVEK_ISA_AVX2
#define distfun_ tolvek_avx2_distfun
#define multfun_ tolvek_avx2_multfun
#include "tolvek.cpp"
#undef distfun_
#undef multfun_

extern "C" int tolvek_avx2_kernels(tolvek_kernel **dist, tolvek_kernel **mult, const char **name) {
  *dist = tolvek_avx2_distfun;
  *mult = tolvek_avx2_multfun;
  *name = tolvek::SelectedLayer::name;
  return 1;
}
#else
extern "C" int tolvek_avx2_kernels(tolvek_kernel ** /*dist*/, tolvek_kernel ** /*mult*/,
                                   const char ** /*name*/) {
  return 0;
}
#endif
