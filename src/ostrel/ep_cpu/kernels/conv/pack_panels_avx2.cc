// Weight panels for the packed product, AVX2: rows of W read eight values
// at a time and transposed in registers into the panel's lanes. A copy:
// every value is the weight's own.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

}  // namespace

void pack_weight_panel_avx2(const float* w, uint64_t ld, uint32_t rows, uint32_t height, uint64_t depth,
                            float* dst) {
  uint64_t p = 0;
  for (; p + 8 <= depth; p += 8) {
    uint32_t i = 0;
    for (; i + 8 <= rows; i += 8) {
      __m256 r[8];
      for (uint32_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(w + (i + j) * ld + p);
      transpose8(r);
      for (uint32_t j = 0; j < 8; ++j) _mm256_storeu_ps(dst + (p + j) * height + i, r[j]);
    }
    for (; i + 4 <= rows; i += 4)
      for (uint32_t half = 0; half < 8; half += 4) {
        __m128 a = _mm_loadu_ps(w + i * ld + p + half), b = _mm_loadu_ps(w + (i + 1) * ld + p + half);
        __m128 c = _mm_loadu_ps(w + (i + 2) * ld + p + half), d = _mm_loadu_ps(w + (i + 3) * ld + p + half);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(dst + (p + half) * height + i, a);
        _mm_storeu_ps(dst + (p + half + 1) * height + i, b);
        _mm_storeu_ps(dst + (p + half + 2) * height + i, c);
        _mm_storeu_ps(dst + (p + half + 3) * height + i, d);
      }
    for (; i < height; ++i)
      for (uint32_t j = 0; j < 8; ++j) dst[(p + j) * height + i] = i < rows ? w[i * ld + p + j] : 0.0f;
  }
  for (; p < depth; ++p)
    for (uint32_t i = 0; i < height; ++i) dst[p * height + i] = i < rows ? w[i * ld + p] : 0.0f;
}

}  // namespace ostrel::cpu::conv_gemm_detail
