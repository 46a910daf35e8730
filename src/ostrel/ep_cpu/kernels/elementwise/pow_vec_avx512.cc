// AVX-512 bodies of Float32 Pow by 2 and by 3, in place: eight double
// lanes per vector, two vectors per step.
#include <immintrin.h>

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cstdint>

#include "ostrel/ep_cpu/kernels/elementwise/pow_vec.h"

namespace ostrel::cpu::ew {
namespace {

// The power of eight lanes; `bad` gets the lanes the vector result cannot
// vouch for.
template <int P>
inline __m256 power8(__m256 x, __mmask8& bad) {
  const __m512d d = _mm512_cvtps_pd(x);
  __m512d y = _mm512_mul_pd(d, d);
  if constexpr (P == 3) y = _mm512_mul_pd(y, d);
  const __m512d a = _mm512_abs_pd(y);
  // Non-finite bases and results outside the normal f32 range (zero
  // included) take the scalar form.
  bad = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p-126), _CMP_NGE_UQ) |
        _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p127), _CMP_NLT_UQ);
  // The 29 bits the f32 rounding drops: near the midpoint the library's
  // result can round the other way. Over every f32 base, glibc's powf
  // rounds a normal square differently from the exact one only within
  // 888704 (about 2^19.8) of the midpoint, and a normal cube differently
  // from this one only within 912618; 2^20 covers both.
  const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((int64_t{1} << 29) - 1));
  const __m512i dist = _mm512_abs_epi64(_mm512_sub_epi64(low, _mm512_set1_epi64(int64_t{1} << 28)));
  bad |= _mm512_cmp_epi64_mask(dist, _mm512_set1_epi64(int64_t{1} << 20), _MM_CMPINT_LE);
  return _mm512_cvtpd_ps(y);
}

// The lanes of `bad` take the scalar power of their saved bases (saved
// before the store, which may overwrite them in place).
template <int P>
inline void fix_lanes(unsigned bad, const float* bases, float* dst, float (*scalar)(float, float)) {
  while (bad != 0) {
    const int k = __builtin_ctz(bad);
    dst[k] = scalar(bases[k], static_cast<float>(P));
    bad &= bad - 1;
  }
}

template <int P>
void power_loop(const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(src + i), x1 = _mm256_loadu_ps(src + i + 8);
    __mmask8 b0, b1;
    const __m256 y0 = power8<P>(x0, b0), y1 = power8<P>(x1, b1);
    const unsigned bad = b0 | (unsigned{b1} << 8);
    alignas(32) float in[16];
    if (bad != 0) {
      _mm256_store_ps(in, x0);
      _mm256_store_ps(in + 8, x1);
    }
    _mm256_storeu_ps(dst + i, y0);
    _mm256_storeu_ps(dst + i + 8, y1);
    if (bad != 0) fix_lanes<P>(bad, in, dst + i, scalar);
  }
  for (; i < n; i += 8) {
    const __mmask8 m = n - i >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m256 x = _mm256_maskz_loadu_ps(m, src + i);
    __mmask8 b;
    const __m256 y = power8<P>(x, b);
    b &= m;
    alignas(32) float in[8];
    _mm256_store_ps(in, x);
    _mm256_mask_storeu_ps(dst + i, m, y);
    fix_lanes<P>(b, in, dst + i, scalar);
  }
}

}  // namespace

void pow_square_avx512(const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
  power_loop<2>(src, dst, n, scalar);
}

void pow_cube_avx512(const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
  power_loop<3>(src, dst, n, scalar);
}

}  // namespace ostrel::cpu::ew
