// SPDX-License-Identifier: MIT
// The engine's C entry points: a call's blocks, each converted, written by
// the library's kernel and, for R, widened into doubles.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "footprint.h"
#include "plan.h"
#include "pool.h"
#include "tolvek_engine.h"
#include "widen.h"

namespace tolvek_engine {
namespace {

// Splits a source's features into blocks and has the kernel write each block's pairs to its own
// range of the target, so blocks can run in any order. tolvek_engine_pairwise checks the call,
// plans it, fills one PairwiseWork and passes it to run with do_pairwise_block as the work for a
// block. The blocks share that object: they read its pointers and plan, which must be set before
// run, and add to overflowed, which is atomic for that reason. The other entry points use the
// conversion or the planning alone, without a kernel.
struct PairwiseWork : Work {
  const tolvek_source *source = nullptr;
  const tolvek_target *target = nullptr;
  tolvek_kernel *kernel = nullptr;
  Plan plan = {};
  std::atomic<int64_t> overflowed{0};
};

void do_pairwise_block(Work *base, int64_t block, float *buffer) {
  auto &work = *static_cast<PairwiseWork *>(base);
  const tolvek_source &source = *work.source;
  const int64_t first = block * work.plan.features_per_block;
  // The last block takes what is left: 10 features at 4 per block give counts of 4, 4 and 2.
  const int64_t count = std::min(work.plan.features_per_block, source.p - first);
  const ConvertedBlock converted = convert_block(source, first, count, buffer);
  if (converted.overflowed != 0) {
    // Relaxed order is enough for a sum that is read only after run has returned.
    work.overflowed.fetch_add(converted.overflowed, std::memory_order_relaxed);
  }
  const int64_t pairs = source.n * (source.n - 1) / 2;
  const auto rows = static_cast<int32_t>(source.n);
  const auto features = static_cast<int32_t>(count);
  if (work.target->widen == 0) {
    const auto ldd = static_cast<int32_t>(work.target->ldd);
    work.kernel(converted.values, &rows, &features, &ldd,
                static_cast<float *>(work.target->d) + first * work.target->ldd);
    return;
  }
  const auto ldd = static_cast<int32_t>(pairs);
  double *out = static_cast<double *>(work.target->d) + first * pairs;
  // In place, the floats fill the upper half of the block's own doubles. With 3 values they sit in
  // float slots 3 to 5, and a front-to-back pass writes slots 0-1, 2-3 and 4-5, never over a float
  // still unread. Otherwise they follow the conversion's room, sized for a full block even when
  // this one is shorter.
  float *floats = work.plan.widen_in_place
                      ? reinterpret_cast<float *>(out) + count * pairs
                      : buffer + conversion_floats(source, work.plan.features_per_block);
  work.kernel(converted.values, &rows, &features, &ldd, floats);
  widen(floats, out, count * pairs);
}

// The limit on n keeps the pair count within int32_t, which the kernel's arguments need: 65536
// rows give 2147450880 pairs, one row more would pass 2147483647. Widened output must be packed,
// since its blocks are placed by pairs and not by ldd.
bool is_valid_call(const tolvek_source &source, const tolvek_target &target) {
  if (!is_valid(source) || source.n > 65536 || source.p > 2147483647) {
    return false;
  }
  const int64_t pairs = source.n * (source.n - 1) / 2;
  if (target.widen != 0) {
    return target.ldd == pairs;
  }
  return target.ldd >= pairs && target.ldd <= 2147483647;
}

}  // namespace
}  // namespace tolvek_engine

using tolvek_engine::Ending;
using tolvek_engine::PairwiseWork;

extern "C" {

int32_t tolvek_engine_pairwise(const tolvek_source *source, tolvek_kernel *kernel,
                               const tolvek_target *target, int32_t threads,
                               const tolvek_host *host, tolvek_outcome *outcome) {
  *outcome = tolvek_outcome{};
  if (!tolvek_engine::is_valid_call(*source, *target) || threads < 0) {
    return TOLVEK_BAD_ARGUMENT;
  }
  // No pairs or no features is a success that leaves the target untouched and the outcome all
  // zeros.
  if (source->n < 2 || source->p < 1) {
    return TOLVEK_DONE;
  }
  PairwiseWork work;
  work.source = source;
  work.target = target;
  work.kernel = kernel;
  work.plan = tolvek_engine::plan_call(*source, *target, threads, tolvek_engine::usable_cores());
  work.do_block = tolvek_engine::do_pairwise_block;
  work.blocks = work.plan.blocks;
  work.buffer_floats = work.plan.buffer_floats;
  const tolvek_host no_host = {nullptr, nullptr, nullptr, 0, 0};
  const Ending ending =
      tolvek_engine::run(work, work.plan.threads - 1, host != nullptr ? *host : no_host);
  // Filled whatever the ending; threads and joined are read from the work after run, not from the
  // plan.
  outcome->overflowed = work.overflowed.load();
  outcome->blocks = work.plan.blocks;
  outcome->threads = work.threads;
  outcome->joined = work.joined;
  outcome->features_per_block = static_cast<int32_t>(work.plan.features_per_block);
  return status_of(ending);
}

int64_t tolvek_engine_round(const tolvek_source *source, float *out) {
  if (!tolvek_engine::is_valid(*source)) {
    return -1;
  }
  const int64_t n = source->n;
  const int64_t p = source->p;
  if (n < 1 || p < 1) {
    return 0;
  }
  // In slices of features, each rounded in a scratch buffer the size of a
  // call's block and copied to its place.
  const int64_t per_slice = std::max<int64_t>(1, (int64_t{1} << 18) / n);
  float *scratch = static_cast<float *>(std::malloc(
      static_cast<size_t>(tolvek_engine::conversion_floats(*source, per_slice) + n * per_slice) *
      sizeof(float)));
  if (scratch == nullptr) {
    return -1;
  }
  int64_t overflowed = 0;
  for (int64_t first = 0; first < p; first += per_slice) {
    const int64_t count = std::min(per_slice, p - first);
    const tolvek_engine::ConvertedBlock block =
        tolvek_engine::convert_block(*source, first, count, scratch);
    // The values are read through block.values because convert_block reports where they lie.
    std::memcpy(out + first * n, block.values, static_cast<size_t>(n * count) * sizeof(float));
    overflowed += block.overflowed;
  }
  std::free(scratch);
  return overflowed;
}

void tolvek_engine_plan(const tolvek_source *source, const tolvek_target *target, int32_t threads,
                        tolvek_outcome *plan) {
  const tolvek_engine::Plan chosen =
      tolvek_engine::plan_call(*source, *target, threads, tolvek_engine::usable_cores());
  *plan = tolvek_outcome{};
  plan->blocks = chosen.blocks;
  plan->threads = chosen.threads;
  plan->features_per_block = static_cast<int32_t>(chosen.features_per_block);
}

int32_t tolvek_engine_usable_cores(void) { return tolvek_engine::usable_cores(); }

int64_t tolvek_engine_stream_bytes(void) { return tolvek::kStreamBytes; }

}  // extern "C"
