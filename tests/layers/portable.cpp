// SPDX-License-Identifier: MIT
#include "lanes/portable.h"

#include "layer.h"
#include "pair_walk.h"

// Plain C++ cannot stop the compiler from commuting a product.
TOLVEK_TEST_LAYER(portable_layer, tolvek::PortableLanes, false)
