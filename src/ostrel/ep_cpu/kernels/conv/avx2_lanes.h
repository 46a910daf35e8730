// Lane masks and partial stores of the AVX2 convolution and window bodies
// (eight lanes of 32 bits). Only files compiled for AVX2 include this, and
// everything here has internal linkage, so that no copy reaches code built
// for another set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "support/transpose8_avx2.h"

namespace ostrel::cpu {
namespace {

struct LaneMaskTable {
  alignas(32) int32_t m[256][8];
};
constexpr LaneMaskTable make_lane_masks() {
  LaneMaskTable t{};
  for (int b = 0; b < 256; ++b)
    for (int l = 0; l < 8; ++l) t.m[b][l] = (b >> l) & 1 ? -1 : 0;
  return t;
}
// One load in place of a broadcast, an and and a compare.
constexpr LaneMaskTable kLaneMasks = make_lane_masks();

// Lane l all ones where bit l of `bits` is set (the low eight bits count).
__attribute__((always_inline)) inline __m256i lane_mask(uint64_t bits) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks.m[bits & 0xFF]));
}

// The first n lanes (n may exceed 8).
__attribute__((always_inline)) inline __m256i first_lanes(uint64_t n) {
  return lane_mask(n >= 8 ? 0xFFu : (1u << n) - 1);
}

// Lanes [lo, hi) (clamped to [0, 8]): for the masked loads and stores,
// which touch nothing outside their mask.
__attribute__((always_inline)) inline __m256i lane_range(int64_t lo, int64_t hi) {
  const int64_t l = lo < 0 ? 0 : lo > 8 ? 8 : lo, h = hi < 0 ? 0 : hi > 8 ? 8 : hi;
  return l >= h ? _mm256_setzero_si256() : lane_mask(((1u << h) - 1) & ~((1u << l) - 1));
}

// The first `count` (0 to 4) lanes of a four-lane vector stored, as plain
// stores of four, two and one.
__attribute__((always_inline)) inline void store_first4(float* p, uint64_t count, __m128 part) {
  if (count >= 4) {
    _mm_storeu_ps(p, part);
    return;
  }
  if ((count & 2) != 0) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), part);
    part = _mm_movehl_ps(part, part);
    p += 2;
  }
  if ((count & 1) != 0) _mm_store_ss(p, part);
}

// The first `count` lanes stored (all eight with a plain store). Fewer go
// as plain stores of four, two and one: a masked store costs several times
// as much on some processors (AMD's).
__attribute__((always_inline)) inline void store_first(float* p, uint64_t count, __m256 v) {
  if (count >= 8) {
    _mm256_storeu_ps(p, v);
    return;
  }
  __m128 part = _mm256_castps256_ps128(v);
  if ((count & 4) != 0) {
    _mm_storeu_ps(p, part);
    part = _mm256_extractf128_ps(v, 1);
    p += 4;
  }
  store_first4(p, count & 3, part);
}

// The first `count` (1 to 4) floats at p, the other lanes zero; nothing
// past them is read.
__attribute__((always_inline)) inline __m128 load_first4(const float* p, uint64_t count) {
  switch (count) {
    case 1: return _mm_load_ss(p);
    case 2: return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
    case 3: return _mm_movelh_ps(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))), _mm_load_ss(p + 2));
    default: return _mm_loadu_ps(p);
  }
}

// Lanes 0-3 of (a, b, c, d), per 128-bit half: out[j] holds element j of
// each of the four in its half.
__attribute__((always_inline)) inline void transpose4(__m256 a, __m256 b, __m256 c, __m256 d, __m256* out) {
  const __m256 ab_lo = _mm256_unpacklo_ps(a, b), ab_hi = _mm256_unpackhi_ps(a, b);
  const __m256 cd_lo = _mm256_unpacklo_ps(c, d), cd_hi = _mm256_unpackhi_ps(c, d);
  out[0] = _mm256_shuffle_ps(ab_lo, cd_lo, 0x44);
  out[1] = _mm256_shuffle_ps(ab_lo, cd_lo, 0xEE);
  out[2] = _mm256_shuffle_ps(ab_hi, cd_hi, 0x44);
  out[3] = _mm256_shuffle_ps(ab_hi, cd_hi, 0xEE);
}

}  // namespace
}  // namespace ostrel::cpu
