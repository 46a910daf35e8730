// AVX2/FMA tile of the half GEMM's portable path.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_kernels.h"

namespace ostrel::cpu::detail {

// One 8-lane fused multiply-add chain per row, lane for lane the same
// operations as the portable tile.
void half_gemm_micro_tile_avx2(const float* ap, uint64_t kc, const float* bp, uint64_t nc, float* c, uint64_t ldc,
                               uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r) {
    __m256 acc = _mm256_setzero_ps();
    for (uint64_t k = 0; k < kc; ++k)
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(bp + k * nc), _mm256_set1_ps(ap[r * kc + k]), acc);
    _mm256_storeu_ps(c + r * ldc, _mm256_add_ps(_mm256_loadu_ps(c + r * ldc), acc));
  }
}

}  // namespace ostrel::cpu::detail
