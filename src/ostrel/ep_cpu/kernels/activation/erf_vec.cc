#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"

#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"

namespace ostrel::cpu::act {

ErfVecLoop erf_vec_loop() {
  static const ErfVecLoop chosen = []() -> ErfVecLoop {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
      return &erf_vec_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &erf_vec_avx2;
    return nullptr;
  }();
  return chosen;
}

GeluTanhVecLoop gelu_tanh_vec_loop() {
  static const GeluTanhVecLoop chosen = erf_vec_loop() == &erf_vec_avx512 ? &gelu_tanh_vec_avx512 : nullptr;
  return chosen;
}

TanhVecLoop tanh_vec_loop() {
  static const TanhVecLoop chosen = []() -> TanhVecLoop {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return &tanh_vec_avx512;
    return nullptr;
  }();
  return chosen;
}

}  // namespace ostrel::cpu::act
