// Activation flat loops for the baseline instruction set, and the choice of
// the widest table the running CPU supports.
#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"

namespace ostrel::cpu::act {
namespace {

#include "ostrel/ep_cpu/kernels/activation/simd_loops.inc"

}  // namespace

const ActivationLoops* activation_loops_baseline() {
  static const ActivationLoops table = make_activation_loops();
  return &table;
}

const ActivationLoops& activation_loops() {
  static const ActivationLoops* chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("fma"))
      return activation_loops_avx512();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return activation_loops_avx2();
    return activation_loops_baseline();
  }();
  return *chosen;
}

}  // namespace ostrel::cpu::act
