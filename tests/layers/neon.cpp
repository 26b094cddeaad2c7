// SPDX-License-Identifier: MIT
#include "lanes/neon.h"

#include "layer.h"
#include "boundary.h"

TOLVEK_TEST_LAYER(neon_layer, tolvek::NeonLayer)
