// SPDX-License-Identifier: MIT
#include "pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace tolvek_engine {
namespace {

// A thread's block buffer, grown as calls need it.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { std::free(storage); }

  // Room for `count` floats; false when it cannot be had.
  bool reserve(int64_t count) {
    if (count <= capacity) {
      return true;
    }
    void *grown = std::malloc(static_cast<size_t>(count) * sizeof(float));
    if (grown == nullptr) {
      return false;
    }
    std::free(storage);
    storage = static_cast<float *>(grown);
    capacity = count;
    return true;
  }
  float *data() const { return storage; }

 private:
  float *storage = nullptr;
  int64_t capacity = 0;
};

// The next block of a call, or -1 once none is left or the call is stopped.
int64_t take_block(Work &work) {
  if (work.stop.load(std::memory_order_relaxed)) {
    return -1;
  }
  const int64_t block = work.next_block.fetch_add(1, std::memory_order_relaxed);
  return block < work.blocks ? block : -1;
}

void do_blocks(Work &work, float *buffer) {
  for (int64_t block = take_block(work); block >= 0; block = take_block(work)) {
    work.do_block(&work, block, buffer);
  }
}

class Pool {
 public:
  // Starts threads until there are `count`; returns how many there are.
  int32_t grow(int32_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    while (thread_count < count) {
      if (!start_thread()) {
        break;
      }
      ++thread_count;
    }
    return thread_count;
  }

  void offer(Work &work, int32_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int32_t h = 0; h < helpers; ++h) {
        requests.push_back(&work);
      }
      work.queued += helpers;
    }
    // One wake per request: waking every idle thread would have them all
    // queue for the lock.
    for (int32_t h = 0; h < helpers; ++h) {
      work_ready.notify_one();
    }
  }

  // Withdraws the call's requests that no helper took and waits up to
  // `wait` for the helpers inside it; true once there are none.
  bool settle(Work &work, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    if (work.queued > 0) {
      requests.erase(std::remove(requests.begin(), requests.end(), &work), requests.end());
      work.queued = 0;
    }
    if (work.active > 0) {
      helper_done.wait_for(lock, wait, [&work] { return work.active == 0; });
    }
    return work.active == 0;
  }

 private:
  bool start_thread() {
#if !defined(_WIN32)
    // Signals go to the host's threads, never to the pool's: a new thread
    // inherits the mask of the thread that starts it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
#endif
    bool started = true;
    try {
      std::thread(&Pool::serve, this).detach();
    } catch (...) {
      started = false;
    }
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
    return started;
  }

  void serve() {
    Buffer buffer;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work_ready.wait(lock, [this] { return !requests.empty(); });
      Work &work = *requests.front();
      requests.pop_front();
      --work.queued;
      ++work.active;
      ++work.joined;
      lock.unlock();
      // A helper without room for the call's buffer leaves its blocks to
      // the others.
      if (buffer.reserve(work.buffer_floats)) {
        do_blocks(work, buffer.data());
      }
      lock.lock();
      --work.active;
      helper_done.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable helper_done;
  std::deque<Work *> requests;
  int32_t thread_count = 0;
};

std::atomic<Pool *> process_pool{nullptr};

#if !defined(_WIN32)
// The child of a fork keeps none of the parent's threads, and the parent's
// pool lock may have been held by one of them: the parent's pool is left
// as it is, unused, and the child's first threaded call starts its own.
void forget_pool_in_child() { process_pool.store(nullptr, std::memory_order_relaxed); }
std::once_flag fork_handler;
#endif

Pool &the_pool() {
#if !defined(_WIN32)
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
#endif
  Pool *pool = process_pool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    Pool *created = new Pool();
    if (process_pool.compare_exchange_strong(pool, created, std::memory_order_acq_rel)) {
      pool = created;
    } else {
      delete created;  // another thread's pool came first; this one has no threads
    }
  }
  return *pool;
}

// The host's lock, given up while the call works or waits and taken back
// to ask the host whether to stop.
class HostLock {
 public:
  explicit HostLock(const tolvek_host &from) : host(from) {
    if (host.release != nullptr) {
      state = host.release();
    }
  }
  HostLock(const HostLock &) = delete;
  HostLock &operator=(const HostLock &) = delete;
  ~HostLock() {
    if (host.release != nullptr) {
      host.reacquire(state);
    }
  }

  // Whether the host wants the call stopped; asked at most until it has
  // said yes once.
  bool interrupted() {
    if (host.interrupted == nullptr || said_yes) {
      return said_yes;
    }
    if (host.release != nullptr) {
      host.reacquire(state);
    }
    said_yes = host.interrupted() != 0;
    if (host.release != nullptr) {
      state = host.release();
    }
    return said_yes;
  }

 private:
  const tolvek_host &host;
  void *state = nullptr;
  bool said_yes = false;
};

}  // namespace

Ending run(Work &work, int32_t helpers, const tolvek_host &host) {
  Buffer buffer;
  if (!buffer.reserve(work.buffer_floats)) {
    return Ending::no_memory;
  }
  Pool *pool = nullptr;
  if (helpers > 0) {
    pool = &the_pool();
    helpers = std::min(helpers, pool->grow(helpers));
    if (helpers > 0) {
      pool->offer(work, helpers);
    }
    work.threads = 1 + helpers;
  }
  const std::chrono::milliseconds wait(host.wait_milliseconds > 0 ? host.wait_milliseconds : 10);
  HostLock lock(host);
  bool interrupted = false;
  for (int64_t block = take_block(work); block >= 0; block = take_block(work)) {
    work.do_block(&work, block, buffer.data());
    if (lock.interrupted()) {
      work.stop.store(true, std::memory_order_relaxed);
      interrupted = true;
    }
  }
  if (pool != nullptr) {
    while (!pool->settle(work, wait)) {
      if (!interrupted && lock.interrupted()) {
        work.stop.store(true, std::memory_order_relaxed);
        interrupted = true;
      }
    }
  }
  return interrupted ? Ending::interrupted : Ending::done;
}

}  // namespace tolvek_engine
