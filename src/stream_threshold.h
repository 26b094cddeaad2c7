// SPDX-License-Identifier: MIT
// Outputs at least this large are written with non-temporal stores: they do
// not fit the last-level cache anyway, and streaming them avoids reading every
// destination line from memory before overwriting it. The benchmark reads it
// too, to time its store ceilings the same way.
#ifndef TOLVEK_STREAM_THRESHOLD_H
#define TOLVEK_STREAM_THRESHOLD_H

#include <stdint.h>

namespace tolvek {
constexpr int64_t kStreamBytes = int64_t{8} << 20;
}  // namespace tolvek

#endif  // TOLVEK_STREAM_THRESHOLD_H
