// In-register transpose of an 8 x 8 block of floats, for translation units
// built with AVX2 enabled (include it from no other).
#pragma once

#include <immintrin.h>

namespace support {

// r[i] lane j becomes r[j] lane i.
__attribute__((always_inline)) inline void transpose8(__m256* r) {
  __m256 t[8], s[8];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
  }
#pragma GCC unroll 2
  for (int k = 0; k < 2; ++k) {
    s[4 * k] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
    s[4 * k + 1] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
    s[4 * k + 2] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
    s[4 * k + 3] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    r[m] = _mm256_permute2f128_ps(s[m], s[4 + m], 0x20);
    r[4 + m] = _mm256_permute2f128_ps(s[m], s[4 + m], 0x31);
  }
}

}  // namespace support
