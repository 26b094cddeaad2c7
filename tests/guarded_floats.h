// SPDX-License-Identifier: MIT
// Buffers of floats placed flush against an inaccessible page, so that a
// single element read or written outside them faults.
#ifndef TOLVEK_TESTS_GUARDED_FLOATS_H
#define TOLVEK_TESTS_GUARDED_FLOATS_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "reference_walk.h"

namespace tolvek_test {

inline size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// `count` floats with a PROT_NONE page on each side, flush against the one
// after them (Flush::End) or before them (Flush::Start). The slack between
// the buffer and its other guard page is filled with sentinels, so writes
// there are caught too. Sparse buffers reserve no swap and ask for huge
// pages: for outputs of several GiB.
class GuardedFloats {
 public:
  enum class Flush { Start, End };

  GuardedFloats(size_t count, Flush flush, bool sparse = false) {
    const size_t page = page_size();
    const size_t bytes = count * sizeof(float);
    data_bytes_ = (bytes + page - 1) / page * page;
    if (data_bytes_ == 0) {
      data_bytes_ = page;
    }
    mapping_bytes_ = data_bytes_ + 2 * page;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (sparse ? MAP_NORESERVE : 0);
    void *mapping = mmap(nullptr, mapping_bytes_, PROT_NONE, flags, -1, 0);
    if (mapping == MAP_FAILED) {
      return;
    }
    mapping_ = static_cast<char *>(mapping);
    first_ = mapping_ + page;
    if (mprotect(first_, data_bytes_, PROT_READ | PROT_WRITE) != 0) {
      return;
    }
    if (sparse) {
      madvise(first_, data_bytes_, MADV_HUGEPAGE);
    }
    char *start = flush == Flush::End ? first_ + data_bytes_ - bytes : first_;
    data_ = reinterpret_cast<float *>(start);
    slack_begin_ = flush == Flush::End ? first_ : start + bytes;
    slack_end_ = flush == Flush::End ? start : first_ + data_bytes_;
    for (char *byte = slack_begin_; byte < slack_end_; ++byte) {
      *byte = static_cast<char>(kSlackByte);
    }
  }
  GuardedFloats(const GuardedFloats &) = delete;
  GuardedFloats &operator=(const GuardedFloats &) = delete;
  ~GuardedFloats() {
    if (mapping_ != nullptr) {
      munmap(mapping_, mapping_bytes_);
    }
  }

  // Null when the mapping could not be made.
  float *data() const { return data_; }
  bool make_read_only() { return mprotect(first_, data_bytes_, PROT_READ) == 0; }
  bool slack_untouched() const {
    for (const char *byte = slack_begin_; byte < slack_end_; ++byte) {
      if (*byte != static_cast<char>(kSlackByte)) {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr unsigned char kSlackByte = 0xA5;
  size_t data_bytes_ = 0;
  size_t mapping_bytes_ = 0;
  char *mapping_ = nullptr;
  char *first_ = nullptr;
  float *data_ = nullptr;
  char *slack_begin_ = nullptr;
  char *slack_end_ = nullptr;
};

}  // namespace tolvek_test

#endif  // TOLVEK_TESTS_GUARDED_FLOATS_H
