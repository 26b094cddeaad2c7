// SPDX-License-Identifier: MIT
// Which of the layers a package carries it loads: the CPU's and operating
// system's features against the library's list of layers (lanes/layers.def).
#include <cstdio>
#include <cstring>
#include <string>

#include "tolvek_engine.h"

namespace tolvek_engine {
namespace {

enum class Family { any, x86_64, aarch64 };

struct Layer {
  const char *name;
  const char *cpu_feature;  // "none": the family's baseline
  Family family;
  bool chosen_unasked;
};

constexpr Layer kLayers[] = {
#define TOLVEK_LAYER(name, family, flag, feature, unasked) \
  {#name, #feature, Family::family, (unasked) != 0},
#include "lanes/layers.def"
#undef TOLVEK_LAYER
};

constexpr Family kThisFamily =
#if defined(__x86_64__) || defined(_M_X64)
    Family::x86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
    Family::aarch64;
#else
    Family::any;
#endif

// Whether the CPU, and the operating system where it must save wider
// registers, support a feature named in the list. GCC's and Clang's check
// asks the operating system (XGETBV) for the AVX states too.
bool cpu_supports(const char *feature) {
  if (std::strcmp(feature, "none") == 0) {
    return true;
  }
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_cpu_init();
  if (std::strcmp(feature, "avx2") == 0) {
    return __builtin_cpu_supports("avx2") != 0;
  }
  if (std::strcmp(feature, "avx512f") == 0) {
    return __builtin_cpu_supports("avx512f") != 0;
  }
#endif
  return false;
}

const Layer *find_layer(const char *name) {
  for (const Layer &layer : kLayers) {
    if (std::strcmp(layer.name, name) == 0) {
      return &layer;
    }
  }
  return nullptr;
}

bool runs_here(const Layer &layer) {
  return (layer.family == Family::any || layer.family == kThisFamily) &&
         cpu_supports(layer.cpu_feature);
}

std::string all_names() {
  std::string names;
  for (const Layer &layer : kLayers) {
    names += names.empty() ? "" : ",";
    names += layer.name;
  }
  return names;
}

std::string carried_names(const char *const *carried, int32_t count) {
  std::string names;
  for (int32_t c = 0; c < count; ++c) {
    names += c == 0 ? "" : ", ";
    names += carried[c];
  }
  return names;
}

// The automatic choice: of the carried layers this machine runs that are
// chosen unasked, the one latest in the list (the best of its family).
int32_t automatic_choice(const char *const *carried, int32_t count) {
  int32_t chosen = -1;
  int32_t chosen_rank = -1;
  for (int32_t c = 0; c < count; ++c) {
    const Layer *layer = find_layer(carried[c]);
    if (layer == nullptr || !layer->chosen_unasked || !runs_here(*layer)) {
      continue;
    }
    const auto rank = static_cast<int32_t>(layer - kLayers);
    if (rank > chosen_rank) {
      chosen = c;
      chosen_rank = rank;
    }
  }
  return chosen;
}

void write_warning(char *warning, size_t size, const std::string &text) {
  if (warning != nullptr && size > 0) {
    std::snprintf(warning, size, "%s", text.c_str());
  }
}

}  // namespace
}  // namespace tolvek_engine

extern "C" {

const char *tolvek_engine_layers(void) {
  static const std::string names = tolvek_engine::all_names();
  return names.c_str();
}

int32_t tolvek_engine_layer_runs(const char *name) {
  const tolvek_engine::Layer *layer = tolvek_engine::find_layer(name);
  return layer != nullptr && tolvek_engine::runs_here(*layer) ? 1 : 0;
}

int32_t tolvek_engine_choose_layer(const char *const *carried, int32_t count, const char *requested,
                                   char *warning, size_t warning_size) {
  using tolvek_engine::find_layer;
  tolvek_engine::write_warning(warning, warning_size, "");
  const std::string wanted = requested != nullptr ? requested : "";
  const int32_t automatic = tolvek_engine::automatic_choice(carried, count);
  if (wanted.empty() || wanted == "auto") {
    return automatic;
  }
  std::string fallback = automatic >= 0 ? "; using " : "; no other layer runs here either";
  if (automatic >= 0) {
    fallback += carried[automatic];
    fallback += " instead";
  }
  std::string text = "TOLVEK_ISA=";
  text += wanted;
  text += ", but ";
  for (int32_t c = 0; c < count; ++c) {
    if (wanted == carried[c]) {
      const tolvek_engine::Layer *layer = find_layer(carried[c]);
      if (layer != nullptr && tolvek_engine::runs_here(*layer)) {
        return c;
      }
      text += "this machine (its CPU or operating system) cannot run that layer";
      text += fallback;
      tolvek_engine::write_warning(warning, warning_size, text);
      return automatic;
    }
  }
  text += find_layer(wanted.c_str()) != nullptr ? "this package carries only the layers "
                                                : "no layer has that name; this package carries ";
  text += tolvek_engine::carried_names(carried, count);
  text += fallback;
  tolvek_engine::write_warning(warning, warning_size, text);
  return automatic;
}

}  // extern "C"
