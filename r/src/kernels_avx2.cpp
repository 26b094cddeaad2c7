// SPDX-License-Identifier: MIT
// The library's two kernels once more, built for AVX2 (this file alone is
// compiled with -mavx2) under names of their own, so that the package can
// choose them when it loads on a CPU that runs them. Everything of the walk
// has internal linkage, so this copy shares no code with the baseline one.
#define TOLVEK_ISA_AVX2
#define distfun_ tolvek_avx2_distfun
#define multfun_ tolvek_avx2_multfun
#include "tolvek.cpp"

extern "C" const char *tolvek_avx2_layer(void) { return tolvek::SelectedLayer::name; }
