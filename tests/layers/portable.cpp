// SPDX-License-Identifier: MIT
#include "lanes/portable.h"

#include "layer.h"
#include "boundary.h"

TOLVEK_TEST_LAYER(portable_layer, tolvek::PortableLayer)
