// SPDX-License-Identifier: MIT
// A block of the host's features as the library reads them: n x count
// column-major float32, each value rounded as a C cast rounds it (which is
// how numpy's astype(np.float32) and R's as.single round), after the
// per-feature shift in the input's own precision when the caller asked for
// one, so that a converted call gives the bits of the call on the cast input.
#ifndef TOLVEK_ENGINE_CONVERT_H
#define TOLVEK_ENGINE_CONVERT_H

#include <stdint.h>

#include "tolvek_engine.h"

namespace tolvek_engine {

// Whether the source already is float32 in the library's layout, to be read
// where it is.
bool reads_in_place(const tolvek_source &source);

// Whether the engine takes this source: a known element and shift type, the
// shift of the source's kind.
bool is_valid(const tolvek_source &source);

// The floats of buffer a block of `count` features needs: 0 when the source
// is read in place, room for the rounded block otherwise (twice that where
// rows stored contiguously are rounded into a row-major copy first).
int64_t conversion_floats(const tolvek_source &source, int64_t count);

struct ConvertedBlock {
  const float *values;  // n x count, column-major
  int64_t overflowed;   // finite values (less a finite shift) that became +-Inf
};

// Features first .. first + count - 1 of source: a view of the source where it
// is read in place, else rounded into buffer (conversion_floats(count) floats).
ConvertedBlock convert_block(const tolvek_source &source, int64_t first, int64_t count,
                             float *buffer);

}  // namespace tolvek_engine

#endif  // TOLVEK_ENGINE_CONVERT_H
