// Activation flat loops built for AVX2; chosen at run time.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"

namespace ostrel::cpu::act {
namespace {

#include "ostrel/ep_cpu/kernels/activation/simd_loops.inc"

}  // namespace

const ActivationLoops* activation_loops_avx2() {
  static const ActivationLoops table = make_activation_loops();
  return &table;
}

}  // namespace ostrel::cpu::act
