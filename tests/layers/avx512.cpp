// SPDX-License-Identifier: MIT
// Compiled with -mavx512f; only called when the CPU has AVX-512F.
#include "lanes/avx512.h"

#include "boundary.h"
#include "layer.h"

TOLVEK_TEST_LAYER(avx512_layer, tolvek::Avx512Layer)
