#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {

void depthwise_plane_avx2(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y)
#include "ostrel/ep_cpu/kernels/conv/depthwise.inl"

}  // namespace ostrel::cpu::conv_direct
