// The provider's own single-threaded f32 kernels with a fixed order of
// operations, selected by VELK_CPU_GEMM_BACKEND ("simd" or "generic").
// Their results are reproducible bit for bit: every product is rounded
// before it is added (no fused multiply-add).
#pragma once

#include <cstddef>
#include <span>

namespace ostrel::cpu {

// C = A * B for row-major A [m, k], B [k, n], C [m, n]. K is walked in
// blocks of 256; within a block each 4 x 4 tile of C sums a[i][p] * b[p][j]
// in increasing p from 0, and the block's sum is then added into C.
void gemm_f32_tiled(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t m, size_t k,
                    size_t n);

// C[i][j] = sum over p of a[i][p] * bt[j][p], added strictly in increasing p
// from 0 (Bt is [n, k]). k = 0 gives zeros.
void gemm_f32_bt(std::span<const float> a, std::span<const float> bt, std::span<float> c, size_t m, size_t k,
                 size_t n);

}  // namespace ostrel::cpu
