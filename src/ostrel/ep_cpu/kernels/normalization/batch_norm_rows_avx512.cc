// BatchNormalization's element loop, sixteen lanes at a time: a
// subtraction, a division, a multiplication and an addition, each its own
// rounding, and max(0, v) for the ReLU (which returns v for a NaN and for
// -0, as 0 > v ? 0 : v does).
#include "support/x86_intrinsics.h"

#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"

namespace ostrel::cpu::norm {
namespace {

inline __m512 apply(__m512 x, __m512 mean, __m512 divisor, __m512 scale, __m512 bias, bool relu) {
  const __m512 v = _mm512_add_ps(_mm512_mul_ps(scale, _mm512_div_ps(_mm512_sub_ps(x, mean), divisor)), bias);
  return relu ? _mm512_max_ps(_mm512_setzero_ps(), v) : v;
}

}  // namespace

void batch_norm_row_avx512(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu) {
  const __m512 mean = _mm512_set1_ps(c.mean), divisor = _mm512_set1_ps(c.divisor);
  const __m512 scale = _mm512_set1_ps(c.scale), bias = _mm512_set1_ps(c.bias);
  uint64_t k = 0;
  // Four vectors per step: the loads of one overlap the divisions of the
  // others.
  for (; k + 64 <= n; k += 64) {
    __m512 v[4];
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) v[u] = apply(_mm512_loadu_ps(x + k + 16 * u), mean, divisor, scale, bias, relu);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) _mm512_storeu_ps(y + k + 16 * u, v[u]);
  }
  for (; k < n; k += 16) {
    // The lanes past the row are neither read nor written.
    const __mmask16 m = n - k >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - k)) - 1);
    _mm512_mask_storeu_ps(y + k, m, apply(_mm512_maskz_loadu_ps(m, x + k), mean, divisor, scale, bias, relu));
  }
}

}  // namespace ostrel::cpu::norm
