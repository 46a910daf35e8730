// TEMP stub: the AVX2 bodies are being built.
#include <cstdlib>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {

void pixel_rows_avx2(const PixelRows& t) { std::abort(); }
void pad_phase_rows_avx2(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top,
                           uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t q_count, float* dst) { std::abort(); }

}  // namespace ostrel::cpu::conv_gemm_detail
