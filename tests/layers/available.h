// SPDX-License-Identifier: MIT
// The layers this build compiled for the tests, and which of them this CPU
// can run. Compiled without any target flags.
#ifndef TOLVEK_TESTS_LAYERS_AVAILABLE_H
#define TOLVEK_TESTS_LAYERS_AVAILABLE_H

#include <vector>

#include "layer.h"

const tolvek_test::LayerWalks &portable_layer();
#if defined(TOLVEK_TEST_X86_LAYERS)
const tolvek_test::LayerWalks &sse2_layer();
const tolvek_test::LayerWalks &avx2_layer();
const tolvek_test::LayerWalks &avx512_layer();
#endif
#if defined(TOLVEK_TEST_NEON_LAYER)
const tolvek_test::LayerWalks &neon_layer();
#endif

namespace tolvek_test {

struct LayerChoice {
  const LayerWalks *layer;
  bool runnable;  // false: built, but this CPU lacks the instructions
};

inline std::vector<LayerChoice> compiled_layers() {
  std::vector<LayerChoice> layers = {{&portable_layer(), true}};
#if defined(TOLVEK_TEST_X86_LAYERS)
  layers.push_back({&sse2_layer(), true});
  layers.push_back({&avx2_layer(), __builtin_cpu_supports("avx2") != 0});
  layers.push_back({&avx512_layer(), __builtin_cpu_supports("avx512f") != 0});
#endif
#if defined(TOLVEK_TEST_NEON_LAYER)
  layers.push_back({&neon_layer(), true});
#endif
  return layers;
}

}  // namespace tolvek_test

#endif  // TOLVEK_TESTS_LAYERS_AVAILABLE_H
