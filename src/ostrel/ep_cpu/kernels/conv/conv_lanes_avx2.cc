// TEMP stub: the AVX2 bodies are being built.
#include <cstdlib>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {

LanesTileFn lanes_tile_avx2(uint32_t pixels, uint32_t stride, uint32_t rows, uint32_t row_taps,
                              uint32_t kernel_rows) { return nullptr; }

}  // namespace ostrel::cpu::conv_gemm_detail
