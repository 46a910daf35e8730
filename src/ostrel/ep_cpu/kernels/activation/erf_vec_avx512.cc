// AVX-512 body of the error-function kinds: eight double lanes per step.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"

namespace ostrel::cpu::act {
namespace {

#include "ostrel/ep_cpu/kernels/activation/erf_table.inl"

// |erf(a)| for a = |u| < 6 (lanes at or above 6 are set to 1 by the caller).
inline __m512d erf_abs(__m512d a) {
  // Small arguments: a * Maclaurin series in a^2 (keeps the relative accuracy
  // down to the subnormals).
  const __m512d z = _mm512_mul_pd(a, a);
  __m512d q = _mm512_set1_pd(kErfSmall[11]);
  for (int n = 10; n >= 0; --n) q = _mm512_fmadd_pd(q, z, _mm512_set1_pd(kErfSmall[n]));
  const __m512d small = _mm512_mul_pd(a, q);
  // Interval index floor(a * 8/3), clamped to [0, 15]; NaN and huge lanes
  // land on 15 and are replaced later.
  const __m512d ac = _mm512_min_pd(a, _mm512_set1_pd(5.999));
  const __m256i i32 = _mm512_cvttpd_epi32(_mm512_mul_pd(ac, _mm512_set1_pd(8.0 / 3.0)));
  const __m512i idx = _mm512_cvtepi32_epi64(i32);
  const __m512d centre = _mm512_mul_pd(_mm512_add_pd(_mm512_cvtepi32_pd(i32), _mm512_set1_pd(0.5)),
                                       _mm512_set1_pd(0.375));
  const __m512d t = _mm512_mul_pd(_mm512_sub_pd(a, centre), _mm512_set1_pd(16.0 / 3.0));
  auto coef = [&](int j) {
    return _mm512_permutex2var_pd(_mm512_load_pd(&kErfTab[j][0]), idx, _mm512_load_pd(&kErfTab[j][8]));
  };
  __m512d p = coef(kErfDegree);
  for (int j = kErfDegree - 1; j >= 0; --j) p = _mm512_fmadd_pd(p, t, coef(j));
  const __mmask8 is_small = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0.375), _CMP_LT_OQ);
  const __mmask8 is_one = _mm512_cmp_pd_mask(a, _mm512_set1_pd(6.0), _CMP_GE_OQ);
  p = _mm512_mask_blend_pd(is_small, p, small);
  return _mm512_mask_blend_pd(is_one, p, _mm512_set1_pd(1.0));
}

// Eight (biased) inputs: writes the f32 results and returns the lanes whose
// result the vector path cannot vouch for.
inline __mmask8 erf_step(ErfForm form, __m256 v, float* out) {
  const __m512d sign_bit = _mm512_set1_pd(-0.0);
  const __m512d d = _mm512_cvtps_pd(v);
  const __m512d u = form == ErfForm::Erf ? d : _mm512_mul_pd(d, _mm512_set1_pd(0.7071067811865476));
  const __m512d a = _mm512_andnot_pd(sign_bit, u);
  const __m512d e = _mm512_or_pd(erf_abs(a), _mm512_and_pd(sign_bit, u));
  __m512d y;
  // Margin to an f32 midpoint, in double ulps of y, below which a lane is
  // recomputed: 2^7 covers both erf evaluations (relative error < 2^-46);
  // for Gelu the absolute error of erf(u) (< 2^-49) is scaled by 1/(erf + 1).
  __m512d margin = _mm512_set1_pd(128.0);
  __mmask8 bad = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, d), _mm512_set1_pd(3.0e38), _CMP_NLT_UQ);
  if (form == ErfForm::Erf) {
    y = e;
  } else {
    const __m512d s = _mm512_add_pd(e, _mm512_set1_pd(1.0));
    y = _mm512_mul_pd(_mm512_mul_pd(d, _mm512_set1_pd(0.5)), s);
    bad |= _mm512_cmp_pd_mask(s, _mm512_set1_pd(0x1p-20), _CMP_LT_OQ);
    margin = _mm512_add_pd(margin, _mm512_div_pd(_mm512_set1_pd(16.0), s));
  }
  margin = _mm512_min_pd(margin, _mm512_set1_pd(0x1p28));
  // Results in the f32 subnormal range round at another bit position.
  bad |= _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, y), _mm512_set1_pd(0x1p-126), _CMP_LT_OQ);
  const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((int64_t{1} << 29) - 1));
  const __m512i dist = _mm512_abs_epi64(_mm512_sub_epi64(low, _mm512_set1_epi64(int64_t{1} << 28)));
  bad |= _mm512_cmp_epi64_mask(dist, _mm512_cvttpd_epi64(margin), _MM_CMPINT_LE);
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(y));
  return bad;
}

}  // namespace

void erf_vec_avx512(ErfForm form, const float* in, const float* bias, float* out, uint64_t n,
                    float (*scalar)(float)) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(in + i);
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    if (const unsigned bad = erf_step(form, v, out + i); bad != 0) {
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, v);
      for (int l = 0; l < 8; ++l)
        if (bad & (1u << l)) out[i + l] = scalar(lanes[l]);
    }
  }
  for (; i < n; ++i) out[i] = scalar(bias != nullptr ? in[i] + bias[i] : in[i]);
}

}  // namespace ostrel::cpu::act
