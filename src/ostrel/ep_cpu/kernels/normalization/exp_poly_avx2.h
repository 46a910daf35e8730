// exp(d) in double lanes for AVX2 translation units: d = k ln2 + r with
// |r| <= ln2/2, p the degree-13 Taylor polynomial of e^r (error far below
// one double ulp), scaled by 2^k through the exponent field. Valid for
// d in [-87, 88] (k within [-126, 127]); callers keep other lanes away.
// Include only from files built with AVX2 and FMA.
#pragma once

#include <immintrin.h>

namespace ostrel::cpu::norm {

// N independent vectors at once (the Horner chain is latency-bound); Degree
// 13 keeps the error below 2^-60 relative, 11 below 2^-46.
template <int N, int Degree = 13>
inline void exp_poly_pd(const __m256d (&d)[N], __m256d (&y)[N]) {
  static_assert(Degree >= 11 && Degree <= 13);
  const __m256d log2e = _mm256_set1_pd(1.4426950408889634);
  const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
  // 1/i! for i = 13 down to 0.
  static constexpr double c[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                 1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
                                 1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5,
                                 1.0,                1.0};
  constexpr int first = 13 - Degree;
  __m256d k[N], r[N], p[N];
#pragma GCC unroll 8
  for (int v = 0; v < N; ++v) {
    k[v] = _mm256_round_pd(_mm256_mul_pd(d[v], log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r[v] = _mm256_fnmadd_pd(k[v], ln2_lo, _mm256_fnmadd_pd(k[v], ln2_hi, d[v]));
    p[v] = _mm256_set1_pd(c[first]);
  }
#pragma GCC unroll 14
  for (int i = first + 1; i < 14; ++i) {
#pragma GCC unroll 8
    for (int v = 0; v < N; ++v) p[v] = _mm256_fmadd_pd(p[v], r[v], _mm256_set1_pd(c[i]));
  }
  // Scale by 2^k through the exponent field (k in [-126, 127], p in (0.7, 1.42)).
#pragma GCC unroll 8
  for (int v = 0; v < N; ++v) {
    const __m256i e = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k[v])), 52);
    y[v] = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(p[v]), e));
  }
}

inline __m256d exp_poly_pd(__m256d d) {
  const __m256d in[1] = {d};
  __m256d out[1];
  exp_poly_pd<1>(in, out);
  return out[0];
}

// Lanes of a double result y (f32-normal range) whose low 29 mantissa bits
// lie within `window` double ulps of an f32 rounding midpoint: there the
// f32 rounding of y may differ from the library's.
inline __m256i near_f32_midpoint(__m256d y, long long window) {
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((1LL << 29) - 1));
  return _mm256_and_si256(_mm256_cmpgt_epi64(low, _mm256_set1_epi64x((1LL << 28) - window)),
                          _mm256_cmpgt_epi64(_mm256_set1_epi64x((1LL << 28) + window), low));
}

}  // namespace ostrel::cpu::norm
