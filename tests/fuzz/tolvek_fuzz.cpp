// SPDX-License-Identifier: MIT
// libFuzzer target: decodes a call (kernel, which code runs it, sizes,
// leading dimension of any class, buffer placement including d overlapping
// x, float bit patterns) from the input, runs it and the reference walk on
// identical buffers, and traps on the first difference. The code is the
// library's entry point as built, or any lane layer this CPU can run with
// its cached, streaming or ordered walk. Buffers are allocated to the exact
// element, so AddressSanitizer reports any access outside them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "layers/available.h"
#include "reference_walk.h"

namespace {

using tolvek_test::Op;

// The entry points as built (choice 0), or a runnable layer's walk.
struct Runner {
  const char *name;
  tolvek_test::Kernel library;  // when set
  tolvek_test::LayerCall walk;  // otherwise
  bool exact_nan;
  void operator()(const float *x, int32_t n, int32_t p, int32_t ldd, float *d) const {
    if (library != nullptr) {
      library(x, &n, &p, &ldd, d);
    } else {
      walk(x, n, p, ldd, d);
    }
  }
};

Runner pick_runner(Op op, uint8_t choice, bool overlapping) {
  static const std::vector<tolvek_test::LayerChoice> layers = tolvek_test::compiled_layers();
  const size_t options = 1 + layers.size() * tolvek_test::kModes;
  const size_t pick = choice % options;
  if (pick == 0) {
    return {"library", tolvek_test::kernel_of(op), nullptr, tolvek_test::kLibraryExactNaN};
  }
  const tolvek_test::LayerChoice &layer = layers[(pick - 1) / tolvek_test::kModes];
  int mode = static_cast<int>((pick - 1) % tolvek_test::kModes);
  const tolvek_test::LayerCall *walks = op == Op::Dist ? layer.layer->dist : layer.layer->mult;
  if (overlapping && mode != static_cast<int>(tolvek_test::Mode::Boundary)) {
    mode = static_cast<int>(tolvek_test::Mode::Ordered);  // the vector walks need d apart from x
  }
  if (walks[mode] == nullptr) {  // a streaming walk the layer does not have
    mode = static_cast<int>(tolvek_test::Mode::Cached);
  }
  if (!layer.runnable) {
    return {"library", tolvek_test::kernel_of(op), nullptr, tolvek_test::kLibraryExactNaN};
  }
  const bool exact = tolvek_test::nan_bits_comparable(layer.layer->pins_operand_order);
  return {layer.layer->name, nullptr, walks[mode], exact};
}

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint32_t word() {
    uint32_t value = 0;
    for (int b = 0; b < 4; ++b) {
      value = (value << 8) | byte();
    }
    return value;
  }
  bool empty() const { return position_ >= size_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t position_ = 0;
};

void fill_values(Input &input, float *values, size_t count) {
  for (size_t e = 0; e < count; ++e) {
    // Once the input runs out, a fixed pattern keeps the values varied.
    const uint32_t bits = input.empty() ? static_cast<uint32_t>(e * 2654435761U) : input.word();
    std::memcpy(values + e, &bits, sizeof bits);
  }
}

void compare(Op op, const Runner &runner, const float *expected, const float *actual, size_t count,
             int32_t n, int32_t p, int32_t ldd, const char *placement) {
  const size_t e = tolvek_test::first_mismatch(op, expected, actual, count, runner.exact_nan);
  if (e != count) {
    std::fprintf(stderr, "%s (%s) n=%d p=%d ldd=%d (%s): element %zu expected 0x%08x got 0x%08x\n",
                 tolvek_test::name_of(op), runner.name, n, p, ldd, placement, e,
                 tolvek_test::bits_of(expected[e]), tolvek_test::bits_of(actual[e]));
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input input(data, size);
  const uint8_t kernel_byte = input.byte();
  const Op op = (kernel_byte & 1) != 0 ? Op::Mult : Op::Dist;
  const uint8_t n_byte = input.byte();
  const int32_t n = n_byte < 8 ? static_cast<int32_t>(n_byte) - 3 : 2 + n_byte % 90;
  const int32_t p = static_cast<int32_t>(input.byte() % 12) - 2;
  const int64_t pairs = n > 1 ? tolvek_test::pair_count(n) : 0;
  int32_t ldd = 0;
  switch (input.byte() % 7) {
    case 0:
      ldd = -1 - static_cast<int32_t>(input.word() % 100000);
      break;
    case 1:
      ldd = 0;
      break;
    case 2:
      ldd = 1;
      break;
    case 3:
      ldd = 1 + static_cast<int32_t>(input.word() % static_cast<uint32_t>(pairs > 1 ? pairs : 1));
      break;
    case 4:
      ldd = static_cast<int32_t>(pairs);
      break;
    case 5:
      ldd = static_cast<int32_t>(pairs) + 1 + input.byte() % 64;
      break;
    default:
      ldd = static_cast<int32_t>(pairs) - 1;
      break;
  }
  const uint8_t placement = input.byte();
  const size_t x_count = n > 0 && p > 0 ? static_cast<size_t>(n) * static_cast<size_t>(p) : 0;
  const size_t span = static_cast<size_t>(tolvek_test::written_span(n, p, ldd));
  const bool separate = placement % 4 == 0 || x_count == 0 || span == 0;
  const Runner runner = pick_runner(op, static_cast<uint8_t>(kernel_byte >> 1), !separate);

  if (separate) {
    // Separate buffers, each exactly as large as the contract says.
    std::vector<float> x(x_count);
    fill_values(input, x.data(), x.size());
    std::vector<float> expected(span, tolvek_test::float_of(tolvek_test::kSentinelBits));
    std::vector<float> actual = expected;
    tolvek_test::reference_walk(op, x.data(), n, p, ldd, expected.data());
    runner(x.empty() ? nullptr : x.data(), n, p, ldd, actual.empty() ? nullptr : actual.data());
    compare(op, runner, expected.data(), actual.data(), span, n, p, ldd, "separate");
    return 0;
  }

  // One buffer holding both: d starts `shift` elements from x, anywhere
  // from entirely before it to just past its end, so that they overlap.
  const int64_t shift =
      static_cast<int64_t>(input.word() % (x_count + span)) - static_cast<int64_t>(span) + 1;
  const int64_t begin = shift < 0 ? shift : 0;
  const int64_t end_x = static_cast<int64_t>(x_count);
  const int64_t end_d = shift + static_cast<int64_t>(span);
  const int64_t end = end_x > end_d ? end_x : end_d;
  std::vector<float> actual(static_cast<size_t>(end - begin));
  fill_values(input, actual.data(), actual.size());
  std::vector<float> expected = actual;
  const size_t x_at = static_cast<size_t>(-begin);
  const size_t d_at = static_cast<size_t>(shift - begin);
  tolvek_test::reference_walk(op, expected.data() + x_at, n, p, ldd, expected.data() + d_at);
  runner(actual.data() + x_at, n, p, ldd, actual.data() + d_at);
  compare(op, runner, expected.data(), actual.data(), actual.size(), n, p, ldd, "overlapping");
  return 0;
}
