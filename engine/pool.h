// SPDX-License-Identifier: MIT
// The engine's threads: started on the first call that wants them and kept
// for the next, so that a call pays for waking a thread, not for starting
// one. A forked child starts a pool of its own: it has only the thread that
// forked, and the parent's pool, whose lock may have been held at the fork,
// is never touched there.
#ifndef TOLVEK_ENGINE_POOL_H
#define TOLVEK_ENGINE_POOL_H

#include <stdint.h>

#include <atomic>

#include "tolvek_engine.h"

namespace tolvek_engine {

// One call's work as the pool sees it: blocks taken one at a time through
// next_block until none is left or stop is set. do_block runs a block with
// a buffer of the thread's own of buffer_floats floats.
struct Work {
  void (*do_block)(Work *work, int64_t block, float *buffer);
  int64_t blocks;
  int64_t buffer_floats;
  std::atomic<int64_t> next_block{0};
  std::atomic<bool> stop{false};
  // Guarded by the pool's lock: helpers inside the call, and helper
  // requests still queued for it.
  int32_t active = 0;
  int32_t queued = 0;
  int32_t threads = 1;  // given to the call, the calling one included
  int32_t joined = 0;   // helpers that came while the call was open
};

enum class Ending { done, interrupted, no_memory };

// Runs work on the calling thread and on up to `helpers` pool threads;
// returns once none of them runs a block of it any more. A thread that
// cannot be started leaves the call on those there are.
Ending run(Work &work, int32_t helpers, const tolvek_host &host);

// The status a call that ended so returns.
inline int32_t status_of(Ending ending) {
  switch (ending) {
    case Ending::interrupted:
      return TOLVEK_INTERRUPTED;
    case Ending::no_memory:
      return TOLVEK_NO_MEMORY;
    default:
      return TOLVEK_DONE;
  }
}

}  // namespace tolvek_engine

#endif  // TOLVEK_ENGINE_POOL_H
