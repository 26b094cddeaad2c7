// SPDX-License-Identifier: MIT
// Several builds of the library timed side by side in one process, against
// the store ceilings of the same bytes, so that a shared machine's drifting
// memory bandwidth and clock hit them all alike: separate benchmark runs
// minutes apart can differ by more than the builds do.
//
//   tolvek_side_by_side ROUNDS N P LDD [--4k-pages] [LAYER=]LIBRARY...
//
// LDD −1 means one row per pair; LAYER (sse2, avx2, avx512, neon, portable)
// names the library's layer, whose widest store sets its ceiling. Every
// round times every item once, in a fresh random order: each kernel of
// each library, and each fill of the output's bytes (16-byte, 32-byte and
// 64-byte stores where the CPU has them, cached and non-temporal, and
// memset of a non-zero byte); an item smaller than about 256 MiB is
// repeated to that size within its timing. A library's ceiling in a round
// is the fastest of that round's 16-byte fills, its layer's widest fills
// and memset. Printed, per kernel and library:
//   GB/s         median of the bytes the call stores per second
//   vs_ceiling   the call's rate over its ceiling in the same round:
//                median, quartiles, and best round over best round
//   vs_16        the same against the 16-byte fills alone
//   vs_first     the call's rate over the first library's in the same round
// and per round a probe of the core (bench_common.h): its median and range
// say whether a co-tenant shared the core while the figures were taken.
// The output is on 2 MiB pages unless --4k-pages is given.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "footprint.h"

namespace {

using Kernel = void (*)(const float *, const int32_t *, const int32_t *, const int32_t *, float *);

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<size_t>(at);
  const size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

template <class Work>
double seconds_of(Work &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes of the widest store of a layer.
int store_width(const std::string &layer) {
  if (layer == "avx512") {
    return 64;
  }
  return layer == "avx2" ? 32 : 16;
}

struct Item {
  std::string name;
  int fill_width;   // 0: not a fill; 1: memset; else the store's bytes
  int layer_width;  // kernels: the bytes of their layer's widest store
  int64_t bytes;    // stored per run
  std::function<void()> run;
  std::vector<double> rate;  // bytes per second, one per round
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool huge_pages = true;
  const auto flag = std::find(arguments.begin(), arguments.end(), "--4k-pages");
  if (flag != arguments.end()) {
    huge_pages = false;
    arguments.erase(flag);
  }
  if (arguments.size() < 5) {
    std::fprintf(stderr, "usage: %s ROUNDS N P LDD [--4k-pages] LIBRARY...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(arguments[0].c_str());
  const int32_t n = std::atoi(arguments[1].c_str());
  const int32_t p = std::atoi(arguments[2].c_str());
  const int64_t pairs = tolvek_bench::pairs_of(n);
  const int32_t ldd_argument = std::atoi(arguments[3].c_str());
  const int32_t ldd =
      ldd_argument == tolvek_bench::kOneRowPerPair ? static_cast<int32_t>(pairs) : ldd_argument;
  if (rounds < 1 || n < 2 || p < 1 || ldd < 0) {
    std::fprintf(stderr, "ROUNDS, N, P must be positive (N at least 2), LDD -1 or more\n");
    return 2;
  }

  const tolvek_bench::Footprint footprint = tolvek_bench::footprint_of(n, p, ldd);
  const int64_t span = footprint.span;
  const int64_t stored = footprint.stored_bytes;
  const int64_t span_bytes = span * int64_t{sizeof(float)};
  const int64_t repeats = std::max<int64_t>(1, (int64_t{256} << 20) / stored);
  const std::vector<float> x = tolvek_bench::random_x(n, p);
  tolvek_bench::Buffer d(static_cast<size_t>(span), huge_pages);
  if (d.data == nullptr) {
    std::fprintf(stderr, "cannot map the output\n");
    return 1;
  }
  const bool stream = tolvek::streams_footprint(footprint, reinterpret_cast<uintptr_t>(d.data));

  std::vector<Item> items;
  for (size_t a = 4; a < arguments.size(); ++a) {
    const size_t equals = arguments[a].find('=');
    const std::string layer = equals == std::string::npos ? "" : arguments[a].substr(0, equals);
    const std::string path =
        equals == std::string::npos ? arguments[a] : arguments[a].substr(equals + 1);
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    for (const char *symbol : {"distfun_", "multfun_"}) {
      const auto kernel = reinterpret_cast<Kernel>(dlsym(library, symbol));
      if (kernel == nullptr) {
        std::fprintf(stderr, "%s has no %s\n", path.c_str(), symbol);
        return 1;
      }
      items.push_back({std::string(symbol) + " " + arguments[a],
                       0,
                       store_width(layer),
                       stored,
                       [kernel, &x, &d, n, p, ldd] { kernel(x.data(), &n, &p, &ldd, d.data); },
                       {}});
    }
  }
  const size_t kernels = items.size();
  using Fill = void (*)(float *, int64_t, bool);
  struct FillKind {
    int width;
    Fill fill;
    bool present;
  };
  const FillKind fill_kinds[] = {
      {16, &tolvek_bench::fill16, true},
      {32, &tolvek_bench::fill32, __builtin_cpu_supports("avx") != 0},
      {64, &tolvek_bench::fill64, __builtin_cpu_supports("avx512f") != 0}};
  for (const FillKind &kind : fill_kinds) {
    if (!kind.present) {
      continue;
    }
    for (const bool streaming : {false, true}) {
      items.push_back(
          {std::to_string(kind.width) + "-byte" + (streaming ? " non-temporal" : " cached"),
           kind.width,
           0,
           span_bytes,
           [&d, span, fill = kind.fill, streaming] { fill(d.data, span, streaming); },
           {}});
    }
  }
  items.push_back({"memset 0x5A",
                   1,
                   0,
                   span_bytes,
                   [&d, span_bytes] { std::memset(d.data, 0x5A, static_cast<size_t>(span_bytes)); },
                   {}});

  std::vector<double> probe;
  std::mt19937 shuffle_rng(20261220);
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  for (Item &item : items) {  // every page resident, every code path warm
    item.run();
  }
  for (int round = 0; round < rounds; ++round) {
    probe.push_back(tolvek_bench::core_probe());
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (const size_t i : order) {
      Item &item = items[i];
      item.run();  // untimed: the timed pass follows one of the same kind
      const double seconds = seconds_of([&] {
        for (int64_t r = 0; r < repeats; ++r) {
          item.run();
        }
      });
      item.rate.push_back(static_cast<double>(item.bytes * repeats) / seconds);
    }
  }

  // Per round, the fastest fill of each store width (1: memset).
  const auto fastest = [&](int width, size_t round) {
    double best = 0;
    for (const Item &item : items) {
      if (item.fill_width == width) {
        best = std::max(best, item.rate[round]);
      }
    }
    return best;
  };
  const auto ceiling_of = [&](const Item &kernel, size_t round) {
    return std::max({fastest(16, round), fastest(1, round), fastest(kernel.layer_width, round)});
  };
  std::printf(
      "n=%d p=%d ldd=%d, %.2f MiB stored, %s stores by the library's rule, %s pages, "
      "%d rounds in random order\n",
      n, p, ldd, static_cast<double>(stored) / (1 << 20), stream ? "non-temporal" : "cached",
      huge_pages ? "2 MiB" : "4 KiB", rounds);
  std::printf("core probe: median %.2f additions/ns (%.2f-%.2f)\n", quantile(probe, 0.5),
              quantile(probe, 0), quantile(probe, 1));
  for (size_t i = kernels; i < items.size(); ++i) {
    std::printf("  fill %-22s GB/s %6.2f\n", items[i].name.c_str(),
                quantile(items[i].rate, 0.5) / 1e9);
  }
  for (size_t k = 0; k < kernels; ++k) {
    const Item &item = items[k];
    std::vector<double> vs_ceiling;
    std::vector<double> vs_16;
    std::vector<double> vs_first;
    double best_ceiling = 0;
    double best_16 = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto at = static_cast<size_t>(r);
      vs_ceiling.push_back(item.rate[at] / ceiling_of(item, at));
      vs_16.push_back(item.rate[at] / fastest(16, at));
      vs_first.push_back(item.rate[at] / items[k % 2].rate[at]);
      best_ceiling = std::max(best_ceiling, ceiling_of(item, at));
      best_16 = std::max(best_16, fastest(16, at));
    }
    const double best = *std::max_element(item.rate.begin(), item.rate.end());
    std::printf(
        "%-48s GB/s %6.2f  vs_ceiling %.2f (%.2f-%.2f, best/best %.2f)  vs_16 %.2f "
        "(best/best %.2f)  vs_first %.2f\n",
        item.name.c_str(), quantile(item.rate, 0.5) / 1e9, quantile(vs_ceiling, 0.5),
        quantile(vs_ceiling, 0.25), quantile(vs_ceiling, 0.75), best / best_ceiling,
        quantile(vs_16, 0.5), best / best_16, quantile(vs_first, 0.5));
  }
  return 0;
}
