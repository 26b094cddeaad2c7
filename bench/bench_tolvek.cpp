// SPDX-License-Identifier: MIT
// Side-by-side throughput of both kernels against the store limit (memset of
// the same bytes in the same, already-touched buffer) and against the plain
// walk, on shapes from L2-resident to several GiB.
//
// Each benchmark times the three in turn on every iteration and reports
//   GBps          tolvek's output bandwidth (bytes it stores per second)
//   memset_GBps   memset of the same bytes
//   walk_GBps     the plain walk (timed for about half a second)
//   vs_memset     tolvek / memset
//   sse2_fill_GBps, vs_sse2_fill
//                 a constant stored with 16-byte SSE2 stores, four per loop
//                 iteration, and tolvek / that
//   wide_fill_GBps, vs_wide_fill
//                 the same with the widest store of the build's layer
//                 (32 bytes for AVX2, 64 for AVX-512; 16 otherwise, where it
//                 is a second SSE2 pass right after the first: beyond the
//                 cache that second pass runs measurably faster here, so it
//                 is the stricter ceiling)
// For ratios that drift with the machine cancel out of, use the
// side-by-side timer (side_by_side.cpp), which also takes the best of all
// fills as the ceiling and prints a probe of the core.
//   vs_walk       tolvek / walk
// memset writes a non-zero byte: some machines store zeros at twice the
// rate of any other value, which is no ceiling for results that are not 0.
// The fills use cached stores below the library's streaming threshold and
// non-temporal ones above it, as the library does.
// Run with --benchmark_repetitions and the medians of these are the figures.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <tolvek.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "footprint.h"
#include "plain_walk.h"

namespace {

using tolvek_bench::Buffer;
using tolvek_bench::fill16;
using tolvek_bench::pairs_of;
using tolvek_bench::random_x;
using Clock = std::chrono::steady_clock;

// "l2", "llc" and "mem" shapes have one row per pair (ldd = N); "padded"
// and "overlap" ones the ldd they name.
struct Shape {
  int32_t n;
  int32_t p;
  const char *layout;
  int32_t ldd = tolvek_bench::kOneRowPerPair;
  bool one_row_per_pair() const { return ldd == tolvek_bench::kOneRowPerPair; }
};

// The same fill with the widest store of the build's layer (both unrolled,
// bench_common.h).
#if defined(TOLVEK_BENCH_WIDTH_64)
constexpr int kWideBytes = 64;
void wide_fill(float *d, int64_t count, bool stream) { tolvek_bench::fill64(d, count, stream); }
#elif defined(TOLVEK_BENCH_WIDTH_32)
constexpr int kWideBytes = 32;
void wide_fill(float *d, int64_t count, bool stream) { tolvek_bench::fill32(d, count, stream); }
#else
constexpr int kWideBytes = 16;
void wide_fill(float *d, int64_t count, bool stream) { tolvek_bench::fill16(d, count, stream); }
#endif

// Seconds one run of `work` takes, its stores forced out before the clock
// stops.
template <class Work>
double timed(Work &&work) {
  const Clock::time_point start = Clock::now();
  work();
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double gb_per_second(int64_t bytes, int64_t calls, double seconds) {
  return static_cast<double>(bytes) * static_cast<double>(calls) / seconds / 1e9;
}

void run_shape(benchmark::State &state, bool dist, Shape shape) {
  const int32_t n = shape.n;
  const int32_t p = shape.p;
  const int64_t pairs = pairs_of(n);
  const int32_t ldd = shape.one_row_per_pair() ? static_cast<int32_t>(pairs) : shape.ldd;
  const tolvek_bench::Footprint footprint = tolvek_bench::footprint_of(n, p, ldd);
  const int64_t span = footprint.span;
  const int64_t stored = footprint.stored_bytes;

  const std::vector<float> x = random_x(n, p);
  Buffer d(static_cast<size_t>(span));
  if (d.data == nullptr) {
    state.SkipWithError("cannot map the output");
    return;
  }
  const auto kernel = dist ? &distfun_ : &multfun_;

  double kernel_seconds = 0;
  double memset_seconds = 0;
  double fill_seconds = 0;
  double wide_seconds = 0;
  double walk_seconds = 0;
  int walks = 0;
  int64_t iterations = 0;
  const int64_t span_bytes = span * int64_t{sizeof(float)};
  for (auto _ : state) {
    const bool stream = tolvek::streams_footprint(footprint, reinterpret_cast<uintptr_t>(d.data));
    memset_seconds += timed([&] { std::memset(d.data, 0x5A, static_cast<size_t>(span_bytes)); });
    // Each timing follows a store pass over the same bytes: the first pass
    // after memset runs measurably slower here, whatever it stores.
    fill16(d.data, span, stream);
    fill_seconds += timed([&] { fill16(d.data, span, stream); });
    wide_seconds += timed([&] { wide_fill(d.data, span, stream); });
    const double elapsed = timed([&] { kernel(x.data(), &n, &p, &ldd, d.data); });
    kernel_seconds += elapsed;
    state.SetIterationTime(elapsed);
    // The plain walk can take seconds per call: time it for about half a
    // second in all, and at least once.
    if (walks == 0 || walk_seconds < 0.5) {
      walk_seconds += timed([&] { plain_walk(dist, x.data(), n, p, ldd, d.data); });
      ++walks;
    }
    ++iterations;
  }
  const double gbps = gb_per_second(stored, iterations, kernel_seconds);
  const double memset_gbps = gb_per_second(span_bytes, iterations, memset_seconds);
  const double fill_gbps = gb_per_second(span_bytes, iterations, fill_seconds);
  const double wide_gbps = gb_per_second(span_bytes, iterations, wide_seconds);
  const double walk_gbps = gb_per_second(stored, walks, walk_seconds);
  // memset is timed over the whole span; in padded layouts that is more than
  // tolvek stores, so the ratio compares rates, not times.
  state.counters["GBps"] = gbps;
  state.counters["memset_GBps"] = memset_gbps;
  state.counters["walk_GBps"] = walk_gbps;
  state.counters["vs_memset"] = gbps / memset_gbps;
  state.counters["sse2_fill_GBps"] = fill_gbps;
  state.counters["vs_sse2_fill"] = gbps / fill_gbps;
  state.counters["wide_fill_GBps"] = wide_gbps;
  state.counters["vs_wide_fill"] = gbps / wide_gbps;
  state.counters["wide_fill_bytes"] = kWideBytes;
  state.counters["vs_walk"] = gbps / walk_gbps;
  state.counters["out_bytes"] = static_cast<double>(stored);
  state.SetLabel(shape.layout);
}

// A host spreading one call over threads by feature blocks:
// x + k0·n, d + k0·ldd, p = block. The library itself stays single-threaded.
void run_threaded(benchmark::State &state, Shape shape) {
  const int32_t n = shape.n;
  const int32_t p = shape.p;
  const auto threads = static_cast<int32_t>(state.range(0));
  const int32_t ldd = static_cast<int32_t>(pairs_of(n));
  const int64_t stored = int64_t{ldd} * p * int64_t{sizeof(float)};
  const std::vector<float> x = random_x(n, p);
  Buffer d(static_cast<size_t>(ldd) * static_cast<size_t>(p));
  if (d.data == nullptr) {
    state.SkipWithError("cannot map the output");
    return;
  }
  double memset_seconds = 0;
  double kernel_seconds = 0;
  int64_t iterations = 0;
  for (auto _ : state) {
    memset_seconds += timed([&] { std::memset(d.data, 0x5A, static_cast<size_t>(stored)); });
    const double elapsed = timed([&] {
      std::vector<std::thread> workers;
      for (int32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          const int32_t k0 = static_cast<int32_t>(int64_t{p} * t / threads);
          const int32_t k1 = static_cast<int32_t>(int64_t{p} * (t + 1) / threads);
          const int32_t block = k1 - k0;
          distfun_(x.data() + int64_t{k0} * n, &n, &block, &ldd, d.data + int64_t{k0} * ldd);
        });
      }
      for (std::thread &worker : workers) {
        worker.join();
      }
    });
    kernel_seconds += elapsed;
    state.SetIterationTime(elapsed);
    ++iterations;
  }
  const double gbps = gb_per_second(stored, iterations, kernel_seconds);
  const double memset_gbps = gb_per_second(stored, iterations, memset_seconds);
  state.counters["GBps"] = gbps;
  state.counters["memset_GBps"] = memset_gbps;
  state.counters["vs_memset"] = gbps / memset_gbps;
  state.counters["out_bytes"] = static_cast<double>(stored);
}

const Shape kShapes[] = {
    // in cache (50 KiB to 2 MiB of output)
    {20, 200, "l2"},
    {60, 8, "l2"},
    {60, 100, "l2"},
    {100, 40, "l2"},
    {200, 3, "l2"},
    {300, 1, "l2"},
    // around the last-level cache
    {60, 600, "llc"},
    {1000, 2, "llc"},
    {3000, 1, "mem"},
    // well beyond it
    {20, 350000, "mem"},
    {60, 40000, "mem"},
    {100, 14000, "mem"},
    {200, 2000, "mem"},
    {1000, 128, "mem"},
    {3000, 16, "mem"},
    {20000, 4, "mem"},
    {65536, 1, "mem"},
    // padded and overlapping leading dimensions
    {1000, 64, "padded", 499500 + 1001},
    {1000, 64, "overlap", 499500 / 4},
    {200, 20000, "overlap", 19900 / 8},
};

// Every benchmark times itself (manual time) and runs for at least 0.3 s.
benchmark::internal::Benchmark *with_timing(benchmark::internal::Benchmark *bench) {
  return bench->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

int register_all() {
  for (const Shape &shape : kShapes) {
    for (const bool dist : {true, false}) {
      std::string name = std::string(dist ? "distfun_" : "multfun_") +
                         "/n:" + std::to_string(shape.n) + "/p:" + std::to_string(shape.p) + "/" +
                         shape.layout;
      if (!shape.one_row_per_pair()) {
        name += "/ldd:" + std::to_string(shape.ldd);
      }
      with_timing(benchmark::RegisterBenchmark(name.c_str(), run_shape, dist, shape));
    }
  }
  with_timing(benchmark::RegisterBenchmark("threads/distfun_/n:1000/p:256", run_threaded,
                                           Shape{1000, 256, "mem"}))
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(8);
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
