// SPDX-License-Identifier: MIT
#include "lanes/portable.h"

#include "layer.h"
#include "pair_walk.h"

TOLVEK_TEST_LAYER(portable_layer, tolvek::PortableLanes)
