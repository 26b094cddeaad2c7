// SPDX-License-Identifier: MIT
// Compiled with -mavx2; only called when the CPU has AVX2.
#include "lanes/avx2.h"

#include "boundary.h"
#include "layer.h"

TOLVEK_TEST_LAYER(avx2_layer, tolvek::Avx2Layer)
