// SPDX-License-Identifier: MIT
// The header's constants and structure layouts by name, as the compiler
// lays them out, for hosts that reach the engine through ctypes.
#include <cstddef>
#include <cstring>

#include "plan.h"
#include "tolvek_engine.h"

namespace {

// Answers a query by name with one integer: a constant's value, a structure's size or a field's
// byte offset. The macros build each table entry from a single spelling, which becomes both the
// key and the expression measured, so the two cannot drift apart. tolvek_engine_fact then searches
// that constant table, with no setup call and no state that changes between queries.
struct Fact {
  const char *name;
  int64_t value;
};

// The # operator takes the argument as spelled, before any macro expansion, so the key stays
// TOLVEK_DONE even if that name is itself a macro for a number.
#define TOLVEK_CONSTANT(name) \
  { #name, name }
// The key has one space and no parentheses, as in "sizeof tolvek_host".
#define TOLVEK_SIZE(type) \
  { "sizeof " #type, static_cast<int64_t>(sizeof(type)) }
// The key joins type and field with a dot, as in "tolvek_target.ldd"; the value counts bytes from
// the start of the structure.
#define TOLVEK_FIELD(type, field) \
  { #type "." #field, static_cast < int64_t>(offsetof(type, field)) }

// A field or constant added to the header needs its own entry here, or its lookup returns -1. Keys
// must stay unique, since the search stops at the first match. The size of long double is listed
// because it differs between platforms.
const Fact kFacts[] = {
    TOLVEK_CONSTANT(TOLVEK_FLOAT32),
    TOLVEK_CONSTANT(TOLVEK_FLOAT64),
    TOLVEK_CONSTANT(TOLVEK_FLOAT16),
    TOLVEK_CONSTANT(TOLVEK_LONG_DOUBLE),
    TOLVEK_CONSTANT(TOLVEK_INT8),
    TOLVEK_CONSTANT(TOLVEK_INT16),
    TOLVEK_CONSTANT(TOLVEK_INT32),
    TOLVEK_CONSTANT(TOLVEK_INT64),
    TOLVEK_CONSTANT(TOLVEK_UINT8),
    TOLVEK_CONSTANT(TOLVEK_UINT16),
    TOLVEK_CONSTANT(TOLVEK_UINT32),
    TOLVEK_CONSTANT(TOLVEK_UINT64),
    TOLVEK_CONSTANT(TOLVEK_BOOL),
    TOLVEK_CONSTANT(TOLVEK_R_INTEGER),
    TOLVEK_CONSTANT(TOLVEK_SHIFT_NONE),
    TOLVEK_CONSTANT(TOLVEK_SHIFT_DOUBLE),
    TOLVEK_CONSTANT(TOLVEK_SHIFT_LONG_DOUBLE),
    TOLVEK_CONSTANT(TOLVEK_SHIFT_INT64),
    TOLVEK_CONSTANT(TOLVEK_SHIFT_UINT64),
    TOLVEK_CONSTANT(TOLVEK_DONE),
    TOLVEK_CONSTANT(TOLVEK_INTERRUPTED),
    TOLVEK_CONSTANT(TOLVEK_NO_MEMORY),
    TOLVEK_CONSTANT(TOLVEK_BAD_ARGUMENT),
    TOLVEK_CONSTANT(TOLVEK_BAD_WEIGHTS),
    TOLVEK_CONSTANT(TOLVEK_BAD_PERMUTATIONS),
    TOLVEK_CONSTANT(TOLVEK_OP_DIST),
    TOLVEK_CONSTANT(TOLVEK_OP_MULT),
    {"sizeof long double", static_cast<int64_t>(sizeof(long double))},
    {"bytes per thread", tolvek_engine::kSizing.bytes_per_thread},
    TOLVEK_SIZE(tolvek_source),
    TOLVEK_FIELD(tolvek_source, data),
    TOLVEK_FIELD(tolvek_source, n),
    TOLVEK_FIELD(tolvek_source, p),
    TOLVEK_FIELD(tolvek_source, row_stride),
    TOLVEK_FIELD(tolvek_source, column_stride),
    TOLVEK_FIELD(tolvek_source, element),
    TOLVEK_FIELD(tolvek_source, byte_swapped),
    TOLVEK_FIELD(tolvek_source, shift),
    TOLVEK_FIELD(tolvek_source, shift_type),
    TOLVEK_FIELD(tolvek_source, padding),
    TOLVEK_FIELD(tolvek_source, mask),
    TOLVEK_FIELD(tolvek_source, mask_row_stride),
    TOLVEK_FIELD(tolvek_source, mask_column_stride),
    TOLVEK_SIZE(tolvek_target),
    TOLVEK_FIELD(tolvek_target, d),
    TOLVEK_FIELD(tolvek_target, ldd),
    TOLVEK_FIELD(tolvek_target, widen),
    TOLVEK_FIELD(tolvek_target, padding),
    TOLVEK_SIZE(tolvek_host),
    TOLVEK_FIELD(tolvek_host, release),
    TOLVEK_FIELD(tolvek_host, reacquire),
    TOLVEK_FIELD(tolvek_host, interrupted),
    TOLVEK_FIELD(tolvek_host, wait_milliseconds),
    TOLVEK_FIELD(tolvek_host, padding),
    TOLVEK_SIZE(tolvek_weights),
    TOLVEK_FIELD(tolvek_weights, values),
    TOLVEK_FIELD(tolvek_weights, pairs),
    TOLVEK_FIELD(tolvek_weights, columns),
    TOLVEK_FIELD(tolvek_weights, row_stride),
    TOLVEK_FIELD(tolvek_weights, column_stride),
    TOLVEK_SIZE(tolvek_permutations),
    TOLVEK_FIELD(tolvek_permutations, rows),
    TOLVEK_FIELD(tolvek_permutations, count),
    TOLVEK_FIELD(tolvek_permutations, permutation_stride),
    TOLVEK_FIELD(tolvek_permutations, position_stride),
    TOLVEK_SIZE(tolvek_outcome),
    TOLVEK_FIELD(tolvek_outcome, overflowed),
    TOLVEK_FIELD(tolvek_outcome, blocks),
    TOLVEK_FIELD(tolvek_outcome, threads),
    TOLVEK_FIELD(tolvek_outcome, features_per_block),
    TOLVEK_FIELD(tolvek_outcome, joined),
    TOLVEK_FIELD(tolvek_outcome, padding),
};

}  // namespace

// The name must be a null-terminated string, as strcmp reads it to its end.
extern "C" int64_t tolvek_engine_fact(const char *name) {
  for (const Fact &fact : kFacts) {
    // The whole key must match, spaces and case included: "sizeof tolvek_host" is found,
    // "sizeof(tolvek_host)" is not.
    if (std::strcmp(fact.name, name) == 0) {
      return fact.value;
    }
  }
  // Zero could not mark an unknown name, because a structure's first field has offset 0; sizes and
  // offsets are never negative.
  return -1;
}
