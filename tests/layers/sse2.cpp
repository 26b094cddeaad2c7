// SPDX-License-Identifier: MIT
#include "lanes/sse2.h"

#include "layer.h"
#include "boundary.h"

TOLVEK_TEST_LAYER(sse2_layer, tolvek::Sse2Layer)
