// SPDX-License-Identifier: MIT
#include "lanes/portable.h"

#include "layer.h"
#include "pair_walk.h"

// Plain C++ cannot stop the compiler from commuting a product, except on
// RISC-V, whose NaN results do not depend on the operands at all.
#if defined(__riscv)
TOLVEK_TEST_LAYER(portable_layer, tolvek::PortableLanes, true)
#else
TOLVEK_TEST_LAYER(portable_layer, tolvek::PortableLanes, false)
#endif
