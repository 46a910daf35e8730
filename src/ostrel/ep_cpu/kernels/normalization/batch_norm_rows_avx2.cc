// BatchNormalization's element loop, eight lanes at a time: a subtraction,
// a division, a multiplication and an addition, each its own rounding, and
// max(0, v) for the ReLU (which returns v for a NaN and for -0, as
// 0 > v ? 0 : v does).
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"

namespace ostrel::cpu::norm {
namespace {

inline __m256 apply(__m256 x, __m256 mean, __m256 divisor, __m256 scale, __m256 bias, bool relu) {
  const __m256 v = _mm256_add_ps(_mm256_mul_ps(scale, _mm256_div_ps(_mm256_sub_ps(x, mean), divisor)), bias);
  return relu ? _mm256_max_ps(_mm256_setzero_ps(), v) : v;
}

}  // namespace

void batch_norm_row_avx2(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu) {
  const __m256 mean = _mm256_set1_ps(c.mean), divisor = _mm256_set1_ps(c.divisor);
  const __m256 scale = _mm256_set1_ps(c.scale), bias = _mm256_set1_ps(c.bias);
  uint64_t k = 0;
  // Four vectors per step: the loads of one overlap the divisions of the
  // others.
  for (; k + 32 <= n; k += 32) {
    __m256 v[4];
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) v[u] = apply(_mm256_loadu_ps(x + k + 8 * u), mean, divisor, scale, bias, relu);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) _mm256_storeu_ps(y + k + 8 * u, v[u]);
  }
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, apply(_mm256_loadu_ps(x + k), mean, divisor, scale, bias, relu));
  if (k < n) {
    // The lanes past the row are neither read nor written.
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n - k)), lane);
    _mm256_maskstore_ps(y + k, tail, apply(_mm256_maskload_ps(x + k, tail), mean, divisor, scale, bias, relu));
  }
}

}  // namespace ostrel::cpu::norm
