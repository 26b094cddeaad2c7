// SPDX-License-Identifier: MIT
// Several builds of the library timed side by side in one process, so that
// a shared machine's drifting memory bandwidth and clock hit them all
// alike: separate benchmark runs minutes apart can differ by more than the
// builds do.
//
//   tolvek_side_by_side ROUNDS N P LDD LIBRARY...
//
// LDD −1 means one row per pair. Every round, for each library in turn and
// each kernel, times the 16-byte SSE2 fill of the output (right after an
// untimed one) and then the call, on the same buffer (cached stores below the library's streaming
// threshold, non-temporal above it, as the library does; calls and fills
// are repeated to about 256 MiB per timing when the output is smaller).
// Printed per kernel and library, medians over the rounds:
//   GB/s         bytes the call stores per second
//   vs_fill      the call's rate over the fill's right before it
//   vs_first     the call's rate over the first library's in the same round
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "footprint.h"

namespace {

using Kernel = void (*)(const float *, const int32_t *, const int32_t *, const int32_t *, float *);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Work>
double seconds_of(Work &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ROUNDS N P LDD LIBRARY...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int32_t n = std::atoi(argv[2]);
  const int32_t p = std::atoi(argv[3]);
  const int64_t pairs = tolvek_bench::pairs_of(n);
  const int32_t ldd = std::atoi(argv[4]) == tolvek_bench::kOneRowPerPair
                          ? static_cast<int32_t>(pairs)
                          : std::atoi(argv[4]);
  if (rounds < 1 || n < 2 || p < 1 || ldd < 0) {
    std::fprintf(stderr, "ROUNDS, N, P must be positive (N at least 2), LDD -1 or more\n");
    return 2;
  }

  // Each library from its own path and kept private (RTLD_LOCAL), so that
  // builds sharing one soname stay apart.
  std::vector<std::string> names;
  std::vector<Kernel> kernels;  // distfun_, multfun_ of each library
  for (int a = 5; a < argc; ++a) {
    void *library = dlopen(argv[a], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    const auto dist = reinterpret_cast<Kernel>(dlsym(library, "distfun_"));
    const auto mult = reinterpret_cast<Kernel>(dlsym(library, "multfun_"));
    if (dist == nullptr || mult == nullptr) {
      std::fprintf(stderr, "%s: no distfun_ or multfun_\n", argv[a]);
      return 1;
    }
    names.emplace_back(argv[a]);
    kernels.push_back(dist);
    kernels.push_back(mult);
  }

  const tolvek_bench::Footprint footprint = tolvek_bench::footprint_of(n, p, ldd);
  const int64_t span = footprint.span;
  const int64_t stored = footprint.stored_bytes;
  const int64_t repeats = std::max<int64_t>(1, (int64_t{256} << 20) / stored);
  const std::vector<float> x = tolvek_bench::random_x(n, p);
  tolvek_bench::Buffer d(static_cast<size_t>(span));
  if (d.data == nullptr) {
    std::fprintf(stderr, "cannot map the output\n");
    return 1;
  }
  const bool stream = tolvek::streams_footprint(footprint, reinterpret_cast<uintptr_t>(d.data));

  const size_t count = kernels.size();
  std::vector<std::vector<double>> rate(count);
  std::vector<std::vector<double>> vs_fill(count);
  std::vector<std::vector<double>> vs_first(count);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < count; ++k) {
      // The timed fill follows another one: beyond the cache the first
      // pass after different work runs measurably slower here, so the
      // second is the stricter ceiling.
      tolvek_bench::sse2_fill(d.data, span, stream);
      const double fill_seconds = seconds_of([&] {
        for (int64_t r = 0; r < repeats; ++r) {
          tolvek_bench::sse2_fill(d.data, span, stream);
        }
      });
      const double call_seconds = seconds_of([&] {
        for (int64_t r = 0; r < repeats; ++r) {
          kernels[k](x.data(), &n, &p, &ldd, d.data);
        }
      });
      const double fill_rate = static_cast<double>(span * 4 * repeats) / fill_seconds;
      const double call_rate = static_cast<double>(stored * repeats) / call_seconds;
      rate[k].push_back(call_rate / 1e9);
      vs_fill[k].push_back(call_rate / fill_rate);
    }
    for (size_t k = 0; k < count; ++k) {
      vs_first[k].push_back(rate[k].back() / rate[k % 2].back());
    }
  }

  std::printf("n=%d p=%d ldd=%d, %.2f MiB stored, %s stores, median of %d rounds\n", n, p, ldd,
              static_cast<double>(stored) / (1 << 20), stream ? "non-temporal" : "cached", rounds);
  for (size_t k = 0; k < count; ++k) {
    std::printf("%s %-40s GB/s %6.2f  vs_fill %5.2f  vs_first %5.2f\n",
                k % 2 == 0 ? "distfun_" : "multfun_", names[k / 2].c_str(), median(rate[k]),
                median(vs_fill[k]), median(vs_first[k]));
  }
  return 0;
}
