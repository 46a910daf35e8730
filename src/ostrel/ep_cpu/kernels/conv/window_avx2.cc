// TEMP stub: the AVX2 window bodies are being built.
#include <cstdlib>

#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {

void depthwise_plane_lanes_avx2(const Conv2dShape& s, const DepthwiseLanes& lanes, const float* x, const float* w,
                                float bias, bool relu, float* y) { std::abort(); }
void pool_rows_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                    float* y) { std::abort(); }
void pool_channels_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                        uint64_t oh_begin, uint64_t oh_end, float* y, float* scratch) { std::abort(); }
void depthwise_channels_avx2(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                             uint64_t first_plane, uint64_t planes, uint64_t oh_begin, uint64_t oh_end, float* y,
                             float* scratch) { std::abort(); }
void pool_flat_avx2(const Conv2dShape& s, const DepthwiseLanes& lanes, bool max, const float* divisors,
                    const float* x, uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y) { std::abort(); }
void pool_max3x3s2_avx2(const Conv2dShape& s, const float* x, uint64_t planes, float* y) { std::abort(); }
void global_average_avx2(const float* x, uint64_t planes, uint64_t size, float* y) { std::abort(); }

}  // namespace ostrel::cpu::conv_direct
