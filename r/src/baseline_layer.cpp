// SPDX-License-Identifier: MIT
// The name of the layer tolvek.cpp was built with: compiled with the same
// flags, so the same choice of lanes/select.h.
#include "lanes/select.h"

extern "C" const char *tolvek_baseline_layer(void) { return tolvek::SelectedLayer::name; }
