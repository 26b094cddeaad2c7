// SPDX-License-Identifier: MIT
#include "lanes/neon.h"

#include "layer.h"
#include "pair_walk.h"

TOLVEK_TEST_LAYER(neon_layer, tolvek::NeonLanes)
