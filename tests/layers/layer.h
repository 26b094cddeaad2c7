// SPDX-License-Identifier: MIT
// The walk instantiated over one lane layer, for the tests: every layer the
// build machine can run is held to the reference, not only the one the
// library was built with. Types only here: each layer's translation unit is
// compiled with its own target flags and must share no inline code with the
// others.
#ifndef TOLVEK_TESTS_LAYER_H
#define TOLVEK_TESTS_LAYER_H

#include <cstdint>

namespace tolvek_test {

// How a layer's walk is entered: the cached or the streaming stores of the
// vector walk (d must not overlap x), or the ordered element-by-element
// walk used when it does.
enum class Mode { Cached, Streaming, Ordered };
constexpr int kModes = 3;

using LayerCall = void (*)(const float *x, int32_t n, int32_t p, int32_t ldd, float *d);

struct Layer {
  const char *name;
  int width;
  // The layer keeps x(i,k) as the first operand of every product against
  // the compiler (its own pins_operand_order; see nan_bits_comparable()).
  bool pins_operand_order;
  LayerCall dist[kModes];
  LayerCall mult[kModes];
};

}  // namespace tolvek_test

// Defines `const tolvek_test::Layer &<function>()` for lane layer LANES,
// from a file that has included the layer and pair_walk.h.
#define TOLVEK_TEST_LAYER(function, LANES)                                               \
  namespace {                                                                            \
  template <class Op, class Store>                                                       \
  void vector_walk(const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {        \
    if (n > 1 && p > 0) {                                                                \
      tolvek::write_layout<Op, Store>(x, n, p, ldd > 0 ? ldd : 0, d);                    \
    }                                                                                    \
  }                                                                                      \
  template <class Op>                                                                    \
  void element_walk(const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {       \
    if (n > 1 && p > 0) {                                                                \
      tolvek::ordered_walk<Op, LANES>(x, n, p, ldd > 0 ? ldd : 0, d);                    \
    }                                                                                    \
  }                                                                                      \
  }                                                                                      \
  const tolvek_test::Layer &function() {                                                 \
    using tolvek::AbsDiff;                                                               \
    using tolvek::Product;                                                               \
    static const tolvek_test::Layer layer = {                                            \
        LANES::name,                                                                     \
        static_cast<int>(LANES::width),                                                  \
        LANES::pins_operand_order,                                                       \
        {&vector_walk<AbsDiff, tolvek::CachedStore<LANES>>,                              \
         &vector_walk<AbsDiff, tolvek::StreamingStore<LANES>>, &element_walk<AbsDiff>},  \
        {&vector_walk<Product, tolvek::CachedStore<LANES>>,                              \
         &vector_walk<Product, tolvek::StreamingStore<LANES>>, &element_walk<Product>}}; \
    return layer;                                                                        \
  }

#endif  // TOLVEK_TESTS_LAYER_H
