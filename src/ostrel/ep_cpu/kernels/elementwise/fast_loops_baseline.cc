// Fast-path flat loops for the baseline instruction set.
#include <cstdint>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.h"

namespace ostrel::cpu::ew {
namespace {

void widen_f16_run(const uint16_t* src, float* dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}
void narrow_f16_run(const float* src, uint16_t* dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}

#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.inc"

}  // namespace

const FastLoops* fast_loops_baseline() {
  static const FastLoops table = make_fast_loops();
  return &table;
}

const FastLoops& fast_loops() {
  static const FastLoops* chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
      return fast_loops_avx512();
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
      return fast_loops_avx2();
    }
    return fast_loops_baseline();
  }();
  return *chosen;
}

}  // namespace ostrel::cpu::ew
