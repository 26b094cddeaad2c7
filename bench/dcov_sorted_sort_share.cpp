// SPDX-License-Identifier: MIT
// The sorted distance covariance's cost a feature, and the share of it that
// ordering a feature's x takes: the same 64-bit keys (the float's ordered
// bits above the row's index) made and sorted. With x's order kept from one
// permutation of the response to the next, a permutation costs the rest.
//
//   tolvek_dcov_sorted_bench [rounds]   (one thread; pin it with taskset)
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "dcov_sorted.h"

namespace {

std::uint64_t key_of(float value, std::size_t index) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  bits = (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
  return std::uint64_t{bits} << 32 | index;
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::mt19937_64 generator(1);
  std::normal_distribution<double> normal;
  std::printf("n, features a call, call us a feature, sort us a feature, sort share\n");
  for (const int64_t n : {100, 500, 1000, 2000, 8000, 32768, 65536}) {
    // about 2^26 keys a call, at least 8 features
    const int64_t features = std::max<int64_t>(8, (int64_t{1} << 26) / (n * 16));
    std::vector<float> x(static_cast<std::size_t>(n * features));
    std::vector<double> y(static_cast<std::size_t>(n));
    for (float &value : x) {
      value = static_cast<float>(normal(generator));
    }
    for (double &value : y) {
      value = normal(generator);
    }
    std::vector<double> out(static_cast<std::size_t>(features));
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    std::vector<double> call_times;
    std::vector<double> sort_times;
    for (int round = 0; round <= rounds; ++round) {
      auto started = std::chrono::steady_clock::now();
      if (tolvek_dcov_sorted(n, features, x.data(), n, y.data(), out.data()) != 0) {
        return 1;
      }
      const double call = seconds_since(started);
      started = std::chrono::steady_clock::now();
      for (int64_t k = 0; k < features; ++k) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          keys[i] = key_of(x[static_cast<std::size_t>(k * n) + i], i);
        }
        std::sort(keys.begin(), keys.end());
      }
      const double sort = seconds_since(started);
      if (round > 0) {  // the first round warms the caches and pages
        call_times.push_back(call / static_cast<double>(features));
        sort_times.push_back(sort / static_cast<double>(features));
      }
    }
    const double call = median(call_times);
    const double sort = median(sort_times);
    std::printf("%lld, %lld, %.2f, %.2f, %.2f\n", static_cast<long long>(n),
                static_cast<long long>(features), call * 1e6, sort * 1e6, sort / call);
  }
  return 0;
}
