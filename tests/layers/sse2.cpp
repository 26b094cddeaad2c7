// SPDX-License-Identifier: MIT
#include "lanes/sse2.h"

#include "boundary.h"
#include "layer.h"

// Defines sse2_layer(), listed with the AVX tables but, unlike them, without a CPU probe.
TOLVEK_TEST_LAYER(sse2_layer, tolvek::Sse2Layer)
