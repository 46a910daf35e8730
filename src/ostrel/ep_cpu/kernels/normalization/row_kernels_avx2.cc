// AVX2 forms of the row kernels; built with wider ISA flags and chosen at
// run time. Multiplies and adds stay separate instructions (the library is
// compiled without floating-point contraction), so results match the
// baseline bit for bit.
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

#include <cmath>

#include "ostrel/ep_cpu/kernels/normalization/exp_poly_avx2.h"

namespace ostrel::cpu::norm {
namespace {

float row_max(const float* x, uint64_t n) {
  __m256 m = _mm256_set1_ps(-__builtin_inff());
  uint64_t k = 0;
  // max(x, m) keeps m when x is NaN, like the scalar "x > m" test.
  for (; k + 8 <= n; k += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + k), m);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float r = -__builtin_inff();
  for (float v : lanes)
    if (v > r) r = v;
  for (; k < n; ++k)
    if (x[k] > r) r = x[k];
  return r;
}

// Sixteen exponentials per step in double lanes; a lane keeps the
// polynomial's value only when d = x - m lies in [-87, 0] and the double
// result is more than 2^21 double ulps (1/256 of an f32 ulp) from an f32
// rounding midpoint, where the library's expf (within 0.502 ulp) must round
// the same way; lanes at or below -104 give +0. Other lanes call expf.
void exp_row(const float* x, float* y, uint64_t n, float m) {
  constexpr int kVecs = 4;
  const __m256 vm = _mm256_set1_ps(m);
  const __m256d lo = _mm256_set1_pd(-87.0);
  const __m256d zero = _mm256_setzero_pd();
  uint64_t k = 0;
  for (; k + 4 * kVecs <= n; k += 4 * kVecs) {
    __m128 diff[kVecs];
    __m256d d[kVecs], e[kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; ++v) {
      diff[v] = _mm_sub_ps(_mm_loadu_ps(x + k + 4 * v), _mm256_castps256_ps128(vm));
      d[v] = _mm256_cvtps_pd(diff[v]);
    }
    exp_poly_pd<kVecs, 11>(d, e);
    int bad = 0;
    __m128 f[kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; ++v) {
      const __m256d in = _mm256_and_pd(_mm256_cmp_pd(d[v], lo, _CMP_GE_OQ), _mm256_cmp_pd(d[v], zero, _CMP_LE_OQ));
      // At or below -104 the library's result is +0.
      const __m256d zero_lane = _mm256_cmp_pd(d[v], _mm256_set1_pd(-104.0), _CMP_LE_OQ);
      const int ok =
          (_mm256_movemask_pd(in) & ~_mm256_movemask_pd(_mm256_castsi256_pd(near_f32_midpoint(e[v], 1 << 21)))) |
          _mm256_movemask_pd(zero_lane);
      bad |= (~ok & 0xF) << (4 * v);
      f[v] = _mm256_cvtpd_ps(_mm256_blendv_pd(e[v], zero, zero_lane));
    }
    // The differences are kept before the store, since x may be y.
    alignas(16) float dv[4 * kVecs];
    if (bad != 0) {
      for (int v = 0; v < kVecs; ++v) _mm_store_ps(dv + 4 * v, diff[v]);
    }
    _mm256_storeu_ps(y + k, _mm256_set_m128(f[1], f[0]));
    _mm256_storeu_ps(y + k + 8, _mm256_set_m128(f[3], f[2]));
    if (bad != 0) {
      for (int l = 0; l < 4 * kVecs; ++l)
        if (bad & (1 << l)) y[k + l] = std::exp(dv[l]);
    }
  }
  for (; k < n; ++k) y[k] = std::exp(x[k] - m);
}

void sub_sub(const float* x, float* y, uint64_t n, float m, float l) {
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 vl = _mm256_set1_ps(l);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, _mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(x + k), vm), vl));
  for (; k < n; ++k) y[k] = (x[k] - m) - l;
}

void scale(float* y, uint64_t n, float r) {
  const __m256 vr = _mm256_set1_ps(r);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, _mm256_mul_ps(_mm256_loadu_ps(y + k), vr));
  for (; k < n; ++k) y[k] *= r;
}

float finish(__m256 acc, const float* rest, uint64_t count) {
  alignas(32) float a[8];
  _mm256_store_ps(a, acc);
  float s = a[0];
  for (int l = 1; l < 8; ++l) s += a[l];
  for (uint64_t k = 0; k < count; ++k) s += rest[k] * rest[k];
  return s;
}

float sum_of_squares(const float* x, uint64_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(x + k);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
  }
  return finish(acc, x + k, n - k);
}

float skip_sumsq(const float* x, const float* skip, const float* bias, float* out, uint64_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 t = _mm256_add_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(skip + k));
    t = _mm256_add_ps(t, bias != nullptr ? _mm256_loadu_ps(bias + k) : _mm256_setzero_ps());
    _mm256_storeu_ps(out + k, t);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(t, t));
  }
  for (uint64_t j = k; j < n; ++j) out[j] = (x[j] + skip[j]) + (bias != nullptr ? bias[j] : 0.0f);
  return finish(acc, out + k, n - k);
}

void normalize(const float* x, float* y, const float* s, float f, uint64_t n) {
  const __m256 vf = _mm256_set1_ps(f);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(y + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), vf), _mm256_loadu_ps(s + k)));
  for (; k < n; ++k) y[k] = (x[k] * f) * s[k];
}

void layer_norm_apply(const float* x, float* y, const float* s, const float* b, float mu, float rho, uint64_t n) {
  const __m256 vmu = _mm256_set1_ps(mu), vrho = _mm256_set1_ps(rho);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(s + k), _mm256_mul_ps(vrho, _mm256_sub_ps(_mm256_loadu_ps(x + k), vmu)));
    if (b != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(b + k));
    _mm256_storeu_ps(y + k, v);
  }
  for (; k < n; ++k) {
    float v = s[k] * (rho * (x[k] - mu));
    y[k] = b != nullptr ? v + b[k] : v;
  }
}

void channel_apply(const float* x, float* y, uint64_t n, float mu, float rho, float scale, float bias) {
  const __m256 vmu = _mm256_set1_ps(mu), vrho = _mm256_set1_ps(rho);
  const __m256 vs = _mm256_set1_ps(scale), vb = _mm256_set1_ps(bias);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(y + k,
                     _mm256_add_ps(_mm256_mul_ps(vs, _mm256_mul_ps(vrho, _mm256_sub_ps(_mm256_loadu_ps(x + k), vmu))), vb));
  for (; k < n; ++k) y[k] = scale * (rho * (x[k] - mu)) + bias;
}

void clamp(const float* x, float* y, uint64_t n, float lo, float hi) {
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  uint64_t k = 0;
  // max(lo, x) is "x < lo ? lo : x" and min(hi, v) is "hi < v ? hi : v",
  // NaN operands included: both return their second operand then.
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(y + k, _mm256_min_ps(vhi, _mm256_max_ps(vlo, _mm256_loadu_ps(x + k))));
  for (; k < n; ++k) {
    float v = x[k] < lo ? lo : x[k];
    y[k] = hi < v ? hi : v;
  }
}

}  // namespace

const RowKernels* row_kernels_avx2() {
  static const RowKernels table{&row_max,    &exp_row,   &sub_sub,          &scale, &sum_of_squares,
                                &skip_sumsq, &normalize, &layer_norm_apply, &clamp, nullptr, nullptr, nullptr, &scale_add_baseline,
                                &channel_apply};
  return &table;
}

}  // namespace ostrel::cpu::norm
