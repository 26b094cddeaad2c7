// SPDX-License-Identifier: MIT
// How many of each vector instruction the pair-sum walks use this core
// issues per nanosecond, alone and beside another: twelve independent
// chains of one instruction (or six of each of two), an empty asm keeping
// every chain in a register. Two instructions that run on the same units
// give together what one gives alone; on different units, the sum. The
// one-column walks' ceilings follow from their instructions per 16 terms
// (docs/packages.md, "Weighted pair sums").
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace {

// One measurement issues 12 x 50,000,000 = 600 million instructions, so the two clock reads around
// the loop cost next to nothing in the result.
constexpr int64_t kRounds = 50'000'000;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wrappers and per_ns carry the same target, which lets the compiler inline the wrappers into the
// timed loop; a call per step would swamp the one instruction being measured.
#define TOLVEK_WIDE __attribute__((target("avx512f,avx2,fma")))

TOLVEK_WIDE __m256i shift_256(__m256i a) { return _mm256_slli_epi64(a, 1); }
TOLVEK_WIDE __m256i mask_256(__m256i a) { return _mm256_and_si256(a, _mm256_set1_epi64x(-2)); }
// The multiply reads only the low 32 bits of each 64-bit lane, so each product's low half feeds
// the next step and the chain stays dependent.
TOLVEK_WIDE __m256i multiply_low_256(__m256i a) {
  return _mm256_mul_epu32(a, _mm256_set1_epi64x(3));
}
// From starts of 1 to 12, 1e-9 is far below half a float's spacing, so the difference rounds back
// to a and the chain never drifts into subnormals.
TOLVEK_WIDE __m256 sub_256(__m256 a) { return _mm256_sub_ps(a, _mm256_set1_ps(1e-9F)); }
// Growth stays bounded over a run: 1.0000001 to the power 50,000,000 is about e^5, or 148, so a
// start of 12 ends near 1,800, far from overflow.
TOLVEK_WIDE __m256d fma_256(__m256d a) {
  return _mm256_fmadd_pd(a, _mm256_set1_pd(1.0000001), _mm256_set1_pd(1e-9));
}
// The casts only relabel bits: the low two doubles are read as four floats and widened to fill the
// register again, giving a chain of one conversion per step.
TOLVEK_WIDE __m256d convert_256(__m256d a) {
  return _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_castpd_ps(a)));
}
// With all eight mask bits set no lane is zeroed, so this is a plain shift.
TOLVEK_WIDE __m512i shift_512(__m512i a) {
  return _mm512_maskz_slli_epi64(static_cast<__mmask8>(0xFF), a, 1);
}
TOLVEK_WIDE __m512d fma_512(__m512d a) {
  return _mm512_fmadd_pd(a, _mm512_set1_pd(1.0000001), _mm512_set1_pd(1e-9));
}
TOLVEK_WIDE __m512d convert_512(__m512d a) {
  const auto all = static_cast<__mmask8>(0xFF);
  return _mm512_maskz_cvtps_pd(all, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all, a, 0)));
}

// Only the specializations below have a body, so a new vector type needs its own.
template <class T>
TOLVEK_WIDE T start(int k);
template <>
TOLVEK_WIDE __m256i start(int k) {
  return _mm256_set1_epi64x(k);
}
template <>
TOLVEK_WIDE __m256 start(int k) {
  return _mm256_set1_ps(static_cast<float>(k));
}
template <>
TOLVEK_WIDE __m256d start(int k) {
  return _mm256_set1_pd(k);
}
template <>
TOLVEK_WIDE __m512i start(int k) {
  return _mm512_set1_epi64(k);
}
template <>
TOLVEK_WIDE __m512d start(int k) {
  return _mm512_set1_pd(k);
}

// Six chains of A and six of B, interleaved (A = B: twelve of one).
template <class TA, TA (*A)(TA), class TB, TB (*B)(TB)>
TOLVEK_WIDE double per_ns() {
  TA a[6];
  TB b[6];
  // Seeds are 1 to 6 for A and 7 to 12 for B, so even with A = B no two chains start equal.
  for (int k = 0; k < 6; ++k) {
    a[k] = start<TA>(k + 1);
    b[k] = start<TB>(k + 7);
  }
  TA a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  TB b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4], b5 = b[5];
  const double began = seconds_now();
  for (int64_t round = 0; round < kRounds; ++round) {
    // Each step waits for its own chain's last result, so twelve chains allow at most 12 / latency
    // instructions per cycle: 3 at a latency of 4.
    a0 = A(a0);
    b0 = B(b0);
    a1 = A(a1);
    b1 = B(b1);
    a2 = A(a2);
    b2 = B(b2);
    a3 = A(a3);
    b3 = B(b3);
    a4 = A(a4);
    b4 = B(b4);
    a5 = A(a5);
    b5 = B(b5);
    // As read-write operands the values must be produced every round, which stops the compiler
    // from folding successive steps or dropping the loop, whose results nobody reads.
    __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));
    __asm__ volatile("" : "+v"(b0), "+v"(b1), "+v"(b2), "+v"(b3), "+v"(b4), "+v"(b5));
  }
  const double elapsed = seconds_now() - began;
  // For example, 0.1 s for the 600 million instructions gives 6 per ns.
  return 12.0 * static_cast<double>(kRounds) / elapsed / 1e9;
}

}  // namespace

int main() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") == 0 || __builtin_cpu_supports("fma") == 0) {
    std::printf("this CPU runs no AVX2 with FMA\n");
    return 0;
  }
  std::printf("vector instructions per ns, twelve independent chains\n");
  std::printf("  vsubps ymm                 %5.2f\n", per_ns<__m256, sub_256, __m256, sub_256>());
  std::printf("  vpsllq ymm                 %5.2f\n",
              per_ns<__m256i, shift_256, __m256i, shift_256>());
  std::printf("  vpand ymm                  %5.2f\n",
              per_ns<__m256i, mask_256, __m256i, mask_256>());
  std::printf("  vpmuludq ymm               %5.2f\n",
              per_ns<__m256i, multiply_low_256, __m256i, multiply_low_256>());
  std::printf("  vfmadd231pd ymm            %5.2f\n", per_ns<__m256d, fma_256, __m256d, fma_256>());
  std::printf("  vcvtps2pd ymm              %5.2f\n",
              per_ns<__m256d, convert_256, __m256d, convert_256>());
  // A mixed row counts both instructions, issued in equal numbers, so it cannot exceed twice the
  // slower one's rate.
  std::printf("  vpsllq + vsubps ymm        %5.2f\n",
              per_ns<__m256i, shift_256, __m256, sub_256>());
  std::printf("  vpsllq + vcvtps2pd ymm     %5.2f\n",
              per_ns<__m256i, shift_256, __m256d, convert_256>());
  std::printf("  vpsllq + vpmuludq ymm      %5.2f\n",
              per_ns<__m256i, shift_256, __m256i, multiply_low_256>());
  std::printf("  vfmadd231pd + vpmuludq ymm %5.2f\n",
              per_ns<__m256d, fma_256, __m256i, multiply_low_256>());
  // AVX-512F is tested separately, so a CPU without it still prints the ymm rows.
  if (__builtin_cpu_supports("avx512f") != 0) {
    std::printf("  vpsllq zmm                 %5.2f\n",
                per_ns<__m512i, shift_512, __m512i, shift_512>());
    std::printf("  vfmadd231pd zmm            %5.2f\n",
                per_ns<__m512d, fma_512, __m512d, fma_512>());
    std::printf("  vcvtps2pd zmm              %5.2f\n",
                per_ns<__m512d, convert_512, __m512d, convert_512>());
  }
  return 0;
}
