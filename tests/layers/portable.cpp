// SPDX-License-Identifier: MIT
#include "lanes/portable.h"

#include "boundary.h"
#include "layer.h"

// Defines portable_layer(), the one table compiled_layers() lists whatever layer macros are set.
TOLVEK_TEST_LAYER(portable_layer, tolvek::PortableLayer)
