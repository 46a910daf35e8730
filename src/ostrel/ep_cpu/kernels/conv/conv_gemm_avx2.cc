// TEMP stub: the AVX2 bodies are being built.
#include <cstdlib>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {

void pack_columns_avx2(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst) { std::abort(); }
void pack_pixels_avx2(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t count,
                        uint64_t height, float* dst) { std::abort(); }
TileFn tile_avx2(uint32_t height, bool narrow) { return nullptr; }
PackingTileFn packing_tile_avx2(uint32_t height, bool narrow) { return nullptr; }
TileFn narrow_tail_tile_avx2(uint32_t height, uint32_t tail) { return nullptr; }
PackingTileFn narrow_tail_packing_tile_avx2(uint32_t height, uint32_t tail) { return nullptr; }
void tail_avx2(size_t kc, const TailPanel* panels, size_t count, const float* b, size_t ldb, size_t cols,
                 size_t ldc, bool first, bool last, bool relu) { std::abort(); }
DirectTileFn direct_tile_avx2(uint32_t height) { return nullptr; }

}  // namespace ostrel::cpu::conv_gemm_detail
