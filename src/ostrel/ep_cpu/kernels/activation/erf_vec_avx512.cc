// AVX-512 body of the error-function kinds: eight double lanes per step.
#include <immintrin.h>

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"

namespace ostrel::cpu::act {
namespace {

#include "ostrel/ep_cpu/kernels/activation/erf_table.inl"

// Numerators of the absolute-error share of the rounding margin.
constexpr double kErfMarginErf = 2.0 * kErfAbsErrorBound * 0x1p53;
constexpr double kErfMarginGelu = 4.0 * kErfAbsErrorBound * 0x1p53;

constexpr int kLanes = 8;  // vectors in flight: the Horner chains are latency-bound

// |erf(a)| for a = |u| in kLanes vectors. Lanes at 5.999 or above are
// evaluated there, where the polynomial rounds to 1 in double as erf does.
// Absolute error below kErfAbsErrorBound; near 0 the relative error grows,
// which the caller's margin accounts for.
inline void erf_abs(const __m512d (&a)[kLanes], __m512d (&out)[kLanes]) {
  __m512d t[kLanes], p[kLanes];
  __m512i idx[kLanes];
#pragma GCC unroll 8
  for (int v = 0; v < kLanes; ++v) {
    // Interval j = floor(a * 8/3), clamped to [0, 15] (NaN lanes land on
    // 15; the caller sends them to the scalar form): the sum with
    // 1.5 * 2^52, rounded down, lies in a binade of unit spacing and holds j
    // in its low mantissa bits, which the permutes read as the index; the
    // subtraction gives j back exactly. t = a * 16/3 - (2j + 1) then lies in [-1, 1] up to the
    // rounding of the product, inside the fitted range.
    const __m512d magic = _mm512_set1_pd(0x1.8p52);
    const __m512d ac = _mm512_min_pd(a[v], _mm512_set1_pd(5.999));
    const __m512d m = _mm512_fmadd_round_pd(ac, _mm512_set1_pd(8.0 / 3.0), magic,
                                            _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    idx[v] = _mm512_castpd_si512(m);
    const __m512d odd = _mm512_fmadd_pd(_mm512_sub_pd(m, magic), _mm512_set1_pd(-2.0), _mm512_set1_pd(-1.0));
    t[v] = _mm512_fmadd_pd(ac, _mm512_set1_pd(16.0 / 3.0), odd);
  }
  const __m512d lo_top = _mm512_load_pd(&kErfTab[kErfDegree][0]), hi_top = _mm512_load_pd(&kErfTab[kErfDegree][8]);
#pragma GCC unroll 8
  for (int v = 0; v < kLanes; ++v) p[v] = _mm512_permutex2var_pd(lo_top, idx[v], hi_top);
#pragma GCC unroll 20
  for (int j = kErfDegree - 1; j >= 0; --j) {
    const __m512d lo = _mm512_load_pd(&kErfTab[j][0]), hi = _mm512_load_pd(&kErfTab[j][8]);
#pragma GCC unroll 8
    for (int v = 0; v < kLanes; ++v) p[v] = _mm512_fmadd_pd(p[v], t[v], _mm512_permutex2var_pd(lo, idx[v], hi));
  }
#pragma GCC unroll 8
  for (int v = 0; v < kLanes; ++v) out[v] = p[v];
}

// kLanes x 8 (biased) inputs: writes the f32 results and returns, per
// vector, the lanes whose result the vector path cannot vouch for.
inline void erf_step(ErfForm form, const __m256 (&v)[kLanes], float* out, __mmask8 (&bad)[kLanes]) {
  const __m512d sign_bit = _mm512_set1_pd(-0.0);
  __m512d d[kLanes], u[kLanes], a[kLanes], e[kLanes];
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    d[l] = _mm512_cvtps_pd(v[l]);
    u[l] = form == ErfForm::Erf ? d[l] : _mm512_mul_pd(d[l], _mm512_set1_pd(0.7071067811865476));
    a[l] = _mm512_andnot_pd(sign_bit, u[l]);
  }
  erf_abs(a, e);
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    const __m512d signed_e = _mm512_or_pd(e[l], _mm512_and_pd(sign_bit, u[l]));
    __m512d y;
    // Margin to an f32 midpoint, in double ulps of y, below which a lane
    // is recomputed: the error of the two erf evaluations (below the
    // table's bound E absolute, 2^-52 relative) as a share of y, with room
    // to spare: 2^7 plus 2^54 E / |y| for Erf, 2^7 plus 2^55 E / (erf + 1)
    // for Gelu. From 2^28 every lane counts as near a midpoint; the
    // divisors are held at a floor where the margin passes 2^28, so that it
    // stays within the integer conversion below.
    __m512d margin = _mm512_set1_pd(128.0);
    __mmask8 b = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, d[l]), _mm512_set1_pd(3.0e38), _CMP_NLT_UQ);
    // The quotients come from the 2^-14 reciprocal estimate, raised by
    // 2^-12 so that the margin never falls below the exact quotient's: a
    // wider margin only sends more lanes to the scalar form.
    if (form == ErfForm::Erf) {
      y = signed_e;
      margin = _mm512_fmadd_pd(_mm512_set1_pd(kErfMarginErf * (1.0 + 0x1p-12)),
                               _mm512_rcp14_pd(_mm512_max_pd(_mm512_andnot_pd(sign_bit, y), _mm512_set1_pd(0x1p-16))),
                               margin);
    } else {
      // h = (erf + 1) / 2 rounds exactly as erf + 1 does, so x * h is the
      // product (x / 2) * (erf + 1) to the bit, and the reciprocal estimate
      // of h is twice that of erf + 1.
      const __m512d h = _mm512_fmadd_pd(signed_e, _mm512_set1_pd(0.5), _mm512_set1_pd(0.5));
      y = _mm512_mul_pd(d[l], h);
      // A tiny or (from rounding) negative sum takes the floor, where the
      // margin sends the lane to the scalar form.
      margin = _mm512_fmadd_pd(_mm512_set1_pd(kErfMarginGelu * 0.5 * (1.0 + 0x1p-12)),
                               _mm512_rcp14_pd(_mm512_max_pd(h, _mm512_set1_pd(0x1p-17))), margin);
      // Results in the f32 subnormal range round at another bit position
      // (for Erf the margin saturates there).
      b |= _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, y), _mm512_set1_pd(0x1p-126), _CMP_LT_OQ);
    }
    const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((int64_t{1} << 29) - 1));
    const __m512i dist = _mm512_abs_epi64(_mm512_sub_epi64(low, _mm512_set1_epi64(int64_t{1} << 28)));
    b |= _mm512_cmp_epi64_mask(dist, _mm512_cvttpd_epi64(margin), _MM_CMPINT_LE);
    _mm256_storeu_ps(out + 8 * l, _mm512_cvtpd_ps(y));
    bad[l] = b;
  }
}

}  // namespace

void erf_vec_avx512(ErfForm form, const float* in, const float* bias, float* out, uint64_t n,
                    float (*scalar)(float)) {
  uint64_t i = 0;
  for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
    __m256 v[kLanes];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) {
      v[l] = _mm256_loadu_ps(in + i + 8 * l);
      if (bias != nullptr) v[l] = _mm256_add_ps(v[l], _mm256_loadu_ps(bias + i + 8 * l));
    }
    __mmask8 bad[kLanes];
    erf_step(form, v, out + i, bad);
    for (int l = 0; l < kLanes; ++l) {
      if (bad[l] == 0) continue;
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, v[l]);
      for (int k = 0; k < 8; ++k)
        if (bad[l] & (1u << k)) out[i + 8 * l + k] = scalar(lanes[k]);
    }
  }
  if (i < n) {
    // The last partial group through the same body, padded with zeros.
    alignas(32) float tail_in[8 * kLanes] = {}, tail_out[8 * kLanes];
    for (uint64_t k = i; k < n; ++k) tail_in[k - i] = bias != nullptr ? in[k] + bias[k] : in[k];
    erf_vec_avx512(form, tail_in, nullptr, tail_out, 8 * kLanes, scalar);
    for (uint64_t k = i; k < n; ++k) out[k] = tail_out[k - i];
  }
}

}  // namespace ostrel::cpu::act
