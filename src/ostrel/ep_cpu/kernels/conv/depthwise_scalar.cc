#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {

void depthwise_plane_scalar(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y)
#include "ostrel/ep_cpu/kernels/conv/depthwise.inl"

DepthwisePlaneFn depthwise_plane_fn() {
  static const DepthwisePlaneFn fn = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &depthwise_plane_avx2
                                                                          : &depthwise_plane_scalar;
  }();
  return fn;
}

}  // namespace ostrel::cpu::conv_direct
