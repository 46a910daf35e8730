// Weight panels for the packed product, AVX2: rows of W read eight values
// at a time and transposed in registers into the panel's lanes. A copy:
// every value is the weight's own.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "support/transpose8_avx2.h"

namespace ostrel::cpu::conv_gemm_detail {

void pack_weight_panel_avx2(const float* w, uint64_t ld, uint32_t rows, uint32_t height, uint64_t depth,
                            float* dst) {
  uint64_t p = 0;
  for (; p + 8 <= depth; p += 8) {
    uint32_t i = 0;
    for (; i + 8 <= rows; i += 8) {
      __m256 r[8];
      for (uint32_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(w + (i + j) * ld + p);
      support::transpose8(r);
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
