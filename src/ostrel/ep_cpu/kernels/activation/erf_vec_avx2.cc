// AVX2 body of the error-function kinds: four double lanes per half step.
#include <immintrin.h>

// GCC 12 flags the undefined source operand inside the gather intrinsic as
// maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"

namespace ostrel::cpu::act {
namespace {

#include "ostrel/ep_cpu/kernels/activation/erf_table.inl"

// Numerators of the absolute-error share of the rounding margin (see the
// AVX-512 body).
constexpr double kErfMarginErf = 2.0 * kErfAbsErrorBound * 0x1p53;
constexpr double kErfMarginGelu = 4.0 * kErfAbsErrorBound * 0x1p53;

// |erf(a)| for a = |u| (see the AVX-512 body; same polynomials, gathered).
inline __m256d erf_abs(__m256d a) {
  const __m256d ac = _mm256_min_pd(a, _mm256_set1_pd(5.999));
  const __m128i idx = _mm256_cvttpd_epi32(_mm256_mul_pd(ac, _mm256_set1_pd(8.0 / 3.0)));
  const __m256d centre =
      _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(idx), _mm256_set1_pd(0.5)), _mm256_set1_pd(0.375));
  const __m256d t = _mm256_mul_pd(_mm256_sub_pd(a, centre), _mm256_set1_pd(16.0 / 3.0));
  __m256d p = _mm256_i32gather_pd(&kErfTab[kErfDegree][0], idx, 8);
  for (int j = kErfDegree - 1; j >= 0; --j) p = _mm256_fmadd_pd(p, t, _mm256_i32gather_pd(&kErfTab[j][0], idx, 8));
  return _mm256_blendv_pd(p, _mm256_set1_pd(1.0), _mm256_cmp_pd(a, _mm256_set1_pd(6.0), _CMP_GE_OQ));
}

// Four (biased) inputs; returns the undecided lanes as a 4-bit mask.
inline int erf_step(ErfForm form, __m128 v, float* out) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d d = _mm256_cvtps_pd(v);
  const __m256d u = form == ErfForm::Erf ? d : _mm256_mul_pd(d, _mm256_set1_pd(0.7071067811865476));
  const __m256d a = _mm256_andnot_pd(sign_bit, u);
  const __m256d e = _mm256_or_pd(erf_abs(a), _mm256_and_pd(sign_bit, u));
  __m256d y;
  __m256d margin = _mm256_set1_pd(128.0);
  __m256d bad = _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, d), _mm256_set1_pd(3.0e38), _CMP_NLT_UQ);
  if (form == ErfForm::Erf) {
    y = e;
    margin = _mm256_add_pd(margin, _mm256_div_pd(_mm256_set1_pd(kErfMarginErf), _mm256_andnot_pd(sign_bit, e)));
  } else {
    const __m256d s = _mm256_add_pd(e, _mm256_set1_pd(1.0));
    y = _mm256_mul_pd(_mm256_mul_pd(d, _mm256_set1_pd(0.5)), s);
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(s, _mm256_set1_pd(0x1p-20), _CMP_LT_OQ));
    margin = _mm256_add_pd(margin, _mm256_div_pd(_mm256_set1_pd(kErfMarginGelu), s));
  }
  margin = _mm256_min_pd(margin, _mm256_set1_pd(0x1p28));
  bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, y), _mm256_set1_pd(0x1p-126), _CMP_LT_OQ));
  // The margin as an integer: adding 2^52 puts it in the low mantissa bits.
  const __m256d magic = _mm256_set1_pd(0x1p52);
  const __m256i limit =
      _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(margin, magic)), _mm256_castpd_si256(magic));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  const __m256i diff = _mm256_sub_epi64(low, _mm256_set1_epi64x(int64_t{1} << 28));
  const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(diff, limit),
                                      _mm256_cmpgt_epi64(_mm256_sub_epi64(_mm256_setzero_si256(), diff), limit));
  _mm_storeu_ps(out, _mm256_cvtpd_ps(y));
  return (_mm256_movemask_pd(bad) | ~_mm256_movemask_pd(_mm256_castsi256_pd(far))) & 0xF;
}

}  // namespace

void erf_vec_avx2(ErfForm form, const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float)) {
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(in + i);
    if (bias != nullptr) v = _mm_add_ps(v, _mm_loadu_ps(bias + i));
    if (const int bad = erf_step(form, v, out + i); bad != 0) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, v);
      for (int l = 0; l < 4; ++l)
        if (bad & (1 << l)) out[i + l] = scalar(lanes[l]);
    }
  }
  for (; i < n; ++i) out[i] = scalar(bias != nullptr ? in[i] + bias[i] : in[i]);
}

}  // namespace ostrel::cpu::act
