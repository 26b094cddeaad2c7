// SPDX-License-Identifier: MIT
#include "lanes/neon.h"

#include "boundary.h"
#include "layer.h"

// Instantiates the NEON walks behind neon_layer(), which compiled_layers() marks runnable without
// a CPU check.
TOLVEK_TEST_LAYER(neon_layer, tolvek::NeonLayer)
