// SPDX-License-Identifier: MIT
#include "plan.h"

#include <algorithm>
#include <thread>

#include "convert.h"
#include "footprint.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace tolvek_engine {

// Sizes a call before it runs: plan_call settles the features per block first, then derives the
// block count, the threads and each thread's buffer from that one number. A widened result, a
// streaming one and a cached one each reach it by their own limit.
const Sizing kSizing = {
    /*block_bytes=*/int64_t{4} << 20,
    /*bytes_per_thread=*/int64_t{4} << 20,
    /*input_bytes=*/int64_t{128} << 10,
    /*streaming_input_bytes=*/int64_t{1} << 20,
    /*widened_input_bytes=*/int64_t{256} << 10,
    /*widened_float_bytes=*/int64_t{512} << 10,
};

namespace {

constexpr int64_t kInt32Max = 2147483647;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

int32_t usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  // Fails where the kernel's CPU mask is larger than cpu_set_t; the hardware count below then
  // answers, and it may be 0 when unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
#endif
  return static_cast<int32_t>(std::max(1U, std::thread::hardware_concurrency()));
}

Plan plan_call(const tolvek_source &source, const tolvek_target &target, int32_t threads,
               int32_t cores) {
  const int64_t n = source.n;
  const int64_t p = std::max<int64_t>(source.p, 1);
  const int64_t pairs = n * (n - 1) / 2;
  // Counting at least one pair keeps the divisions by float_column defined when n < 2.
  const int64_t float_column = std::max<int64_t>(pairs, 1) * 4;
  Plan plan = {};
  int64_t per_block = 0;
  int64_t result_bytes = 0;
  if (target.widen != 0) {
    result_bytes = pairs * p * 8;
    const int64_t by_input = kSizing.widened_input_bytes / std::max<int64_t>(n * 4, 1);
    const int64_t by_floats = kSizing.widened_float_bytes / float_column;
    // True once one feature's floats exceed 512 KiB, which starts at n = 513 (131328 pairs, 525312
    // bytes).
    plan.widen_in_place = by_floats < 1;
    // In place, a block is one feature: its floats are widened while they
    // are still in the core's cache, and the threads have p blocks to share.
    per_block = plan.widen_in_place ? 1 : std::min(by_input, by_floats);
  } else {
    result_bytes = pairs * p * 4;
    const bool streaming = float_column * p >= tolvek::kStreamBytes;
    if (streaming) {
      // The inner division rounds down and ceil_div up, so a full block reaches kStreamBytes: with
      // p = 10 and 3.5 times that size in total, 10 / 3 gives 4 features. The input limit below
      // may still shrink it.
      per_block = ceil_div(p, float_column * p / tolvek::kStreamBytes);
    } else {
      per_block = kSizing.block_bytes / (std::max<int64_t>(target.ldd, 1) * 4);
    }
    if (!reads_in_place(source)) {
      const int64_t buffer_bytes = streaming ? kSizing.streaming_input_bytes : kSizing.input_bytes;
      per_block = std::min(per_block, buffer_bytes / std::max<int64_t>(n * 4, 1));
    }
  }
  // A column larger than its buffer limit gives 0 above, which becomes one feature here.
  per_block = std::clamp<int64_t>(per_block, 1, std::min(p, kInt32Max));
  plan.features_per_block = per_block;
  plan.blocks = ceil_div(p, per_block);
  // By default 10 MiB of result asks for 2 threads, and under 4 MiB for 0, raised to 1 below.
  int64_t wanted = threads > 0 ? threads : result_bytes / kSizing.bytes_per_thread;
  wanted = std::min<int64_t>({wanted, cores, plan.blocks});
  plan.threads = static_cast<int32_t>(std::max<int64_t>(wanted, 1));
  plan.buffer_floats = conversion_floats(source, per_block);
  // Floats widened outside the result need room beside the converted input.
  if (target.widen != 0 && !plan.widen_in_place) {
    plan.buffer_floats += pairs * per_block;
  }
  return plan;
}

}  // namespace tolvek_engine
