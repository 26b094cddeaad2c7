// SPDX-License-Identifier: MIT
// The one lane layer a build uses, chosen at compile time. The build system
// names it (TOLVEK_ISA_<NAME>, from the TOLVEK_ISA cache variable) or,
// without one, the target's own predefined macros decide: AVX2 when the
// target flags allow it, else SSE2 on x86-64, NEON on AArch64, portable C++
// elsewhere. AVX-512 is only ever chosen by name: its wide stores lower the
// clock on some processors, so it is the builder's call.
#ifndef TOLVEK_LANES_SELECT_H
#define TOLVEK_LANES_SELECT_H

#if !defined(TOLVEK_ISA_PORTABLE) && !defined(TOLVEK_ISA_SSE2) && !defined(TOLVEK_ISA_AVX2) && \
    !defined(TOLVEK_ISA_AVX512) && !defined(TOLVEK_ISA_NEON)
#if defined(__AVX2__)
#define TOLVEK_ISA_AVX2
#elif defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64))
#define TOLVEK_ISA_SSE2
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define TOLVEK_ISA_NEON
#else
#define TOLVEK_ISA_PORTABLE
#endif
#endif

#if defined(TOLVEK_ISA_AVX512)
#include "avx512.h"
#define TOLVEK_SELECTED_LAYER Avx512Layer
#elif defined(TOLVEK_ISA_AVX2)
#include "avx2.h"
#define TOLVEK_SELECTED_LAYER Avx2Layer
#elif defined(TOLVEK_ISA_SSE2)
#include "sse2.h"
#define TOLVEK_SELECTED_LAYER Sse2Layer
#elif defined(TOLVEK_ISA_NEON)
#include "neon.h"
#define TOLVEK_SELECTED_LAYER NeonLayer
#else
#include "portable.h"
#define TOLVEK_SELECTED_LAYER PortableLayer
#endif

namespace tolvek {
namespace {
using SelectedLayer = TOLVEK_SELECTED_LAYER;
}  // namespace
}  // namespace tolvek

#endif  // TOLVEK_LANES_SELECT_H
