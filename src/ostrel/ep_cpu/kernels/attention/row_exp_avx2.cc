// AVX2 body of the row exponentials. exp(d) for an f32 d in [-87, 0] is
// evaluated in double precision as 2^k * p(r), d = k ln2 + r, |r| <= ln2/2,
// with p the degree-13 Taylor polynomial (error far below one double ulp
// before rounding). Narrowing to f32 then gives the library's bits unless
// the double result lies within 2^12 double ulps of an f32 rounding
// midpoint; such lanes, and inputs outside [-87, 0] or NaN, are recomputed
// with the library call.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "ostrel/ep_cpu/kernels/attention/row_exp.h"
#include "ostrel/ep_cpu/kernels/normalization/exp_poly_avx2.h"

namespace ostrel::cpu::attn::detail {

using norm::exp_poly_pd;
using norm::near_f32_midpoint;

float exp_shifted_sum_avx2(float* x, uint64_t n, float m) {
  float w = 0.0f;
  const __m256 vm = _mm256_set1_ps(m);
  const __m256d lo = _mm256_set1_pd(-87.0);
  const __m256d zero = _mm256_setzero_pd();
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(x + j), vm);
    const __m256d d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(diff));
    const __m256d d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(diff, 1));
    float out[8];
    int bad = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256d d = half ? d1 : d0;
      // In range: -87 <= d <= 0 (false for NaN).
      const __m256d in = _mm256_and_pd(_mm256_cmp_pd(d, lo, _CMP_GE_OQ), _mm256_cmp_pd(d, zero, _CMP_LE_OQ));
      const __m256d y = exp_poly_pd(d);
      const __m256i near = near_f32_midpoint(y, 4096);
      const int ok = _mm256_movemask_pd(in) & ~_mm256_movemask_pd(_mm256_castsi256_pd(near));
      bad |= (~ok & 0xF) << (4 * half);
      _mm_storeu_ps(out + 4 * half, _mm256_cvtpd_ps(y));
    }
    if (bad) {
      float dv[8];
      _mm256_storeu_ps(dv, diff);
      for (int l = 0; l < 8; ++l)
        if (bad & (1 << l)) out[l] = static_cast<float>(std::exp(static_cast<double>(dv[l])));
    }
    std::memcpy(x + j, out, sizeof(out));
    for (int l = 0; l < 8; ++l) w += out[l];
  }
  for (; j < n; ++j) {
    x[j] = static_cast<float>(std::exp(static_cast<double>(x[j] - m)));
    w += x[j];
  }
  return w;
}

float row_max_avx2(const float* x, uint64_t n) {
  // max_ps(a, b) returns b unless a > b, so a NaN in x never replaces m.
  __m256 m = _mm256_set1_ps(-INFINITY);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + j), m);
  float lanes[8];
  _mm256_storeu_ps(lanes, m);
  float r = -INFINITY;
  for (float v : lanes) r = v > r ? v : r;
  for (; j < n; ++j) r = x[j] > r ? x[j] : r;
  return r;
}

void divide_row_avx2(float* x, uint64_t n, float w) {
  const __m256 vw = _mm256_set1_ps(w);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(x + j, _mm256_div_ps(_mm256_loadu_ps(x + j), vw));
  for (; j < n; ++j) x[j] /= w;
}

}  // namespace ostrel::cpu::attn::detail
