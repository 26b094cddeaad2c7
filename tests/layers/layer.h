// SPDX-License-Identifier: MIT
// The walks instantiated over one layer, for the tests: every layer the
// build machine can run is held to the reference, not only the one the
// library was built with. Types only here: each layer's translation unit is
// compiled with its own target flags and must share no inline code with the
// others.
#ifndef TOLVEK_TESTS_LAYER_H
#define TOLVEK_TESTS_LAYER_H

#include <cstdint>

namespace tolvek_test {

// How a layer's walk is entered: through the library's own boundary (its
// size guards, the aliasing test and the choice of stores, exactly as the
// entry points run it), or straight into the cached or the streaming
// stores of the vector walk (d must not alias x), or into the ordered
// element-by-element walk that runs when it does.
enum class Mode { Boundary, Cached, Streaming, Ordered };
constexpr int kModes = 4;

using LayerCall = void (*)(const float *x, int32_t n, int32_t p, int32_t ldd, float *d);

// One layer's walks; a mode the layer does not have (streaming, where it
// has no non-temporal store) is null.
struct LayerWalks {
  const char *name;
  int width;
  // The layer keeps x(i,k) as the first operand of every product against
  // the compiler (its own pins_operand_order; see nan_bits_comparable()).
  bool pins_operand_order;
  // The layer's vector stores take any byte address (else only the
  // boundary and the ordered walk are entered with such a d).
  bool stores_at_any_address;
  LayerCall dist[kModes];
  LayerCall mult[kModes];
};

}  // namespace tolvek_test

// Defines `const tolvek_test::LayerWalks &<function>()` for layer LAYER,
// from a file that has included the layer and boundary.h.
#define TOLVEK_TEST_LAYER(function, LAYER)                                         \
  namespace {                                                                      \
  template <class Op>                                                              \
  void boundary(const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {     \
    tolvek::pair_kernel<Op, LAYER>(x, n, p, ldd, d);                               \
  }                                                                                \
  template <class Op, class Store>                                                 \
  void vector_walk(const float *x, int32_t n, int32_t p, int32_t ldd, float *d) {  \
    if (n > 1 && p > 0) {                                                          \
      tolvek::write_layout<Op, Store>(x, n, p, ldd > 0 ? ldd : 0, d);              \
    }                                                                              \
  }                                                                                \
  template <class Op>                                                              \
  void element_walk(const float *x, int32_t n, int32_t p, int32_t ldd, float *d) { \
    if (n > 1 && p > 0) {                                                          \
      tolvek::ordered_walk<Op, LAYER>(x, n, p, ldd > 0 ? ldd : 0, d);              \
    }                                                                              \
  }                                                                                \
  template <class Op>                                                              \
  constexpr tolvek_test::LayerCall streaming_walk() {                              \
    if constexpr (LAYER::streams) {                                                \
      return &vector_walk<Op, tolvek::StreamingStore<LAYER>>;                      \
    } else {                                                                       \
      return nullptr;                                                              \
    }                                                                              \
  }                                                                                \
  }                                                                                \
  const tolvek_test::LayerWalks &function() {                                      \
    using tolvek::AbsDiff;                                                         \
    using tolvek::Product;                                                         \
    static const tolvek_test::LayerWalks walks = {                                 \
        LAYER::name,                                                               \
        static_cast<int>(LAYER::width),                                            \
        LAYER::pins_operand_order,                                                 \
        LAYER::stores_at_any_address,                                              \
        {&boundary<AbsDiff>, &vector_walk<AbsDiff, tolvek::CachedStore<LAYER>>,    \
         streaming_walk<AbsDiff>(), &element_walk<AbsDiff>},                       \
        {&boundary<Product>, &vector_walk<Product, tolvek::CachedStore<LAYER>>,    \
         streaming_walk<Product>(), &element_walk<Product>}};                      \
    return walks;                                                                  \
  }

#endif  // TOLVEK_TESTS_LAYER_H
