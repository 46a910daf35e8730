// AVX2 bodies of Float32 Pow by 2 and by 3, in place: four double lanes per
// half vector, the same test as the AVX-512 bodies.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/elementwise/pow_vec.h"

namespace ostrel::cpu::ew {
namespace {

// The powers of four lanes; `bad` gets (as a movemask) the lanes the vector
// result cannot vouch for.
template <int P>
inline __m128 power4(__m128 x, int& bad) {
  const __m256d d = _mm256_cvtps_pd(x);
  __m256d y = _mm256_mul_pd(d, d);
  if constexpr (P == 3) y = _mm256_mul_pd(y, d);
  const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
  // Non-finite bases and results outside the normal f32 range (zero
  // included) take the scalar form.
  const __m256d out_of_range = _mm256_or_pd(_mm256_cmp_pd(a, _mm256_set1_pd(0x1p-126), _CMP_NGE_UQ),
                                            _mm256_cmp_pd(a, _mm256_set1_pd(0x1p127), _CMP_NLT_UQ));
  // Within 2^20 of the midpoint in the 29 bits the f32 rounding drops, the
  // library's result can round the other way (see the AVX-512 bodies).
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  const __m256i diff = _mm256_sub_epi64(low, _mm256_set1_epi64x(int64_t{1} << 28));
  const __m256i limit = _mm256_set1_epi64x(int64_t{1} << 20);
  const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(diff, limit),
                                      _mm256_cmpgt_epi64(_mm256_sub_epi64(_mm256_setzero_si256(), diff), limit));
  bad = (_mm256_movemask_pd(out_of_range) | ~_mm256_movemask_pd(_mm256_castsi256_pd(far))) & 0xF;
  return _mm256_cvtpd_ps(y);
}

template <int P>
void power_loop(const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
  constexpr float kExponent = P;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 x0 = _mm_loadu_ps(src + i), x1 = _mm_loadu_ps(src + i + 4);
    int b0, b1;
    const __m128 y0 = power4<P>(x0, b0), y1 = power4<P>(x1, b1);
    unsigned bad = static_cast<unsigned>(b0 | (b1 << 4));
    alignas(16) float in[8];
    if (bad != 0) {
      _mm_store_ps(in, x0);
      _mm_store_ps(in + 4, x1);
    }
    _mm_storeu_ps(dst + i, y0);
    _mm_storeu_ps(dst + i + 4, y1);
    while (bad != 0) {
      const int k = __builtin_ctz(bad);
      dst[i + k] = scalar(in[k], kExponent);
      bad &= bad - 1;
    }
  }
  for (; i < n; ++i) dst[i] = scalar(src[i], kExponent);
}

}  // namespace

void pow_square_avx2(const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
  power_loop<2>(src, dst, n, scalar);
}

void pow_cube_avx2(const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
  power_loop<3>(src, dst, n, scalar);
}

}  // namespace ostrel::cpu::ew
