// Fast-path flat loops and Cast runs built for AVX2 (with FMA and F16C);
// chosen at run time.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.h"

namespace ostrel::cpu::ew {
namespace {

void widen_f16_run(const uint16_t* src, float* dst, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  }
  // The remainder goes through the scalar form of the same conversion: n = 19 takes two vectors
  // and three single elements.
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}
void narrow_f16_run(const float* src, uint16_t* dst, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The rounding mode is given explicitly, here and in the tail, so an element's result does not
    // depend on its position in the run.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) dst[i] = _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT);
}

#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.inc"
#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.inc"

}  // namespace

// The table is built on the first call by code compiled for AVX2, so CPU support must be
// established before calling.
const FastLoops* fast_loops_avx2() {
  static const FastLoops table = make_fast_loops();
  return &table;
}

const CastLoops* cast_loops_avx2() {
  static const CastLoops table = make_cast_loops();
  return &table;
}

}  // namespace ostrel::cpu::ew
