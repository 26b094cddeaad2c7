// SPDX-License-Identifier: MIT
// How a call is split: blocks of whole features, and how many threads take
// them, from one sizing table.
#ifndef TOLVEK_ENGINE_PLAN_H
#define TOLVEK_ENGINE_PLAN_H

#include <stdint.h>

#include "tolvek_engine.h"

namespace tolvek_engine {

// The engine's sizes, in bytes. The library streams the stores of a call
// that writes at least its streaming size (footprint.h), so a call that
// large is split into blocks at least that large: each block then streams
// as the whole call would, where blocks below it went through the cache,
// which reads every line of the result from memory before overwriting it.
struct Sizing {
  // Output of one block of a float32 result that goes through the cache:
  // small enough that an interrupt takes effect within a few milliseconds.
  int64_t block_bytes;
  // Result bytes a thread must have to write before waking it pays; below
  // this a call runs on the calling thread alone. Shares of 4 MiB with
  // cached stores on more threads were slower.
  int64_t bytes_per_thread;
  // A converted block's input where the result goes through the cache: the
  // worker's buffer stays in its core's cache between the conversion and
  // the kernel's reads, beside the block's output.
  int64_t input_bytes;
  // The same where the result streams: the buffer may take more, and must,
  // for a block of the streaming size from 17 rows on.
  int64_t streaming_input_bytes;
  // A widened (double) result: the block's converted input and the floats
  // the kernel writes for it both stay in the core's cache until they are
  // widened into the result. A block whose floats would not fit is one
  // feature, written into the second half of its own part of the result and
  // widened there, front to back.
  int64_t widened_input_bytes;
  int64_t widened_float_bytes;
};

extern const Sizing kSizing;

struct Plan {
  int64_t features_per_block;
  int64_t blocks;
  int32_t threads;
  bool widen_in_place;    // a widened block's floats go into the result itself
  int64_t buffer_floats;  // per thread: converted input and the block's floats
};

// threads: what the caller asked for, 0 for the default (one per
// bytes_per_thread of the result, at most one per block); never more than
// the blocks or the cores.
Plan plan_call(const tolvek_source &source, const tolvek_target &target, int32_t threads,
               int32_t cores);

int32_t usable_cores();

// A pair-sums call's split: blocks of whole features, a multiple of the
// walks' group of 16 but the last, each a few milliseconds of work, and
// one thread per 2^23 terms (pairs x features x weight columns), never
// more than the blocks or the cores.
struct PairSumsPlan {
  int64_t features_per_block;
  int64_t blocks;
  int32_t threads;
  int64_t tile_floats;  // per thread: the block's rows repacked, beside its conversion
};

PairSumsPlan plan_pair_sums(int64_t n, int64_t p, int64_t columns, int32_t threads, int32_t cores);

}  // namespace tolvek_engine

#endif  // TOLVEK_ENGINE_PLAN_H
